// The desktop program as a new user meets it, on the virtual X server in a library of its own: the
// empty library's import button opens the system's chooser (answered here through the shell's
// dialog seam) and the chosen files reach the analysis and the grid; a selection goes with a
// category switch; the details name record values in Chinese; a network failure shows its Chinese
// reason with the raw text in a details line; every top-level view is photographed.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/display/program_invoke.hpp"
#include "support/config_sandbox.hpp"
#include "platform/display/webdriver.hpp"

namespace new_user_view_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using vantorel::test::artifacts;
using vantorel::test::invoke;
using vantorel::test::tiny_png;

constexpr const char* helpers = R"js(
const done = arguments[arguments.length - 1];
const tiles = () => [...document.querySelectorAll('.tile[data-id]')];
const button = (scope, text) => [...document.querySelectorAll(scope + ' button')].find((b) => b.textContent.trim() === text);
const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const click = (el, init = {}) => el.dispatchEvent(new MouseEvent('click', { bubbles: true, ...init }));
const details = () => Object.fromEntries([...document.querySelectorAll('.details dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent]));
)js";

json run(vantorel::test::ProgramUnderDriver& program, const std::string& body) {
    return program.execute(std::string(vantorel::test::page_wait_helpers) + helpers + "(async () => {\n" + body +
                               "\n})().catch((e) => done({ error: String(e), shown: "
                               "[...document.querySelectorAll('.error-text')].map((n) => n.textContent) }));",
                           true);
}

void screenshot(vantorel::test::ProgramUnderDriver& program, const std::string& file) {
    std::ofstream(artifacts() / file, std::ios::binary) << program.screenshot();
}

// The seam's request once the program opened the chooser (within `limit`).
std::optional<json> wait_for_chooser(const fs::path& seam, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(seam / "open.json");
        if (in) {
            const auto request = json::parse(in, nullptr, false);
            if (!request.is_discarded()) return request;
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// Answers the open chooser with these paths, as a user choosing them would.
void answer_chooser(const fs::path& seam, const std::vector<std::string>& paths) {
    {
        std::ofstream out(seam / "answer.json.tmp", std::ios::trunc);
        out << json(paths).dump();
    }
    fs::rename(seam / "answer.json.tmp", seam / "answer.json");
}

TEST(NewUserView, ImportsThroughTheChooserClearsHiddenSelectionsAndSpeaksChinese) {
    // A library of its own: the other display tests' library stays as they left it.
    const fs::path root = fs::path(std::getenv("HOME")) / "new-user";
    fs::remove_all(root);
    vantorel::test::ScopedEnv env;
    for (const char* sub : {"home", "config", "data", "cache", "seam", "files"}) fs::create_directories(root / sub);
    env.set("HOME", (root / "home").string());
    env.set("XDG_CONFIG_HOME", (root / "config").string());
    env.set("XDG_DATA_HOME", (root / "data").string());
    env.set("XDG_CACHE_HOME", (root / "cache").string());
    env.set("VANTOREL_DIALOG_SEAM", (root / "seam").string());
    // Every request to the outside goes to a closed port on this machine: a refused connection.
    const std::string proxy = "http://127.0.0.1:" + std::to_string(vantorel::test::free_port());
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) env.set(name, proxy);
    // The driver reaches the program's inspector on this machine directly.
    env.set("no_proxy", "localhost,127.0.0.1,::1");
    env.set("NO_PROXY", "localhost,127.0.0.1,::1");
    // The blender workspace has every top-level view.
    ASSERT_TRUE(invoke("set_manager_workspace", {{"workspace", "blender"}}).out.starts_with("{"));

    const fs::path files = root / "files";
    std::ofstream(files / "box.obj") << "o box\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
    std::ofstream(files / "box.fbx") << "; FBX 7.4.0 project file\n";
    // A one-pixel Radiance picture: an HDR of its own category.
    std::ofstream(files / "sky.hdr", std::ios::binary) << std::string("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1\n\x80\x80\x80\x81", 49);
    std::ofstream(files / "砖墙.png", std::ios::binary) << tiny_png;
    fs::create_directories(files / "folder");
    std::ofstream(files / "folder" / "石材.png", std::ios::binary) << tiny_png;

    vantorel::test::ProgramUnderDriver program(std::string(VANTOREL_BIN_DIR) + "/vantorel_desktop",
                                               artifacts() / "new-user-view-webdriver.log");
    // The empty library says how to import and where the library lives; its button offers files.
    json out = run(program, R"js(
const empty = await until('the empty library', () => document.querySelector('.grid-state.empty'));
// The location is asked of the program apart from the empty state, and may come after it.
const location = await until('the library location', () => {
  const shown = empty.querySelector('.library-location');
  return shown && button('.library-location', '更改位置') && shown.textContent;
});
const link = !!button('.library-location', '更改位置');
const toolbar = !!document.querySelector('.toolbar .import');
await frames();
click(empty.querySelector('button.import'));
click(await until('the import menu', () => empty.querySelector('[data-import="files"]')));
done({ text: empty.textContent, location, link, toolbar });
)js");
    screenshot(program, "library-empty.png");
    ASSERT_FALSE(out.contains("error")) << out.dump(2);
    EXPECT_NE(out["text"].get<std::string>().find("拖入文件或文件夹即可导入"), std::string::npos) << out["text"];
    EXPECT_NE(out["location"].get<std::string>().find("资料库位置："), std::string::npos) << out["location"];
    EXPECT_TRUE(out["link"].get<bool>());
    EXPECT_TRUE(out["toolbar"].get<bool>());

    const auto request = wait_for_chooser(root / "seam", vantorel::test::patience);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ((*request)["folders"], false);
    EXPECT_EQ((*request)["title"], "选择要导入的文件");
    answer_chooser(root / "seam",
                   {(files / "box.fbx").string(), (files / "box.obj").string(), (files / "sky.hdr").string(),
                    (files / "砖墙.png").string()});

    // The chosen files reach the analysis dialog; same-name rows tell their formats apart (the
    // workspace takes the HDR and the texture, not the bare model files).
    out = run(program, R"js(
const rows = await until('the analysed rows', () => {
  const r = [...document.querySelectorAll('.import-dialog .import-row')];
  return r.length === 4 && r;
});
const listed = rows.map((r) => ({ path: r.dataset.path, ext: r.querySelector('.import-ext')?.textContent ?? '' }))
  .sort((a, b) => (a.path < b.path ? -1 : 1));
button('.import-dialog', '开始导入').click();
const result = await until('the results', () => document.querySelector('.import-result'));
const resultText = result.textContent;
button('.import-dialog', '关闭').click();
try {
  await until('the new items', () => tiles().length === 2);
} catch (e) {
  return done({ error: String(e), resultText, tiles: tiles().length, grid: document.querySelector('.grid-state')?.textContent ?? null });
}
await frames();
done({ listed });
)js");
    ASSERT_FALSE(out.contains("error")) << out.dump(2);
    EXPECT_EQ(out["listed"], json({{{"path", (files / "box.fbx").string()}, {"ext", "FBX"}},
                                   {{"path", (files / "box.obj").string()}, {"ext", "OBJ"}},
                                   {{"path", (files / "sky.hdr").string()}, {"ext", "HDR"}},
                                   {{"path", (files / "砖墙.png").string()}, {"ext", "PNG"}}}));

    // The toolbar's button chooses folders; a cancelled analysis leaves the library as it was.
    out = run(program, R"js(
click(document.querySelector('.toolbar button.import'));
click(await until('the import menu', () => document.querySelector('.toolbar [data-import="folders"]')));
done({});
)js");
    ASSERT_FALSE(out.contains("error")) << out.dump(2);
    const auto folder_request = wait_for_chooser(root / "seam", vantorel::test::patience);
    ASSERT_TRUE(folder_request.has_value());
    EXPECT_EQ((*folder_request)["folders"], true);
    answer_chooser(root / "seam", {(files / "folder").string()});
    out = run(program, R"js(
const rows = await until('the folder analysed', () => {
  const r = [...document.querySelectorAll('.import-dialog .import-row')];
  return r.length >= 1 && r;
});
const paths = rows.map((r) => r.dataset.path);
button('.import-dialog', '取消').click();
await until('the dialog closed', () => !document.querySelector('.import-dialog'));
done({ paths, tiles: tiles().length });
)js");
    ASSERT_FALSE(out.contains("error")) << out.dump(2);
    EXPECT_EQ(out["paths"], json({(files / "folder").string()}));
    EXPECT_EQ(out["tiles"], 2);

    // Two items selected in 全部; the texture category starts with nothing selected. Its one item's
    // details name its kind and import mode in Chinese.
    out = run(program, R"js(
const [a, b] = tiles();
click(a);
click(b, { ctrlKey: true });
const before = await until('two selected', () => document.querySelector('.details-count')?.textContent);
const tab = [...document.querySelectorAll('nav.tabs button')].find((t) => t.firstChild?.textContent === '贴图');
tab.click();
await until('the texture category', () => tiles().length === 1);
await frames();
const after = {
  selected: document.querySelectorAll('.tile.selected').length,
  count: document.querySelector('.details-count')?.textContent ?? null,
  none: document.querySelector('.details .muted')?.textContent ?? null,
  toolbar: [...document.querySelectorAll('.toolbar .count')].map((c) => c.textContent),
};
click(tiles()[0]);
const shown = await until('the details', () => Object.keys(details()).length && details());
done({ before, after, shown });
)js");
    ASSERT_FALSE(out.contains("error")) << out.dump(2);
    EXPECT_EQ(out["before"], "已选 2 项");
    EXPECT_EQ(out["after"]["selected"], 0);
    EXPECT_TRUE(out["after"]["count"].is_null()) << out["after"];
    EXPECT_EQ(out["after"]["none"], "未选择资源");
    EXPECT_EQ(out["after"]["toolbar"], json({"共 1 项"}));
    EXPECT_EQ(out["shown"]["类型"], "贴图") << out["shown"];
    EXPECT_EQ(out["shown"]["导入方式"], "复制") << out["shown"];
    for (const auto& [label, value] : out["shown"].items()) {
        for (const char* raw : {"texture", "hdr", "model", "resource", "copy", "managed"})
            EXPECT_NE(value.get<std::string>(), raw) << label;
    }
    screenshot(program, "library-details.png");

    // A category with nothing in it says what belongs there and how to add it.
    out = run(program, R"js(
const tab = [...document.querySelectorAll('nav.tabs button')].find((t) => t.firstChild?.textContent === '模型');
if (!tab) return done({ missing: [...document.querySelectorAll('nav.tabs button')].map((t) => t.textContent) });
tab.click();
const empty = await until('the empty category', () => document.querySelector('.category-empty'));
await frames();
done({ text: empty.textContent, button: !!empty.querySelector('button.import') });
)js");
    ASSERT_FALSE(out.contains("error")) << out.dump(2);
    ASSERT_FALSE(out.contains("missing")) << out.dump(2);
    EXPECT_NE(out["text"].get<std::string>().find("“模型”中还没有资源"), std::string::npos) << out["text"];
    EXPECT_NE(out["text"].get<std::string>().find("BLEND"), std::string::npos) << out["text"];
    EXPECT_TRUE(out["button"].get<bool>());
    screenshot(program, "library-empty-category.png");

    // The official Blender list cannot be read: the refusal in Chinese, the raw text below it.
    out = run(program, R"js(
button('nav.pages', 'Blender 版本').click();
const shown = await until('the listing failure', () => {
  const t = document.querySelector('.blender-versions .error-text')?.textContent;
  return t && t;
});
const raw = document.querySelector('.blender-versions .error-raw')?.textContent ?? '';
await frames();
done({ shown, raw });
)js");
    ASSERT_FALSE(out.contains("error")) << out.dump(2);
    EXPECT_EQ(out["shown"], "读取 Blender 官方版本失败：服务器拒绝连接");
    EXPECT_NE(out["raw"].get<std::string>().find("Couldn't connect to server"), std::string::npos) << out["raw"];
    screenshot(program, "blender-versions-network-failure.png");

    // Every top-level view, as it looks now.
    const std::vector<std::pair<std::string, std::string>> views = {
        {"资料库", "library"},       {"渲染队列", "queue"},   {"连接", "connections"},
        {"快捷键", "shortcuts"},     {"插件预设", "presets"}, {"Blender 版本", "blender"},
        {"资产整理", "organize"},    {"ComfyUI", "comfyui"},  {"插件与工具", "tools"},
        {"账号", "account"},         {"系统", "system"},
    };
    for (const auto& [tab, name] : views) {
        out = run(program, "const tab = " + json(tab).dump() + ";\n" + R"js(
const b = await until('the page tab', () => button('nav.pages', tab));
b.click();
await until('the page shown', () => b.classList.contains('active'));
await sleep(300);
await frames();
done({ subtab: document.querySelector('.page:not(.hidden) .subtabs .active')?.textContent ?? null });
)js");
        ASSERT_FALSE(out.contains("error")) << tab << ": " << out.dump(2);
        screenshot(program, "view-" + name + ".png");
        // The system page opens on its first sub-tab.
        if (name == "system") {
            EXPECT_EQ(out["subtab"], "更新");
        }
    }
    out = run(program, R"js(
document.querySelector('.frame-settings').click();
await until('settings', () => document.querySelector('.settings'));
await sleep(300);
await frames();
done({ system: null });
)js");
    ASSERT_FALSE(out.contains("error")) << out.dump(2);
    screenshot(program, "view-settings.png");
}

}  // namespace
}  // namespace new_user_view_test
