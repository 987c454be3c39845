// The render queue and connections views of the real desktop program on the virtual X server, in
// the blender workspace: two textures imported by the program's own commands are queued from the
// grid's menu and rendered by a run started in the queue view, whose bar and rows follow the
// runner's events to the end, and whose tiles then show the rendered thumbnails; the connections
// view then installs the Blender add-on into the session's own configuration folder. Screenshots
// of both views go to the test artefacts on every run.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/display/program_invoke.hpp"
#include "platform/display/webdriver.hpp"

namespace render_queue_view_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using vantorel::test::artifacts;
using vantorel::test::invoke;

constexpr const char* helpers = R"js(
const done = arguments[arguments.length - 1];
const tiles = () => [...document.querySelectorAll('.tile[data-id]')];
const button = (scope, text) => [...document.querySelectorAll(scope + ' button')].find((b) => b.textContent === text);
const page = (name) => button('nav.pages', name).click();
const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
)js";

json run(vantorel::test::ProgramUnderDriver& program, const std::string& body) {
    // A failure also reports what the page showed: its selection and any message.
    return program.execute(std::string(vantorel::test::page_wait_helpers) + helpers + "(async () => {\n" + body +
                               "\n})().catch((e) => done({ error: String(e), selected: "
                               "document.querySelectorAll('.tile.selected').length, shown: "
                               "[...document.querySelectorAll('.error-text, .notice-text')].map((n) => n.textContent) }));",
                           true);
}

void screenshot(vantorel::test::ProgramUnderDriver& program, const std::string& file) {
    std::ofstream(artifacts() / file, std::ios::binary) << program.screenshot();
}

// Puts the workspace that was active back when the test ends, whatever its outcome.
class WorkspaceRestore {
public:
    explicit WorkspaceRestore(std::string workspace) : workspace_(std::move(workspace)) {}
    ~WorkspaceRestore() {
        // Best effort: a failure here shows in the next test's own checks of the workspace.
        if (!workspace_.empty()) (void)invoke("set_manager_workspace", {{"workspace", workspace_}});
    }

private:
    std::string workspace_;
};

// Runs in the display session the other display tests set up (its HOME and XDG folders are this
// process's environment), so the program and vantorel-invoke share one library.
TEST(RenderQueueView, RendersQueuedTexturesAndInstallsTheBlenderAddOn) {
    const auto before = invoke("get_manager_storage_info", json::object());
    ASSERT_EQ(before.exit, 0) << before.out;
    const WorkspaceRestore restore(json::parse(before.out).value("workspace", ""));
    ASSERT_EQ(invoke("set_manager_workspace", {{"workspace", "blender"}}).exit, 0);

    const fs::path dir = fs::path(std::getenv("HOME")) / "render-queue-fixture";
    fs::create_directories(dir);
    std::vector<std::string> paths;
    for (const char* name : {"队列贴图甲", "队列贴图乙"}) {
        paths.push_back((dir / (std::string(name) + ".png")).string());
        std::ofstream(paths.back(), std::ios::binary) << vantorel::test::tiny_png;
    }
    json items;
    ASSERT_NO_THROW(items = vantorel::test::analysed_import_items(paths, "贴图"));
    const auto imported = invoke("import_local_items", {{"items", items}, {"runId", "render-queue-fixture"}});
    ASSERT_TRUE(imported.out.starts_with("{")) << imported.out;
    const json answer = json::parse(imported.out);
    json ids = json::array();
    for (const auto& r : answer["resources"]) ids.push_back(r["resourceId"]);
    ASSERT_EQ(ids.size(), 2u) << imported.out;

    // Blender 3.4's own configuration folder, as its first start leaves it: the bridge listing
    // offers that version (Debian's build keeps no version folder that detection could name).
    fs::create_directories(fs::path(std::getenv("XDG_CONFIG_HOME")) / "blender" / "3.4" / "config");

    vantorel::test::ProgramUnderDriver program(std::string(VANTOREL_BIN_DIR) + "/vantorel_desktop",
                                               artifacts() / "render-queue-view-webdriver.log");
    json out = run(program, R"js(
window.__renderEvents = [];
await window.vantorel.listen('resource-render-progress', (e) => window.__renderEvents.push(e.payload));
const search = await until('the library', () => document.querySelector('.search'));
search.value = '队列贴图';
search.dispatchEvent(new Event('input', { bubbles: true }));
await until('the two textures', () => tiles().length === 2);
const [a, b] = tiles().map((t) => t.dataset.id);
const tile = (id) => document.querySelector(`.tile[data-id="${id}"]`);
tile(a).dispatchEvent(new MouseEvent('click', { bubbles: true }));
await until('one selected', () => document.querySelectorAll('.tile.selected').length === 1);
tile(b).dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: true }));
await until('both selected', () => document.querySelectorAll('.tile.selected').length === 2);
tile(b).dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 60, clientY: 80 }));
(await until('the menu', () => button('.context-menu', '加入渲染队列'))).click();
const notice = await until('the answer', () => document.querySelector('.notice .notice-text')?.textContent);
page('渲染队列');
await until('the queued rows', () => document.querySelectorAll('.queue-table tbody tr').length === 2);
// The run uses the Blender that detection found, picked in the options.
const picker = await until('the detected Blender', () => {
  const s = document.querySelector('.queue-options select[aria-label="Blender 版本"]');
  return s && s.options.length > 1 && s;
});
const blenderOptions = [...picker.options].map((o) => o.value).filter(Boolean);
picker.value = blenderOptions[0];
picker.dispatchEvent(new Event('change', { bubbles: true }));
await frames();
(await until('开始', () => { const s = button('.queue-controls', '开始'); return s && !s.disabled && s; })).click();
const rows = () => [...document.querySelectorAll('.queue-table tbody tr')].map((r) => r.querySelector('.status').textContent);
const bar = () => document.querySelector('.queue-header [role=progressbar]')?.getAttribute('aria-valuenow');
await until('the run to end', () => rows().every((s) => s === '已完成') && bar() === '100' && button('.queue-controls', '开始'));
await frames();
const completedByEvents = [...new Set(window.__renderEvents.flatMap((e) => e.items.filter((i) => i.status === 'completed').map((i) => i.resourceId)))].sort();
done({ notice, blenderOptions, rows: rows(), bar: bar(), completedByEvents, workspaces: [...new Set(window.__renderEvents.map((e) => e.workspace))] });
)js");
    screenshot(program, "render-queue-view.png");
    ASSERT_FALSE(out.contains("error")) << out.dump(2);
    EXPECT_EQ(out["notice"], "已加入渲染队列：2 项");
    // The options offer what detection finds: Debian's Blender among them.
    const json detected = json::parse(invoke("detect_blender_installs", {{"refresh", false}}).out);
    json versions = json::array();
    bool debian_blender = false;
    for (const auto& install : detected) {
        versions.push_back(install["version"]);
        debian_blender = debian_blender || install["executable"] == "/usr/bin/blender";
    }
    EXPECT_EQ(out["blenderOptions"], versions);
    EXPECT_TRUE(debian_blender) << detected.dump(2);
    EXPECT_EQ(out["rows"], json({"已完成", "已完成"}));
    EXPECT_EQ(out["bar"], "100");
    json sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(out["completedByEvents"], sorted);
    EXPECT_EQ(out["workspaces"], json({"blender"}));

    // Back in the library, the tiles show what the run rendered.
    out = run(program, R"js(
page('资料库');
const srcs = await until('rendered thumbnails', () => {
  const imgs = tiles().map((t) => t.querySelector('img'));
  return imgs.length === 2 && imgs.every((i) => i && i.complete && i.naturalWidth > 0) && imgs.map((i) => decodeURIComponent(i.src));
});
done({ srcs });
)js");
    ASSERT_FALSE(out.contains("error")) << out.dump(2);
    const auto files = json::parse(invoke("list_local_resource_files", json::object()).out);
    for (const auto& id : ids) {
        std::string rendered;
        json record;
        for (const auto& f : files)
            if (f["resourceId"] == id) record = f;
        // The picture a tile shows: the render thumbnail, else the thumbnail (a texture's render
        // makes its image previews).
        rendered = record.value("renderThumbnailPath", "");
        if (rendered.empty()) rendered = record.value("thumbnailPath", "");
        ASSERT_FALSE(rendered.empty()) << record.dump(2);
        bool shown = false;
        for (const auto& src : out["srcs"]) shown = shown || src.get<std::string>().find(rendered) != std::string::npos;
        EXPECT_TRUE(shown) << rendered << " in " << out["srcs"].dump();
    }

    // The connections view installs the add-on for Blender 3.4 into this session's configuration
    // folder.
    out = run(program, R"js(
page('连接');
const row = await until('the Blender 3.4 row', () => document.querySelector('.blender-connections tr[data-version="3.4"]'));
const version = row.dataset.version;
(await until('安装', () => [...row.querySelectorAll('button')].find((b) => b.textContent === '安装'))).click();
const state = await until('installed', () => { const t = row.querySelector('.state').textContent; return t.startsWith('已安装') && t; });
await frames();
done({ version, state });
)js");
    screenshot(program, "connections-view.png");
    ASSERT_FALSE(out.contains("error")) << out.dump(2);
    const auto listed = json::parse(invoke("list_bridge_status", json::object()).out);
    bool installed = false;
    for (const auto& row : listed) {
        if (row["blenderVersion"] != out["version"]) continue;
        installed = row["installed"].get<bool>();
        EXPECT_TRUE(row["installDirectory"].get<std::string>().starts_with(std::getenv("XDG_CONFIG_HOME"))) << row.dump();
    }
    EXPECT_TRUE(installed) << listed.dump(2);
}

}  // namespace
}  // namespace render_queue_view_test
