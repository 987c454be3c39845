/*
 * Exercises a whole smoke run against a fake ComfyUI server and installation trees in a sandbox:
 * finding the installation, finding or starting its server, staging sample files, checking the
 * queue, filling in and submitting workflows, and cleaning up. ProbeBench has a server that
 * already answers, StartBench one that the run must start itself, and CollectBench only folders to
 * search for workflows. ProgramBench repeats the first setting for the built program. Within the
 * test process, SmokeRunSetup carries the replaced clock, probes and pauses, which makes names
 * predictable and keeps waits short.
 */
#include "workflow_probe/smoke_run.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "comfyui/comfyui_sandbox.hpp"
#include "comfyui/installation.hpp"
#include "comfyui/local_client.hpp"
#include "comfyui/server_probe.hpp"
#include "fakes/comfyui_trees.hpp"
#include "fakes/fake_comfyui_server.hpp"
#include "support/loopback_port.hpp"
#include "workflow_probe/smoke_runner.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::workflow_probe;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The injected clock returns this one value, so it appears both as the start time of a report and
// inside the names of the staged samples.
constexpr std::uint64_t stamp = 1700000000123;

// Must build names exactly as the run does: "image" and "png" give
// vantorel-workflow-smoke-1700000000123-image.png. It does not fit the tests of the built program,
// which does not get the injected clock.
std::string sample_name(const std::string& kind, const std::string& extension) {
    return "vantorel-workflow-smoke-" + std::to_string(stamp) + "-" + kind + "." + extension;
}

// The node definitions the fake server answers.
json definitions() {
    return json::parse(R"({
        "CheckpointLoaderSimple": {"input": {"required": {"ckpt_name": [["model.safetensors"]]}}},
        "LoadImage": {"input": {"required": {"image": [["photo.png"], {"image_upload": true}]}}},
        "PromptNode": {"input": {"required": {"prompt": ["STRING", {"multiline": true}]}}},
        "CLIPTextEncode": {"input": {"required": {"text": ["STRING", {"multiline": true}]}}},
        "LoadVideo": {"input": {"required": {"file": ["STRING"], "video": ["STRING"]}}},
        "Load3D": {"input": {"required": {"model_file": ["STRING"]}}},
        "NeedsSeed": {"input": {"required": {"seed": ["INT"], "ckpt_name": [["model.safetensors"]]}}}
    })");
}

// A running fake ComfyUI server, a virtual-environment installation configured for it, and the
// run's clock and waits injected.
struct ProbeBench {
    // The server is a member, so it is already constructed and its port is known when the settings
    // are written here. The tree has to exist before the run looks at it, and the node definitions
    // must be set before a run asks for them.
    ProbeBench() {
        test::make_venv_tree(box / "comfy");
        box.write_settings(box / "comfy", server.port());
        routes().set_answer("GET /object_info", 200, definitions().dump());
        setup.settings_path = box.settings_path();
        setup.clock.unix_millis = [] { return stamp; };
        // This wait for the API is answered at once. setup.wait.probe is a separate hook and keeps
        // its default here, until a test replaces it to act as a server that is down.
        setup.clock.api_wait.probe = [](std::uint16_t) { return true; };
        setup.clock.sleep = [](std::chrono::milliseconds) {};
        // The lambda keeps the address of this bench, so a copy of setup still records its pauses
        // here, and the bench must neither move nor end before that copy has been used.
        setup.wait.pause = [this](std::chrono::milliseconds pause) { pauses.push_back(pause); };
        fs::create_directories(box / "flows");
    }
    test::FakeComfyUiRoutes& routes() { return server.routes(); }
    // Reads the folder from the settings each time, so it follows a test that rewrites them. Two
    // things are dereferenced unchecked, the load result and the installation inside it, so valid
    // settings must be in place.
    fs::path input_folder() const {
        const auto installation = comfyui::load_comfyui_installation(box.settings_path());
        return fs::path((*installation)->comfyui_root) / "input";
    }
    // Returns the path of the written file, so a call can stand directly in the list given to
    // run().
    fs::path workflow(const std::string& name, const std::string& text) {
        test::write_text(box / "flows" / name, text);
        return box / "flows" / name;
    }
    std::expected<SmokeReport, std::string> run(std::vector<fs::path> files) {
        SmokeOptions options;
        options.workflow_files = std::move(files);
        return prepare_smoke_run(options, setup);
    }
    // Picks the accepted and refused submissions alike, in the order the server recorded them, and
    // returns the workflow as it was sent, with its samples filled in.
    std::vector<json> submitted_prompts() const {
        std::vector<json> prompts;
        for (const auto& request : server.requests()) {
            if (request.method == "POST" && request.path == "/prompt") prompts.push_back(json::parse(request.body)["prompt"]);
        }
        return prompts;
    }
    // With the error code passed in, a folder that does not exist gives an empty list and no
    // exception. The names come in directory order, which is unspecified, so a test that expects
    // several of them would have to sort first.
    std::vector<std::string> staged_files() const {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(input_folder(), error)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("vantorel-workflow-smoke-")) names.push_back(name);
        }
        return names;
    }

    test::ComfyUiSandbox box;
    test::FakeComfyUiServer server;
    SmokeRunSetup setup;
    std::vector<std::chrono::milliseconds> pauses;
};

// Passes every check as it stands: its node is defined, its model is among the choices and it has
// no input to fill in. Tests use it wherever the workflow itself should not be the cause of an
// outcome.
const std::string api_workflow = R"({"4":{"class_type":"CheckpointLoaderSimple","inputs":{"ckpt_name":"model.safetensors"}}})";

TEST(SmokeRunner, ABusyQueueBlocksTheFirstWorkflowAndEndsTheRun) {
    ProbeBench t;
    t.routes().add_running_prompt("somebody-elses-task");
    // This prompt belongs to someone else, so the run must not add to the queue. The first
    // workflow is reported as blocked and b.json is never reached, which leaves one result for two
    // files.
    const auto report = t.run({t.workflow("a.json", api_workflow), t.workflow("b.json", api_workflow)});
    ASSERT_TRUE(report) << report.error();
    ASSERT_EQ(report->results.size(), 1u);
    EXPECT_EQ(report->results[0].status, SmokeStatus::blocked);
    EXPECT_EQ(report->results[0].detail, queue_busy_message);
    EXPECT_EQ(report->results[0].path, (t.box / "flows" / "a.json").string());
    EXPECT_EQ(report->blocked, 1u);
    EXPECT_TRUE(t.submitted_prompts().empty());
    EXPECT_EQ(report->endpoint, comfyui::comfyui_server_url(t.server.port()));
    EXPECT_EQ(report->started_at_unix_ms, stamp);
}

TEST(SmokeRunner, TheQueueGuardTellsIdleFromBrokenAnswers) {
    struct Case {
        int status;
        std::string body;
        std::string status_word;  // of the first result
        std::string detail_start;  // empty: the workflow went through
        std::size_t results;
    };
    // Queue lists that are absent or of the wrong type count as empty, so "{}" lets both workflows
    // through. One pending entry blocks, while an HTTP error or broken JSON is a failure. In these
    // last three cases the run ends after one result, since the state of the queue concerns every
    // later workflow as well.
    const std::vector<Case> cases{
        {200, R"({"queue_running":[],"queue_pending":[]})", "completed_before_stop", "", 2},
        {200, "{}", "completed_before_stop", "", 2},
        {200, R"({"queue_running":{"1":2},"queue_pending":"x"})", "completed_before_stop", "", 2},
        {200, R"({"queue_running":[],"queue_pending":[[0,"p"]]})", "blocked", std::string(queue_busy_message), 1},
        {500, "", "failed", "读取 ComfyUI 队列失败：HTTP 500", 1},
        {200, "{not json", "failed", "ComfyUI 返回了无效队列记录：", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // A new bench for each case gives it a server of its own, so the submissions counted below
        // cannot come from an earlier case.
        ProbeBench t;
        t.routes().set_answer("GET /queue", c.status, c.body);
        const auto report = t.run({t.workflow("a.json", api_workflow), t.workflow("b.json", api_workflow)});
        ASSERT_TRUE(report) << report.error();
        ASSERT_EQ(report->results.size(), c.results);
        EXPECT_EQ(report->results[0].status, c.status_word);
        if (!c.detail_start.empty()) {
            EXPECT_TRUE(report->results[0].detail.starts_with(c.detail_start)) << report->results[0].detail;
            EXPECT_TRUE(t.submitted_prompts().empty());
        } else {
            EXPECT_EQ(t.submitted_prompts().size(), 2u);
        }
    }
}

TEST(SmokeRunner, UnreadableOrInvalidWorkflowsFailAndTheNextIsStillProbed) {
    ProbeBench t;
    // Each bad file stops at a different step: the first is not JSON, the second is in the canvas
    // form and needs a definition of its node to be converted, and the third is valid JSON but an
    // array. Unlike a queue failure, these concern one file only, so the run goes on.
    const auto report = t.run({
        t.workflow("1-not-json.json", "{oops"),
        t.workflow("2-canvas.json", R"({"nodes":[{"id":1,"type":"Unknown","outputs":[{"name":"x"}]}],"links":[]})"),
        t.workflow("3-not-api.json", "[1,2]"),
        t.workflow("4-good.json", api_workflow),
    });
    ASSERT_TRUE(report) << report.error();
    ASSERT_EQ(report->results.size(), 4u);
    EXPECT_EQ(report->results[0].status, SmokeStatus::failed);
    EXPECT_TRUE(report->results[0].detail.starts_with("工作流 JSON 无效：")) << report->results[0].detail;
    EXPECT_EQ(report->results[1].status, SmokeStatus::failed);
    EXPECT_EQ(report->results[1].detail, "ComfyUI 缺少节点 Unknown，无法转换该工作流。");
    EXPECT_EQ(report->results[2].status, SmokeStatus::failed);
    EXPECT_EQ(report->results[2].detail, "工作流不是 ComfyUI API 对象格式。");
    EXPECT_EQ(report->results[3].status, SmokeStatus::completed_before_stop);
    // The number 1 shows that the good workflow was the first the server accepted; the three
    // before it were never submitted.
    EXPECT_EQ(report->results[3].prompt_id, "fake-prompt-1");
    EXPECT_EQ(report->failed, 3u);
    EXPECT_EQ(report->completed_before_stop, 1u);
    EXPECT_EQ(report->workflow_count, 4u);
    EXPECT_EQ(t.submitted_prompts().size(), 1u);
}

TEST(SmokeRunner, MissingThingsBlockTheWorkflowWithEveryReason) {
    ProbeBench t;
    const std::string long_name = std::string(2100, 'x') + ".png";
    // Three separate causes: a.json has an undefined node and a model that is not offered, b.json
    // lacks a required value, and c.json names an image of 2104 characters, 2100 plus the
    // extension.
    const auto report = t.run({
        t.workflow("a.json", R"({"1":{"class_type":"CustomMagic","inputs":{}},
                                 "2":{"class_type":"CheckpointLoaderSimple","inputs":{"ckpt_name":"absent.safetensors"}}})"),
        t.workflow("b.json", R"({"3":{"class_type":"NeedsSeed","inputs":{"ckpt_name":"model.safetensors"}}})"),
        t.workflow("c.json", json{{"5", {{"class_type", "LoadImage"}, {"inputs", {{"image", long_name}}}}}}.dump()),
    });
    ASSERT_TRUE(report) << report.error();
    ASSERT_EQ(report->results.size(), 3u);
    EXPECT_EQ(report->results[0].status, SmokeStatus::blocked);
    // Both faults of a.json stand in one detail, joined by "；", so the check does not stop at the
    // first. The node number 2 is the key in the workflow, which lets a user find the place.
    EXPECT_EQ(report->results[0].detail,
              "缺少节点：CustomMagic；当前安装中不存在的模型或选项：absent.safetensors（节点 2 的 ckpt_name）");
    EXPECT_EQ(report->results[0].prompt_id, std::nullopt);
    // A required number without a value and without a declared default.
    EXPECT_EQ(report->results[1].status, SmokeStatus::blocked);
    EXPECT_EQ(report->results[1].detail, "缺少必填参数：NeedsSeed（节点 3）的 seed");
    // A file name too long to be offered as an input is not replaced by the sample.
    EXPECT_EQ(report->results[2].status, SmokeStatus::blocked);
    EXPECT_EQ(report->results[2].detail, "缺少输入：" + long_name);
    EXPECT_TRUE(report->results[2].filled_inputs.empty());
    EXPECT_TRUE(t.submitted_prompts().empty());
}

TEST(SmokeRunner, LoadAndPromptInputsAreFilledWithTheSamples) {
    ProbeBench t;
    // A loader's file is replaced even when the server offers it, as "photo.png" is. A prompt is
    // filled only when blank: "  " gets the sample text, "a cat" stays as written. Each filled
    // input is listed as the node's key and the input's name, such as "1:image".
    const auto report = t.run({
        t.workflow("a.json", R"({"1":{"class_type":"LoadImage","inputs":{"image":"photo.png"}},
                                 "2":{"class_type":"PromptNode","inputs":{"prompt":"  "}},
                                 "5":{"class_type":"CLIPTextEncode","inputs":{"text":"a cat"}}})"),
        t.workflow("b.json", R"({"1":{"class_type":"LoadVideo","inputs":{"file":"old.mp4","video":"old.mp4"}},
                                 "2":{"class_type":"Load3D","inputs":{"model_file":"old.glb"}}})"),
    });
    ASSERT_TRUE(report) << report.error();
    ASSERT_EQ(report->results.size(), 2u);
    EXPECT_EQ(report->results[0].status, SmokeStatus::completed_before_stop) << report->results[0].detail;
    EXPECT_EQ(report->results[0].filled_inputs, (std::vector<std::string>{"1:image", "2:prompt"}));
    // A loader's input that is also an application input is filled and listed once.
    EXPECT_EQ(report->results[1].status, SmokeStatus::completed_before_stop) << report->results[1].detail;
    EXPECT_EQ(report->results[1].filled_inputs, (std::vector<std::string>{"1:file", "1:video", "2:model_file"}));

    const auto prompts = t.submitted_prompts();
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[0]["1"]["inputs"]["image"], sample_name("image", "png"));
    EXPECT_EQ(prompts[0]["2"]["inputs"]["prompt"], "Vantorel workflow smoke test input");
    EXPECT_EQ(prompts[0]["5"]["inputs"]["text"], "a cat");
    EXPECT_EQ(prompts[1]["1"]["inputs"]["file"], sample_name("video", "mp4"));
    EXPECT_EQ(prompts[1]["1"]["inputs"]["video"], sample_name("video", "mp4"));
    EXPECT_EQ(prompts[1]["2"]["inputs"]["model_file"], sample_name("model3d", "glb"));

    // Gone after the run; the server found running was left alone.
    EXPECT_TRUE(t.staged_files().empty());
    // The run did not start this server, so it must not stop it either;
    // StartsAPortableServerFromThePackageRootAndStopsIt shows the opposite case.
    EXPECT_TRUE(comfyui::probe_comfyui_api(t.server.port()));
}

TEST(SmokeRunner, ANodeDefinitionFailureEndsTheRunBeforeAnyWorkflow) {
    ProbeBench t;
    t.routes().set_answer("GET /object_info", 500, "");
    const auto report = t.run({t.workflow("a.json", api_workflow)});
    ASSERT_FALSE(report);
    EXPECT_TRUE(report.error().starts_with("ComfyUI 节点参数定义返回 HTTP 500")) << report.error();
    EXPECT_TRUE(t.staged_files().empty());
    // The queue is read before a workflow is submitted, so the absence of that request shows the
    // run ended before it got as far as a.json.
    for (const auto& request : t.server.requests()) EXPECT_NE(request.path, "/queue");
}

TEST(SmokePreparation, RefusesWithoutAUsableInstallationOrServer) {
    ProbeBench t;
    // Only the copy gets the settings path that does not exist; t.setup keeps the good one for the
    // two refusals below.
    SmokeRunSetup setup = t.setup;
    setup.settings_path = t.box / "nowhere" / "comfyui.json";
    EXPECT_EQ(prepare_smoke_run({}, setup).error(), "尚未导入 ComfyUI。");

    // A root without main.py: the detection's own reason.
    fs::create_directories(t.box / "empty-root");
    t.box.write_settings(t.box / "empty-root", t.server.port());
    const auto installation = comfyui::load_comfyui_installation(t.box.settings_path());
    ASSERT_TRUE(installation && *installation && (*installation)->issue);
    // The expected text is taken from the detection itself, so the test holds that the reason is
    // passed on unchanged, whatever its wording.
    EXPECT_EQ(prepare_smoke_run({}, t.setup).error(), *(*installation)->issue);

    // Nobody answers and starting is not allowed: two probes, each followed by 600 ms.
    test::make_venv_tree(t.box / "comfy");
    t.box.write_settings(t.box / "comfy", test::free_local_port());
    int probes = 0;
    // Counts the probes and answers as if no server were there. The pauses are recorded and not
    // waited for, so the 1.2 seconds cost no time. As the list was never cleared, the check for
    // exactly two pauses also shows that the two earlier refusals did not wait at all.
    t.setup.wait.probe = [&probes](std::uint16_t) {
        ++probes;
        return false;
    };
    EXPECT_EQ(prepare_smoke_run({}, t.setup).error(), server_not_running_message);
    EXPECT_EQ(probes, 2);
    EXPECT_EQ(t.pauses, (std::vector<std::chrono::milliseconds>{600ms, 600ms}));
}

// An installation whose server is down, started by the run with the fake Python.
struct StartBench {
    // Builds the tree, then picks a free port, writes the settings and loads them back, and each
    // step needs the one before. The record path has to be set before the tree is made, because
    // the fake Python is built from these values.
    explicit StartBench(bool portable, test::FakePython python = {}) {
        python.record = box / "record.json";
        // A grandchild whose parent already ended can no longer be found through it.
        python.child = !python.exit_code;
        root = box / "install";
        if (portable) test::make_portable_tree(root, python);
        else test::make_venv_tree(root, python);
        port = test::free_local_port();
        box.write_settings(root, port);
        setup.settings_path = box.settings_path();
        setup.clock.unix_millis = [] { return stamp; };
        // The fake Python is a real process and needs real time to come up, so the pause is
        // shortened to 20 ms and not dropped as in ProbeBench.
        setup.wait.pause = [](std::chrono::milliseconds) { std::this_thread::sleep_for(20ms); };
        // Only an upper limit: a run whose server answers or exits sooner does not wait this long.
        setup.start_deadline = 20s;
        options.start_if_needed = true;
        // A folder that does not exist contributes no workflows and is not an error, so the run
        // does nothing but start and stop the server. Giving it also keeps the default folders
        // from being searched.
        options.workflow_dirs = {box / "no-such-folder"};
        const auto loaded = comfyui::load_comfyui_installation(box.settings_path());
        installation = **loaded;
    }
    std::expected<SmokeReport, std::string> run_report() const { return prepare_smoke_run(options, setup); }
    // With exceptions turned off, a record that is missing or only half written gives a discarded
    // value, for which is_object() is false. Callers can therefore ask again until the file is
    // complete.
    json record() const {
        std::ifstream in(box / "record.json");
        return json::parse(in, nullptr, false);
    }
    // True once neither the started Python nor its child is left (a zombie counts as left).
    bool nothing_left() const {
        // The record is read once and must hold both process numbers, since r is const and an
        // absent key may not be read from it. Without a record the answer is false, so a Python
        // that never ran cannot pass as one that was stopped. A process that ended but was not
        // waited for keeps its /proc entry, so the run must also reap what it started.
        const json r = record();
        if (!r.is_object()) return false;
        return test::eventually([&] {
            return !fs::exists("/proc/" + std::to_string(r["pid"].get<int>())) &&
                   !fs::exists("/proc/" + std::to_string(r["childPid"].get<int>()));
        });
    }

    test::ComfyUiSandbox box;
    fs::path root;
    std::uint16_t port = 0;
    SmokeRunSetup setup;
    SmokeOptions options;
    ComfyUiInstallation installation;
};

TEST(SmokePreparation, StartsAPortableServerFromThePackageRootAndStopsIt) {
    StartBench t(true);
    const auto report = t.run_report();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->workflow_count, 0u);
    const json record = t.record();
    // The order matters, as the two lists are compared element by element. A portable package
    // differs from a virtual environment by "-s" in front and by the standalone flag after
    // main.py.
    EXPECT_EQ(record["arguments"], json({"-s", t.installation.main_py, "--windows-standalone-build", "--listen",
                                         "127.0.0.1", "--port", std::to_string(t.port)}));
    // fs::canonical resolves symbolic links, so the comparison is with the real path of the
    // package root. This is the folder of the whole package, whereas a virtual-environment
    // installation is started from comfyui_root.
    EXPECT_EQ(record["workingDirectory"], fs::canonical(t.root).string());
    EXPECT_EQ(record["stdin"], "/dev/null");
    EXPECT_TRUE(t.nothing_left());
    // Asks the port as well as the processes: a server that outlived the run under another process
    // number would still answer here.
    EXPECT_FALSE(comfyui::probe_comfyui_api(t.port));
}

TEST(SmokePreparation, StartsAVirtualEnvironmentServerFromItsRoot) {
    StartBench t(false);
    const auto report = t.run_report();
    ASSERT_TRUE(report) << report.error();
    const json record = t.record();
    EXPECT_EQ(record["arguments"],
              json({t.installation.main_py, "--listen", "127.0.0.1", "--port", std::to_string(t.port)}));
    EXPECT_EQ(record["workingDirectory"], t.installation.comfyui_root);
    EXPECT_TRUE(t.nothing_left());
}

TEST(SmokePreparation, AStartedServerThatExitsOrNeverAnswersIsStoppedAndReported) {
    {
        StartBench t(false, test::FakePython::exiting(3));
        // The early end is noticed while the run waits for the server. If only the deadline were
        // watched, the message would be the one about the time limit and the exit code would be
        // lost.
        EXPECT_EQ(t.run_report().error(), "ComfyUI 启动后提前退出：exit code: 3");
        EXPECT_TRUE(t.nothing_left());
    }
    {
        StartBench t(false, test::FakePython::binding_after(100000));
        // Replaces the 20 seconds set by the constructor. This fake does not open its port within
        // 2 seconds, so the run has to give up and stop a process that is still alive.
        t.setup.start_deadline = 2s;
        EXPECT_EQ(t.run_report().error(), "ComfyUI 启动超时。");
        EXPECT_TRUE(t.nothing_left());
        EXPECT_TRUE(test::eventually([&] { return t.record().is_object(); }));
    }
    {
        // Starting needs a Python: none here, PATH being empty.
        StartBench t(false);
        fs::remove_all(t.root / ".venv");
        // Written again once the folder is gone, so that the settings belong to the tree without a
        // Python. t.installation was loaded earlier and still describes the old state, so it must
        // not be used from here on.
        t.box.write_settings(t.root, t.port);
        EXPECT_EQ(t.run_report().error(), "未找到可用于启动 ComfyUI 的 Python。");
    }
}

// The installation's default folders and a folder of the test's own, filled by `files`.
struct CollectBench {
    CollectBench() {
        // The two roots are different folders, so a result shows which default it came from. The
        // fields are set by hand because the collection is given the installation directly and
        // needs no settings file or server.
        installation.configured_root = (box / "configured").string();
        installation.comfyui_root = (box / "comfy").string();
    }
    fs::path file(const fs::path& relative) {
        test::write_text(box / relative, "{}");
        return box / relative;
    }
    std::vector<std::string> collect(const SmokeOptions& options) const {
        const auto found = collect_smoke_workflows(options, installation);
        // A failed collection is recorded here with its message, and the empty list used in its
        // place lets the caller's comparison go on without touching a value that is not there.
        EXPECT_TRUE(found) << found.error();
        std::vector<std::string> relative;
        for (const auto& path : found.value_or(std::vector<fs::path>{})) {
            // Paths are cut to the part below the sandbox, since its own location differs from run
            // to run.
            relative.push_back(path.lexically_relative(box.dir().root()).string());
        }
        return relative;
    }
    test::ComfyUiSandbox box;
    ComfyUiInstallation installation;
};

TEST(SmokeCollection, ScansTheDefaultFoldersOnlyWhenNothingIsGiven) {
    CollectBench t;
    t.file("configured/workflows/b.json");
    t.file("comfy/user/default/workflows/sub/A.JSON");
    t.file("comfy/user/default/workflows/notes.txt");
    t.file("configured/workflows/.json");
    // Subfolders are searched and the extension is matched in any case, so sub/A.JSON counts. A
    // file named just ".json" has no extension in std::filesystem and is left out like notes.txt.
    // The result is sorted by path: "comfy" comes before "configured" because 'm' sorts before
    // 'n', although b.json was written first.
    EXPECT_EQ(t.collect({}), (std::vector<std::string>{"comfy/user/default/workflows/sub/A.JSON",
                                                      "configured/workflows/b.json"}));

    SmokeOptions only_file;
    only_file.workflow_files = {t.file("elsewhere/x.json")};
    // The files in both default folders are still there, so their absence shows that a single
    // given file is enough to turn the default search off.
    EXPECT_EQ(t.collect(only_file), (std::vector<std::string>{"elsewhere/x.json"}));
}

TEST(SmokeCollection, SortsKeepsCaseVariantsDropsRepeatsAndSkipsLinks) {
    CollectBench t;
    for (const char* name : {"dir/e.json", "dir/A.json", "dir/a.json", "dir/c.json", "dir/B.json"}) t.file(name);
    // The link points back to the folder that holds it, so following it would find the same files
    // again at ever deeper paths.
    fs::create_directory_symlink(t.box / "dir", t.box / "dir" / "linked-folder");
    fs::create_symlink(t.box / "dir" / "c.json", t.box / "dir" / "link.json");

    SmokeOptions options;
    options.workflow_dirs = {t.box / "dir", t.box / "missing"};
    options.workflow_files = {t.box / "dir" / "c.json"};
    // Letter case is ignored in the sort and only breaks ties, which gives A, a, B, c, e; plain
    // byte order would put B before a. c.json is found through the folder and also given by name,
    // yet appears once. The missing folder is passed over in silence.
    EXPECT_EQ(t.collect(options),
              (std::vector<std::string>{"dir/A.json", "dir/a.json", "dir/B.json", "dir/c.json", "dir/e.json"}));
    // The limit applies after sorting, so which two files remain does not depend on the order in
    // which the folder lists them.
    options.max = 2;
    EXPECT_EQ(t.collect(options), (std::vector<std::string>{"dir/A.json", "dir/a.json"}));
}

TEST(SmokeCollection, AnUnreadableFolderEndsTheCollection) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    CollectBench t;
    t.file("dir/locked/x.json");
    ::chmod((t.box / "dir" / "locked").c_str(), 0);
    SmokeOptions options;
    options.workflow_dirs = {t.box / "dir"};
    // Called directly and not through collect(), which would count the expected error as a test
    // failure.
    const auto found = collect_smoke_workflows(options, t.installation);
    ::chmod((t.box / "dir" / "locked").c_str(), 0755);
    // The permissions are restored before this line because a failing ASSERT leaves the test at
    // once, and the folder would then stay locked.
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().starts_with("无法读取工作流目录 " + (t.box / "dir" / "locked").string() + "："))
        << found.error();
}

TEST(SmokePreparation, AFailedSampleEndsTheRunAndKeepsTheSamplesStagedBeforeIt) {
    ProbeBench t;
    SmokeOptions options;
    options.workflow_files = {t.workflow("a.json", api_workflow)};
    options.audio_fixture = t.box / "missing.wav";
    const auto report = prepare_smoke_run(options, t.setup);
    ASSERT_FALSE(report);
    EXPECT_TRUE(report.error().starts_with("无法读取 audio 样本：")) << report.error();
    // The samples are staged one after another with the image first, so it is already in the input
    // folder when reading the audio file fails. The clean-up seen after a completed run does not
    // take place on this path.
    EXPECT_EQ(t.staged_files(), (std::vector<std::string>{sample_name("image", "png")}));
}

// The program against the fake server, with its configuration folder in the sandbox.
struct ProgramRun {
    // Stays at -1 when the status is not a normal exit, which then fails the comparison in the
    // calling test.
    int code = -1;
    std::string out;
    std::string err;
};

ProgramRun run_probe(const test::ComfyUiSandbox& box, const std::string& args) {
    const std::string command = "'" VANTOREL_BIN_DIR "/workflow_probe' " + args + " >'" + (box / "out").string() +
                                "' 2>'" + (box / "err").string() + "' </dev/null";
    // This call holds the thread until the program ends, so the fake server has to answer from
    // another thread in the meantime. The program inherits the environment, which is how it finds
    // its settings.
    const int status = std::system(command.c_str());
    ProgramRun run;
    if (WIFEXITED(status)) run.code = WEXITSTATUS(status);
    run.out = test::ScratchDir::read(box / "out");
    run.err = test::ScratchDir::read(box / "err");
    return run;
}

struct ProgramBench : ProbeBench {
    ProgramBench() {
        // The base constructor has already written the settings, so they can be copied to the
        // place where the program looks below XDG_CONFIG_HOME. The copy carries the fake server's
        // port. The replaced clock and pauses do not reach the program, which is a separate
        // process.
        box.env().set("XDG_CONFIG_HOME", (box / "xdg").string());
        test::write_text(box / "xdg" / "Vantorel" / "plugin-manager" / "comfyui.json", test::ScratchDir::read(box.settings_path()));
    }
};

TEST(SmokeProgram, WritesTheReportOfARunAgainstTheServer) {
    ProgramBench t;
    t.workflow("a-good.json", api_workflow);
    t.workflow("b-blocked.json", R"({"1":{"class_type":"CustomMagic","inputs":{}}})");
    const fs::path report_path = t.box / "reports" / "r.json";
    // The single quotes keep each path one argument for the shell. The folder for the report does
    // not exist yet and has to be made by the program.
    const ProgramRun run =
        run_probe(t.box, "--report '" + report_path.string() + "' --workflow-dir '" + (t.box / "flows").string() + "'");
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "已完成 2 个工作流：已提交并终止 0，先完成 1，待修复 1，执行失败 0。\n报告：" + report_path.string() + "\n");
    const json report = json::parse(test::ScratchDir::read(report_path));
    EXPECT_EQ(report["endpoint"], comfyui::comfyui_server_url(t.server.port()));
    // The folder is searched in sorted order, so the good workflow is first and the blocked one
    // second. A blocked workflow still leaves the exit code at 0.
    ASSERT_EQ(report["results"].size(), 2u);
    EXPECT_EQ(report["results"][0]["path"], (t.box / "flows" / "a-good.json").string());
    EXPECT_EQ(report["results"][0]["status"], "completed_before_stop");
    EXPECT_EQ(report["results"][0]["promptId"], "fake-prompt-1");
    EXPECT_EQ(report["results"][1]["status"], "blocked");
    EXPECT_EQ(report["results"][1]["detail"], "缺少节点：CustomMagic");
    EXPECT_TRUE(t.staged_files().empty());
}

TEST(SmokeProgram, ANodeDefinitionFailureExitsWithTwoAndWritesNoReport) {
    ProgramBench t;
    t.routes().set_answer("GET /object_info", 500, "");
    t.workflow("a.json", api_workflow);
    const fs::path report_path = t.box / "r.json";
    const ProgramRun run =
        run_probe(t.box, "--report '" + report_path.string() + "' --workflow-dir '" + (t.box / "flows").string() + "'");
    EXPECT_EQ(run.code, 2);
    EXPECT_TRUE(run.err.starts_with("工作流冒烟测试未能启动：ComfyUI 节点参数定义返回 HTTP 500")) << run.err;
    EXPECT_EQ(run.out, "");
    // The failure comes before there is anything to report, and no empty or partial file may be
    // left for a reader to mistake for a result.
    EXPECT_FALSE(fs::exists(report_path));
}

}  // namespace
