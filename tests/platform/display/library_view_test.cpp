// The library view of the real desktop program on the virtual X server, driven through
// WebKitWebDriver: a small library imported and indexed by the program's own commands
// (vantorel-invoke), shown in the grid with its thumbnails, searched, renamed, and a window
// preference kept across a restart. Screenshots of the library view and the settings page go to
// the test artefacts on every run.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/display/display_session.hpp"  // Process
#include "platform/display/program_invoke.hpp"
#include "platform/display/webdriver.hpp"
#include "platform/display/x11_drag.hpp"

namespace library_view_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using vantorel::test::artifacts;
using vantorel::test::invoke;
using vantorel::test::Process;
using vantorel::test::tiny_png;

// The screen rectangle of the largest viewable top-level window titled `title`.
struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
};
std::optional<ScreenRect> find_window(Display* display, const std::string& title) {
    std::optional<ScreenRect> best;
    const ::Window root = DefaultRootWindow(display);
    ::Window parent = 0, root_return = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root_return, &parent, &children, &count)) return best;
    const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* name = nullptr;
        std::string text;
        if (XGetWindowProperty(display, children[i], net_wm_name, 0, 1024, False, utf8, &type, &format, &items, &after,
                               &name) == Success && name != nullptr) {
            text.assign(reinterpret_cast<char*>(name), items);
            XFree(name);
        }
        if (text != title) continue;
        int x = 0, y = 0;
        ::Window child = 0;
        XTranslateCoordinates(display, children[i], root, 0, 0, &x, &y, &child);
        if (!best || attributes.width * attributes.height > best->width * best->height)
            best = ScreenRect{x, y, attributes.width, attributes.height};
    }
    if (children) XFree(children);
    return best;
}


// The desktop program under the driver, with the page helpers below.
class Program {
public:
    explicit Program(const std::string& name)
        : program_(std::string(VANTOREL_BIN_DIR) + "/vantorel_desktop",
                   artifacts() / ("library-view-" + name + "-webdriver.log")) {}

    // Runs an asynchronous page script (it ends by calling `done`), with the helpers below.
    json run(const std::string& body) {
        return program_.execute(
            std::string(vantorel::test::page_wait_helpers) + helpers + "(async () => {\n" + body +
                "\n})().catch((e) => done({ error: String(e) }));",
            true);
    }
    void reload() { program_.reload(); }
    // A synchronous page check, polled at most every 200 ms (each asks the driver).
    bool check(const std::string& script) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_check_ < 200ms) return false;
        last_check_ = now;
        return program_.execute(script, false).get<bool>();
    }
    void screenshot(const std::string& file) {
        std::ofstream(artifacts() / file, std::ios::binary) << program_.screenshot();
    }

private:
    static constexpr const char* helpers = R"js(
const done = arguments[arguments.length - 1];
const tiles = () => [...document.querySelectorAll('.tile[data-id]')];
const countText = () => document.querySelector('.toolbar .count')?.textContent ?? '';
const type = (input, value) => {
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
};
const key = (el, k) => el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
)js";

    vantorel::test::ProgramUnderDriver program_;
    std::chrono::steady_clock::time_point last_check_{};
};

// Waits (at most `limit`) until the web view's local storage under XDG_DATA_HOME holds `text`
// (WebKit writes its values as UTF-16 some time after the page sets them, and a program ended
// before that loses them). Answers whether it did.
bool wait_for_stored_page_text(const std::string& text, std::chrono::milliseconds limit) {
    std::string utf16;
    for (const char c : text) utf16 += std::string{c, '\0'};
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (!data_home) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(data_home, ec), end; !ec && it != end; it.increment(ec)) {
            std::string path = it->path().string();
            std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return std::tolower(c); });
            if (!it->is_regular_file(ec) || path.find("storage") == std::string::npos) continue;
            std::ifstream in(it->path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (bytes.find(utf16) != std::string::npos || bytes.find(text) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// Model archives with same-name pictures and bare textures, imported through the program's own
// analysis and import, then indexed by its refresh. Answers the library's records.
json make_fixture(const fs::path& dir) {
    fs::create_directories(dir / "model");
    std::ofstream(dir / "model" / "mesh.obj") << "o mesh\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
    for (const char* name : {"木椅", "石桌"}) {
        Process zip({"bsdtar", "--format", "zip", "-cf", (dir / (std::string(name) + ".zip")).string(), "-C",
                     (dir / "model").string(), "mesh.obj"});
        if (zip.wait(vantorel::test::patience) != 0) throw std::runtime_error("bsdtar did not make the model archive");
        std::ofstream(dir / (std::string(name) + ".png"), std::ios::binary) << tiny_png;
    }
    std::ofstream(dir / "砖墙.png", std::ios::binary) << tiny_png;
    std::ofstream(dir / "石材 #1.png", std::ios::binary) << tiny_png;

    json items = vantorel::test::analysed_import_items({(dir / "木椅.zip").string(), (dir / "石桌.zip").string()}, "模型");
    for (auto& item : vantorel::test::analysed_import_items({(dir / "砖墙.png").string(), (dir / "石材 #1.png").string()}, ""))
        items.push_back(std::move(item));
    const auto imported = invoke("import_local_items", {{"items", items}, {"runId", "fixture"}});
    if (imported.exit != 0 || !imported.out.starts_with("{")) throw std::runtime_error("import failed: " + imported.out);
    const auto refreshed = invoke("refresh_local_resource_snapshot", json::object());
    if (refreshed.exit != 0 || !refreshed.out.starts_with("{"))
        throw std::runtime_error("refresh failed: " + refreshed.out);
    return json::parse(invoke("list_local_resource_files", json::object()).out);
}

// Runs in the display session the other display tests set up (its HOME and XDG folders are this
// process's environment), so the program and vantorel-invoke share one library.
TEST(LibraryView, ShowsSearchesRenamesAndKeepsAWindowPreference) {
    json files;
    ASSERT_NO_THROW(files = make_fixture(fs::path(std::getenv("HOME")) / "library-view-fixture"));
    ASSERT_EQ(files.size(), 4u) << files.dump(2);
    std::string model_id;
    for (const auto& f : files)
        if (f.value("title", "") == "木椅") model_id = f.value("resourceId", "");
    ASSERT_FALSE(model_id.empty()) << files.dump(2);
    // What the program itself answers for an invalid title.
    const auto refused = invoke("rename_local_resource", {{"resourceId", model_id}, {"title", "木/椅"}});
    // A refusal is printed as a JSON string.
    const json refusal_text = json::parse(refused.out, nullptr, false);
    ASSERT_TRUE(refusal_text.is_string()) << refused.out;
    const std::string refusal = refusal_text.get<std::string>();

    json out;
    {
        auto program = std::make_unique<Program>("first");
        out = program->run(R"js(
const out = {};
const violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective + ' ' + e.blockedURI));
await until('the grid', () => tiles().length === 4);
out.count = countText();
// The models bring their pictures; the textures get theirs from the preview worker once the grid
// rests.
await until('thumbnails', () => {
  const imgs = [...document.querySelectorAll('.tile img')];
  return imgs.length === 4 && imgs.every((i) => i.complete && i.naturalWidth > 0);
});
out.thumbnails = document.querySelectorAll('.tile img').length;
out.firstGrid = performance.getEntriesByName('vantorel-first-grid')[0]?.startTime ?? null;
const search = document.querySelector('.search');
type(search, '砖墙');
await until('search', () => tiles().length === 1 && countText().includes('1'));
out.searched = { count: countText(), titles: tiles().map((t) => t.querySelector('.title').textContent) };
key(search, 'Escape');
await until('cleared search', () => tiles().length === 4);
await until('thumbnails again', () => {
  const imgs = [...document.querySelectorAll('.tile img')];
  return imgs.length >= 2 && imgs.every((i) => i.complete && i.naturalWidth > 0);
});
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
done({ ...out, violations });
)js");
        program->screenshot("library-view.png");
        ASSERT_FALSE(out.contains("error")) << out.dump(2);
        EXPECT_EQ(out["count"], "共 4 项");
        EXPECT_GE(out["thumbnails"].get<int>(), 2);
        EXPECT_EQ(out["searched"], json({{"count", "共 1 项"}, {"titles", {"砖墙"}}}));
        EXPECT_EQ(out["violations"], json::array());
        std::cout << "[library view] first painted grid at " << out["firstGrid"].dump() << " ms after navigation\n";

        // Rename in place: an invalid title shows exactly the program's answer; a valid one stays.
        out = program->run(std::string("const id = ") + json(model_id).dump() + ";\n" + R"js(
const tile = () => document.querySelector(`.tile[data-id="${id}"]`);
tile().dispatchEvent(new MouseEvent('click', { bubbles: true }));
const grid = document.querySelector('.grid');
key(grid, 'F2');
const input = await until('rename box', () => document.querySelector('.rename'));
input.value = '木/椅';
key(input, 'Enter');
const shown = await until('refusal', () => document.querySelector('.error-text')?.textContent);
input.value = '新木椅';
key(input, 'Enter');
await until('renamed tile', () => tile()?.querySelector('.title')?.textContent === '新木椅');
done({ shown });
)js");
        ASSERT_FALSE(out.contains("error")) << out.dump(2);
        EXPECT_EQ(out["shown"], refusal);
        program->reload();

        // Two files dropped through the native drop path: analysis, confirmation, this run's
        // events to its end, the bar at 100, and both new items in the grid.
        const fs::path drop_dir = fs::path(std::getenv("HOME")) / "dropped";
        fs::create_directories(drop_dir);
        std::ofstream(drop_dir / "地砖.png", std::ios::binary) << tiny_png;
        std::ofstream(drop_dir / "木纹 2.png", std::ios::binary) << tiny_png;
        out = program->run(R"js(
await until('grid after reload', () => tiles().length === 4);
window.__importEvents = [];
await window.vantorel.listen('local-import-progress', (e) => window.__importEvents.push(e.payload));
done({});
)js");
        ASSERT_FALSE(out.contains("error")) << out.dump(2);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        Display* pointer = XOpenDisplay(nullptr);
        ASSERT_NE(pointer, nullptr);
        const auto window = find_window(pointer, "Vantorel Manager");
        ASSERT_TRUE(window.has_value());
        // The source must live until the program has read the files from it: its dialog is up then.
        const bool delivered = vantorel::test::drag_files(
            {drop_dir / "地砖.png", drop_dir / "木纹 2.png"}, pointer, {70, 40},
            {window->x + window->width / 2, window->y + window->height / 2}, 12,
            [&] { return program->check("return !!document.querySelector('.import-dialog');"); });
        XCloseDisplay(pointer);
        ASSERT_TRUE(delivered);
        out = program->run(R"js(
const rows = await until('the confirm list', () => {
  const r = document.querySelectorAll('.import-row');
  return r.length === 2 && r;
});
const paths = [...rows].map((r) => r.dataset.path).sort();
[...document.querySelectorAll('.import-dialog button')].find((b) => b.textContent === '开始导入').click();
await until('the results', () => document.querySelector('.import-result'));
const bar = document.querySelector('.import-dialog [role=progressbar]').getAttribute('aria-valuenow');
const done_text = document.querySelector('.import-result p').textContent;
await until('this run to end', () => window.__importEvents.some((e) => e.phase === 'complete'));
// The analysis of the drop told its files under an id of its own, before the import's events.
const analysis = window.__importEvents.filter((e) => e.phase === 'analyzing');
const imported = window.__importEvents.filter((e) => e.phase !== 'analyzing');
const ids = [...new Set(imported.map((e) => e.id))];
const analysisIds = [...new Set(analysis.map((e) => e.id))].filter((id) => !ids.includes(id));
const lastAnalysed = analysis.length ? `${analysis[analysis.length - 1].current} / ${analysis[analysis.length - 1].total}` : '';
const lastPhase = window.__importEvents[window.__importEvents.length - 1].phase;
[...document.querySelectorAll('.import-dialog button')].find((b) => b.textContent === '关闭').click();
await until('the new items', () => tiles().length === 6);
const titles = tiles().map((t) => t.querySelector('.title').textContent).sort();
done({ paths, bar, done_text, ids: ids.length, analysisIds: analysisIds.length, lastAnalysed, lastPhase, titles });
)js");
        ASSERT_FALSE(out.contains("error")) << out.dump(2);
        EXPECT_EQ(out["paths"], json({(drop_dir / "地砖.png").string(), (drop_dir / "木纹 2.png").string()}));
        EXPECT_EQ(out["bar"], "100");
        EXPECT_EQ(out["done_text"], "已导入 2 项资源。");
        EXPECT_EQ(out["ids"], 1);
        EXPECT_EQ(out["analysisIds"], 1);
        EXPECT_EQ(out["lastAnalysed"], "2 / 2");
        EXPECT_EQ(out["lastPhase"], "complete");
        EXPECT_EQ(out["titles"], json({"地砖", "新木椅", "木纹 2", "石材 #1", "石桌", "砖墙"}));
        out = program->run(std::string("const id = ") + json(model_id).dump() + ";\n" + R"js(
await until('grid after reload', () => document.querySelector(`.tile[data-id="${id}"] .title`));
const title = document.querySelector(`.tile[data-id="${id}"] .title`).textContent;
document.querySelector('.frame-settings').click();
const box = await until('settings', () => document.querySelector('input[data-pref="closeToTray"]'));
const before = box.checked;
box.click();
await until('saved preference', () => localStorage.getItem('vantorel.windowPrefs')?.includes('"closeToTray":false'));
await until('the settings answers', () => document.querySelector('.shortcut-box') && !document.querySelector('.settings .busy'));
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
done({ title, before });
)js");
        program->screenshot("settings-page.png");
        ASSERT_FALSE(out.contains("error")) << out.dump(2);
        EXPECT_EQ(out["title"], "新木椅");
        EXPECT_EQ(out["before"], true);
        EXPECT_TRUE(wait_for_stored_page_text("\"closeToTray\":false", vantorel::test::patience));
    }
    bool listed = false;
    for (const auto& f : json::parse(invoke("list_local_resource_files", json::object()).out))
        if (f.value("resourceId", "") == model_id) listed = f.value("title", "") == "新木椅";
    EXPECT_TRUE(listed);

    // After a restart the page still has the preference.
    auto program = std::make_unique<Program>("second");
    // The frame's controls are drawn by the page after its first render.
    out = program->run(R"js(
(await until('the frame controls', () => document.querySelector('.frame-settings'))).click();
const box = await until('settings', () => document.querySelector('input[data-pref="closeToTray"]'));
done({ closeToTray: box.checked });
)js");
    EXPECT_EQ(out, json({{"closeToTray", false}}));
    EXPECT_TRUE(fs::exists(artifacts() / "library-view.png"));
    EXPECT_TRUE(fs::exists(artifacts() / "settings-page.png"));
}

}  // namespace
}  // namespace library_view_test
