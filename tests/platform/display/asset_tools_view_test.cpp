// The Blender versions page and the asset tools of the real desktop program on the virtual X
// server, in a HOME and XDG folders of their own: detection lists Debian's Blender; a duplicate
// check over a tag holding a texture twice, another texture and its smaller copy shows its bar
// from the program's events, the identical pair as 相同 and the copy with a similarity below 100;
// the image search offers its model download; three Blender assets selected in the grid are
// reorganised one file per asset through Debian's Blender, and the history undoes it. Every web
// request goes to a closed local port. Screenshots of the Blender versions page, the duplicate
// result and the reorganisation result go to the test artefacts.
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/display/display_session.hpp"  // Process
#include "platform/display/program_invoke.hpp"
#include "platform/display/webdriver.hpp"

namespace asset_tools_view_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vantorel::test::artifacts;
using vantorel::test::invoke;

// Fresh HOME and XDG folders for the program and vantorel-invoke, and every web request beyond this
// machine sent to a closed local proxy; the session's values come back at the end.
class OwnHome {
public:
    OwnHome() {
        std::string pattern = (fs::temp_directory_path() / "vantorel-asset-tools-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        for (const char* sub : {"home", "config", "data", "cache"}) fs::create_directory(root_ / sub);
        set("HOME", (root_ / "home").string());
        set("XDG_CONFIG_HOME", (root_ / "config").string());
        set("XDG_DATA_HOME", (root_ / "data").string());
        set("XDG_CACHE_HOME", (root_ / "cache").string());
        // A free port, which nothing listens on: the proxy refuses every request at once.
        const std::string proxy = "http://127.0.0.1:" + std::to_string(vantorel::test::free_port());
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
            set(name, proxy);
        // The driver reaches the web view's inspector on 127.0.0.1, past the proxy.
        for (const char* name : {"no_proxy", "NO_PROXY"}) set(name, "127.0.0.1,localhost,::1");
    }
    ~OwnHome() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    fs::path home() const { return root_ / "home"; }

private:
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    fs::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// Four pictures imported into 贴图 under the tag 查重样本 through the program's own analysis and
// import: one texture twice, a second texture and a smaller copy of it with a small mark.
void import_pictures(const fs::path& dir) {
    const fs::path source = fs::path(VANTOREL_TEST_FIXTURES) / "library" / "duplicates";
    fs::create_directories(dir);
    fs::copy_file(source / "brick.png", dir / "砖墙.png");
    fs::copy_file(source / "brick.png", dir / "砖墙 副本.png");
    fs::copy_file(source / "wood.png", dir / "木纹.png");
    fs::copy_file(source / "wood-small.png", dir / "木纹 缩小.png");
    std::vector<std::string> paths;
    for (const char* name : {"砖墙.png", "砖墙 副本.png", "木纹.png", "木纹 缩小.png"}) paths.push_back((dir / name).string());
    json items = vantorel::test::analysed_import_items(paths, "贴图");
    for (auto& request : items) {
        request["category"] = "贴图";
        request["section"] = "";
        request["subcategory"] = "查重样本";
    }
    const auto imported = invoke("import_local_items", {{"items", items}, {"runId", "duplicates"}});
    if (imported.exit != 0 || !imported.out.starts_with("{")) throw std::runtime_error("import failed: " + imported.out);
    const auto refreshed = invoke("refresh_local_resource_snapshot", json::object());
    if (refreshed.exit != 0 || !refreshed.out.starts_with("{")) throw std::runtime_error("refresh failed: " + refreshed.out);
}

// Three material assets in one .blend file (the library script of the Blender tests, run by
// Debian's Blender), analysed and imported into the Blender workspace. Answers their ids.
std::vector<std::string> import_blender_assets(const fs::path& dir) {
    const fs::path blend = dir / "library.blend";
    vantorel::test::Process blender({"blender", "--background", "--factory-startup", "--python",
                                     (fs::path(VANTOREL_TEST_FIXTURES) / "dcc" / "make_blender_library.py").string(), "--",
                                     blend.string(), "2"},
                                    {}, dir.parent_path() / "make-blender-library.log");
    if (blender.wait(vantorel::test::patience) != 0) throw std::runtime_error("Blender did not write the asset library");
    const json items = vantorel::test::analysed_import_items({blend.string()}, "材质");
    const auto imported = invoke("import_local_items", {{"items", items}, {"runId", "assets"}});
    if (imported.exit != 0 || !imported.out.starts_with("{")) throw std::runtime_error("import failed: " + imported.out);
    std::vector<std::string> ids;
    const json answer = json::parse(imported.out);
    for (const auto& r : answer["resources"]) ids.push_back(r["resourceId"]);
    return ids;
}

constexpr const char* helpers = R"js(
const done = arguments[arguments.length - 1];
const byText = (selector, text) => [...document.querySelectorAll(selector)].find((b) => b.textContent.startsWith(text));
const open = async (selector, text) => (await until(text, () => byText(selector, text))).click();
)js";

TEST(AssetToolsView, ListsBlenderChecksDuplicatesAndOffersTheSearchModel) {
    OwnHome own;
    ASSERT_NO_THROW(import_pictures(own.home() / "pictures"));

    vantorel::test::ProgramUnderDriver program(std::string(VANTOREL_BIN_DIR) + "/vantorel_desktop",
                                               artifacts() / "asset-tools-webdriver.log");
    const auto run = [&](const std::string& body) {
        return program.execute(std::string(vantorel::test::page_wait_helpers) + helpers + "(async () => {\n" + body +
                                   "\n})().catch((e) => done({ error: String(e) }));",
                               true);
    };
    const auto screenshot = [&](const std::string& file) {
        std::ofstream(artifacts() / file, std::ios::binary) << program.screenshot();
    };

    // The Blender versions page: detection's rows, and the official list's failure (no network).
    json out = run(R"js(
await until('the grid', () => document.querySelectorAll('.tile[data-id]').length === 4);
await open('.pages button', 'Blender 版本');
const rows = await until('detected rows', () => {
  const r = [...document.querySelectorAll('.installed-blender tbody tr')];
  return r.length && r;
});
const failure = await until('the official list', () => document.querySelector('.blender-versions .error-text'));
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
done({
  rows: rows.map((r) => [...r.querySelectorAll('td')].map((d) => d.textContent)),
  failure: failure.textContent,
  retry: !!byText('.blender-versions button', '重试'),
});
)js");
    screenshot("blender-versions.png");
    ASSERT_FALSE(out.contains("error")) << out.dump(2);
    bool debian = false;
    for (const auto& row : out["rows"]) {
        const std::string executable = row[1].get<std::string>();
        if (!executable.starts_with("/usr/bin/blender")) continue;
        debian = true;
        // The package manager's Blender is marked as such.
        EXPECT_EQ(executable, "/usr/bin/blender由系统软件包管理");
        std::cout << "[asset tools] Debian's Blender listed as version " << row[0].dump() << "\n";
    }
    EXPECT_TRUE(debian) << out.dump(2);
    EXPECT_TRUE(out["failure"].get<std::string>().starts_with("读取 Blender 官方版本失败：")) << out.dump(2);
    EXPECT_TRUE(out["retry"].get<bool>());

    // The duplicate check over the tag: events, the bar they move, and the groups.
    out = run(R"js(
await open('.pages button', '资料库');
await open('.tabs button', '贴图');
await open('.side .node.tag', '查重样本');
await open('.pages button', '资产整理');
await open('.asset-tools .subtabs button', '查重');
window.__events = [];
await window.vantorel.listen('duplicate-check-progress', (e) => window.__events.push(e.payload));
const bar = [];
new MutationObserver(() => {
  const b = document.querySelector('.duplicates [role=progressbar]');
  const v = b && b.getAttribute('aria-valuenow');
  if (v !== null && v !== undefined && bar[bar.length - 1] !== v) bar.push(v);
}).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['aria-valuenow'] });
const scope = byText('.dup-scope label', '当前分类').textContent;
await open('.dup-scope button', '开始');
const summary = await until('the result', () => document.querySelector('.dup-summary'));
await until('the rows', () => document.querySelectorAll('.dup-row').length === 4);
// Each file of a group shows its picture.
await until('the thumbnails', () => [...document.querySelectorAll('.dup-row')].every((r) => {
  const img = r.querySelector('.dup-thumb img');
  return img && img.complete && img.naturalWidth > 0;
}));
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
done({
  scope,
  events: window.__events,
  bar,
  summary: summary.textContent,
  rows: [...document.querySelectorAll('.dup-row')].map((r) => ({
    rep: r.classList.contains('rep'),
    title: r.querySelector('.grow').textContent,
    score: r.querySelector('.score')?.textContent ?? null,
  })),
});
)js");
    screenshot("duplicate-check.png");
    ASSERT_FALSE(out.contains("error")) << out.dump(2);
    EXPECT_EQ(out["scope"], "当前分类：贴图／查重样本");
    EXPECT_EQ(out["summary"], "检查 4 项，跳过 0 项，发现 2 组重复");
    // Only the two pictures of one size are hashed: an event before each.
    ASSERT_FALSE(out["events"].empty()) << out.dump(2);
    for (const auto& e : out["events"]) {
        EXPECT_EQ(e["total"], 4);
        EXPECT_EQ(e["category"], "贴图");
        EXPECT_EQ(e["subcategory"], "查重样本");
        EXPECT_EQ(e["all"], false);
    }
    // The bar showed what the events said (0 of 4, then 1 of 4).
    ASSERT_FALSE(out["bar"].empty()) << out.dump(2);
    for (const auto& v : out["bar"]) EXPECT_TRUE(v == "0" || v == "25") << out.dump(2);

    const auto& rows = out["rows"];
    ASSERT_EQ(rows.size(), 4u) << out.dump(2);
    std::vector<std::string> same, similar;
    std::string similar_score;
    for (std::size_t i = 0; i < rows.size(); i += 2) {
        ASSERT_TRUE(rows[i]["rep"].get<bool>()) << out.dump(2);
        ASSERT_FALSE(rows[i + 1]["rep"].get<bool>()) << out.dump(2);
        const std::string score = rows[i + 1]["score"];
        auto& titles = score == "相同" ? same : similar;
        titles = {rows[i]["title"], rows[i + 1]["title"]};
        std::sort(titles.begin(), titles.end());
        if (score != "相同") similar_score = score;
    }
    EXPECT_EQ(same, (std::vector<std::string>{"砖墙", "砖墙 副本"})) << out.dump(2);
    EXPECT_EQ(similar, (std::vector<std::string>{"木纹", "木纹 缩小"})) << out.dump(2);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(similar_score, match, std::regex("相似度 (\\d+(\\.\\d)?)%"))) << similar_score;
    EXPECT_LT(std::stod(match[1].str()), 100.0);

    // Image search without a model: the download card with its size.
    out = run(R"js(
await open('.asset-tools .subtabs button', '以图搜图');
const card = await until('the model card', () => document.querySelector('.model-card'));
done({ text: card.textContent, download: !!byText('.model-card button', '下载 AI 组件') });
)js");
    ASSERT_FALSE(out.contains("error")) << out.dump(2);
    EXPECT_TRUE(out["download"].get<bool>());
    EXPECT_NE(out["text"].get<std::string>().find("下载大小 335.4 MB"), std::string::npos) << out.dump(2);
    EXPECT_TRUE(fs::exists(artifacts() / "blender-versions.png"));
    EXPECT_TRUE(fs::exists(artifacts() / "duplicate-check.png"));
}

TEST(AssetToolsView, ReorganisesTheGridsSelectionAndUndoesItFromTheHistory) {
    OwnHome own;
    std::vector<std::string> ids;
    ASSERT_NO_THROW(ids = import_blender_assets(own.home() / "assets"));
    ASSERT_EQ(ids.size(), 3u);

    vantorel::test::ProgramUnderDriver program(std::string(VANTOREL_BIN_DIR) + "/vantorel_desktop",
                                               artifacts() / "asset-tools-reorganize-webdriver.log");
    const auto run = [&](const std::string& body) {
        return program.execute(std::string(vantorel::test::page_wait_helpers) + helpers + "(async () => {\n" + body +
                                   "\n})().catch((e) => done({ error: String(e) }));",
                               true);
    };
    json out = run(R"js(
await until('the grid', () => document.querySelectorAll('.tile[data-id]').length === 3);
document.querySelector('.tile[data-id]').dispatchEvent(new MouseEvent('click', { bubbles: true }));
document.querySelector('.grid').dispatchEvent(new KeyboardEvent('keydown', { key: 'a', ctrlKey: true, bubbles: true }));
await until('all selected', () => document.querySelectorAll('.tile.selected').length === 3);
await open('.pages button', '资产整理');
await until('the selection', () => byText('.reorganize .muted', '资料库中已选 3 项资源'));
await open('.reorganize button', '整理为资产库文件');
const dialog = await until('the dialog', () => document.querySelector('.reorganize-dialog'));
const sources = [...dialog.querySelectorAll('.sources li')].map((li) => li.textContent);
window.__events = [];
await window.vantorel.listen('blender-library-progress', (e) => window.__events.push(e.payload));
await open('.reorganize-dialog .buttons button', '开始');
const busy = await until('the busy strip', () => document.querySelector('.busy-strip')?.textContent);
const result = await until('the result', () => document.querySelector('.reorganize-result'));
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
done({
  sources,
  busy,
  events: window.__events,
  text: result.querySelector('p').textContent,
  outputs: [...result.querySelectorAll('li')].map((li) => li.dataset.path),
});
)js");
    std::ofstream(artifacts() / "reorganize-result.png", std::ios::binary) << program.screenshot();
    ASSERT_FALSE(out.contains("error")) << out.dump(2);
    EXPECT_EQ(out["busy"], "正在整理 Blender 资产…");
    EXPECT_EQ(out["text"], "已整理 3 项资源。");
    ASSERT_EQ(out["outputs"].size(), 3u) << out.dump(2);
    for (const auto& path : out["outputs"]) EXPECT_TRUE(fs::exists(path.get<std::string>())) << path;
    ASSERT_EQ(out["sources"].size(), 1u) << out.dump(2);
    EXPECT_NE(out["sources"][0].get<std::string>().find("选中 3 项"), std::string::npos) << out.dump(2);
    ASSERT_FALSE(out["events"].empty()) << out.dump(2);
    const std::string run_id = out["events"][0].value("runId", "");
    for (const auto& e : out["events"]) EXPECT_EQ(e.value("runId", ""), run_id);

    // The history lists the run; undo after the confirmation empties it and the records point back.
    out = run(R"js(
await open('.reorganize-dialog .buttons button', '关闭');
const row = await until('the history row', () => document.querySelector('.history-row'));
const text = row.textContent;
row.querySelector('button').click();
await open('.modal button', '确定');
await until('the empty history', () => byText('.history .muted', '还没有整理记录'));
done({ text });
)js");
    ASSERT_FALSE(out.contains("error")) << out.dump(2);
    EXPECT_NE(out["text"].get<std::string>().find("3 项资源"), std::string::npos) << out.dump(2);
    const auto files = json::parse(invoke("list_local_resource_files", json::object()).out);
    ASSERT_EQ(files.size(), 3u);
    for (const auto& f : files)
        EXPECT_EQ(f.value("filePath", "").find("/organized/"), std::string::npos) << f.dump(2);
    EXPECT_TRUE(fs::exists(artifacts() / "reorganize-result.png"));
}

}  // namespace
}  // namespace asset_tools_view_test
