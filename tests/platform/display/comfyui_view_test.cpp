// The ComfyUI page of the real desktop program on the virtual X server, driven through
// WebKitWebDriver: a fixture installation whose Python is the fake ComfyUI chosen by path, started
// until it runs, a workflow opened as an application, its prompt changed and run, the fake
// server's output image shown as the result, then the server stopped. Screenshots of the running
// status, of the form with its result and of the tool-extension view go to the test artefacts on
// every run.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/comfyui_trees.hpp"
#include "platform/display/display_session.hpp"
#include "platform/display/program_invoke.hpp"
#include "platform/display/webdriver.hpp"
#include "support/loopback_port.hpp"
#include "support/signal_recorded.hpp"

namespace comfyui_view_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using vantorel::test::artifacts;
using vantorel::test::read_all;
const std::string& png = vantorel::test::tiny_png;

// A text-to-image workflow in the server's format, with the node definitions the fake server
// answers for it.
const json workflow = json::parse(R"({
  "3": {"class_type": "KSampler", "inputs": {"seed": 42, "steps": 20, "cfg": 7.5, "sampler_name": "euler",
        "scheduler": "normal", "denoise": 1.0, "model": ["4", 0], "positive": ["6", 0], "negative": ["7", 0],
        "latent_image": ["5", 0]}},
  "4": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "sd15.safetensors"}},
  "5": {"class_type": "EmptyLatentImage", "inputs": {"width": 512, "height": 512, "batch_size": 1}},
  "6": {"class_type": "CLIPTextEncode", "_meta": {"title": "Positive"}, "inputs": {"text": "a wooden chair", "clip": ["4", 1]}},
  "7": {"class_type": "CLIPTextEncode", "_meta": {"title": "Negative"}, "inputs": {"text": "blurry", "clip": ["4", 1]}},
  "8": {"class_type": "VAEDecode", "inputs": {"samples": ["3", 0], "vae": ["4", 2]}},
  "9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "vantorel", "images": ["8", 0]}}
})");
const json object_info = json::parse(R"({
  "KSampler": {"input": {"required": {"model": ["MODEL"], "seed": ["INT", {"min": 0}], "steps": ["INT", {"min": 1, "max": 10000}],
    "cfg": ["FLOAT", {"min": 0.0, "max": 100.0, "step": 0.1}], "sampler_name": [["euler", "dpmpp_2m"]],
    "scheduler": [["normal", "karras"]], "positive": ["CONDITIONING"], "negative": ["CONDITIONING"],
    "latent_image": ["LATENT"], "denoise": ["FLOAT", {"min": 0.0, "max": 1.0, "step": 0.01}]}}},
  "CheckpointLoaderSimple": {"input": {"required": {"ckpt_name": [["sd15.safetensors"]]}}},
  "EmptyLatentImage": {"input": {"required": {"width": ["INT", {"min": 16, "max": 16384, "step": 8}],
    "height": ["INT", {"min": 16, "max": 16384, "step": 8}], "batch_size": ["INT", {"min": 1, "max": 4096}]}}},
  "CLIPTextEncode": {"input": {"required": {"text": ["STRING", {"multiline": true}], "clip": ["CLIP"]}}},
  "VAEDecode": {"input": {"required": {"samples": ["LATENT"], "vae": ["VAE"]}}},
  "SaveImage": {"input": {"required": {"images": ["IMAGE"], "filename_prefix": ["STRING", {}]}}}
})");

// The installation under `root`: a checkout with its virtual environment whose Python is the fake
// server, answering the definitions above, a finished history entry for its one prompt id, and
// recording its process id and every request.
void make_installation(const fs::path& root) {
    namespace t = vantorel::test;
    t::FakePython python;
    python.record = root / "server.json";
    python.requests = root / "requests.jsonl";
    const fs::path at = t::make_venv_tree(root, python);
    const fs::path config_file = at.string() + ".fake.json";
    json config = json::parse(read_all(config_file));
    config["answers"] = {{"GET /object_info", object_info}};
    config["history"] = {{"fake-prompt-1",
                          {{"status", {{"status_str", "success"}, {"completed", true}}},
                           {"outputs",
                            {{"9", {{"images", {{{"filename", "vantorel_00001_.png"}, {"subfolder", ""}, {"type", "output"}}}}}}}}}}};
    config["lifetimeMs"] = 240000;
    t::write_text(config_file, config.dump());
    t::write_text(root / "user" / "default" / "workflows" / "text_to_image.json", workflow.dump(2));
    t::write_text(root / "output" / "vantorel_00001_.png", png);
    t::write_text(root / "models" / "checkpoints" / "sd15.safetensors", "");
}

// Ends the fake server that the program started, should the page not have stopped it (when it
// has, the recorded id may name another process by now).
struct ServerGuard {
    fs::path record;
    ~ServerGuard() {
        const json server = json::parse(read_all(record), nullptr, false);
        if (server.is_object() && server.contains("pid"))
            (void)vantorel::test::signal_recorded(server["pid"].get<pid_t>(), record.parent_path().string(), SIGTERM);
    }
};

const char* helpers = R"js(
const done = arguments[arguments.length - 1];
const button = (text, root = document) => [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
// The page renders a change on its next tick: a control is clicked once it is enabled.
const press = async (text, root = document) => (await until(text, () => { const b = button(text, root); return b && !b.disabled && b; })).click();
const phase = () => document.querySelector('.comfy-status [data-phase]')?.dataset.phase ?? '';
const type = (input, value) => {
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
};
)js";

// Runs in the display session the other display tests set up (its HOME and XDG folders are this
// process's environment).
TEST(ComfyUiView, SelectsStartsRunsAWorkflowAsAnApplicationAndStops) {
    const fs::path root = fs::path(std::getenv("HOME")) / "comfyui-view" / "ComfyUI";
    fs::remove_all(root.parent_path());
    ASSERT_NO_THROW(make_installation(root));
    ServerGuard guard{root / "server.json"};
    const int port = vantorel::test::free_local_port();

    vantorel::test::ProgramUnderDriver program(std::string(VANTOREL_BIN_DIR) + "/vantorel_desktop",
                                               artifacts() / "comfyui-view-webdriver.log");
    const auto run = [&](const std::string& body) {
        return program.execute(std::string(vantorel::test::page_wait_helpers) + helpers + "(async () => {\n" + body +
                                   "\n})().catch((e) => done({ error: String(e), page: document.querySelector('.page:not(.hidden)')?.innerText ?? '' }));",
                               true);
    };
    json out = run(std::string("const root = ") + json(root.string()).dump() + ", port = " + std::to_string(port) + ";\n" +
                   R"js(
button('ComfyUI', document.querySelector('nav.pages')).click();
await until('the status card', () => phase());
type(document.querySelector('input.root-path'), root);
type(document.querySelector('input.port'), String(port));
await press('使用此路径');
await until('the chosen installation', () => phase() === 'stopped' && document.querySelector('.comfy-status dd.path')?.textContent === root);
await press('启动');
await until('the server running', () => phase() === 'running');
const shown = document.querySelector('.comfy-status .phase').textContent;
const stop = !!button('停止');
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
done({ shown, stop });
)js");
    program.screenshot();
    std::ofstream(artifacts() / "comfyui-status.png", std::ios::binary) << program.screenshot();
    ASSERT_FALSE(out.contains("error")) << out.dump(2);
    EXPECT_EQ(out["shown"], "运行中");
    EXPECT_EQ(out["stop"], true);

    out = run(R"js(
button('工作流应用').click();
const item = await until('the workflow list', () => button('text_to_image'));
item.click();
const prompt = await until('the form', () => document.querySelector('[data-input="6:text"] textarea'));
type(prompt, 'a stone table');
await press('运行');
const img = await until('the result image', () => {
  const i = document.querySelector('.output img');
  return i && i.complete && i.naturalWidth > 0 && i;
});
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
done({
  message: document.querySelector('.task-message').textContent,
  width: img.naturalWidth,
  caption: document.querySelector('.output figcaption').textContent,
});
)js");
    program.screenshot();  // the first capture after a layout change can lag a frame
    std::ofstream(artifacts() / "comfyui-application.png", std::ios::binary) << program.screenshot();
    ASSERT_FALSE(out.contains("error")) << out.dump(2);
    EXPECT_EQ(out["message"], "ComfyUI 已完成，结果已收集。");
    EXPECT_EQ(out["width"], 16);
    EXPECT_NE(out["caption"].get<std::string>().find("vantorel_00001_.png"), std::string::npos);

    // The prompt reached the server with the changed text only.
    std::string prompt_body;
    std::ifstream requests(root / "requests.jsonl");
    for (std::string line; std::getline(requests, line);) {
        const json request = json::parse(line, nullptr, false);
        if (request.is_object() && request.value("path", "") == "/prompt") prompt_body = request.value("body", "");
    }
    const json prompt = json::parse(prompt_body, nullptr, false);
    ASSERT_TRUE(prompt.is_object()) << prompt_body;
    EXPECT_EQ(prompt["prompt"]["6"]["inputs"]["text"], "a stone table");
    EXPECT_EQ(prompt["prompt"]["7"]["inputs"]["text"], "blurry");

    out = run(R"js(
button('状态', document.querySelector('nav.subtabs')).click();
await until('the status card', () => phase() === 'running');
await press('停止');
await until('the server stopped', () => phase() === 'stopped');
done({ shown: document.querySelector('.comfy-status .phase').textContent, stop: !!button('停止') });
)js");
    ASSERT_FALSE(out.contains("error")) << out.dump(2);
    EXPECT_EQ(out["shown"], "已停止");
    EXPECT_EQ(out["stop"], false);

    // The tool view lists the catalogue with each entry's state.
    out = run(R"js(
button('插件与工具', document.querySelector('nav.pages')).click();
await until('the catalogue', () => document.querySelectorAll('.tool-card').length > 1);
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
done({ first: document.querySelector('.tool-card').dataset.extension, cards: document.querySelectorAll('.tool-card').length });
)js");
    program.screenshot();
    std::ofstream(artifacts() / "tool-extensions.png", std::ios::binary) << program.screenshot();
    ASSERT_FALSE(out.contains("error")) << out.dump(2);
    EXPECT_EQ(out["first"], "comfyui");
    EXPECT_EQ(out["cards"], 11);
}

}  // namespace
}  // namespace comfyui_view_test
