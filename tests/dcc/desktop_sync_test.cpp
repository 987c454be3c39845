#include "library/root/desktop_sync.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/manager_settings.hpp"
#include "dcc/blender_addon_presets.hpp"
#include "library/library_db_support.hpp"
#include "library/root/library_layout.hpp"
#include "library/root/register_commands.hpp"
#include "library/root/settings_save.hpp"
#include "library/store/library_access.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/register_commands.hpp"
#include "library/store/resource_rows.hpp"
#include "preview/files/preview_states.hpp"
#include "records/json_codec.hpp"
#include "support/command_runner.hpp"
#include "support/held_elsewhere.hpp"
#include "support/library_records_fixture.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = vantorel::library;
namespace base = vantorel::base;
using namespace vantorel;
using test::ConfigSandbox;
using test::HeldElsewhere;
using test::make_record;
using test::ScratchDir;
using Json = nlohmann::json;
using IdNames = std::map<std::string, std::string>;

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

LocalResourceFile plugin(std::string id, std::string title, bool favorite, std::string category = "插件",
                         std::string asset_type = "plugin") {
    auto record = make_record(std::move(id), std::move(category), std::move(asset_type));
    record.title = std::move(title);
    record.favorite = favorite;
    return record;
}

// The failure message, or "<applied>".
std::string error_of(const std::expected<ManagerStorageInfo, std::string>& outcome) {
    return outcome ? std::string("<applied>") : outcome.error();
}

FavoritePluginSyncRef favorite(std::string workspace, std::string id) {
    return {std::move(workspace), std::move(id), "slug", "Title", "渲染", "ZIP", 1234};
}

class DesktopSync : public ::testing::Test {
protected:
    void SetUp() override {
        lib::set_desktop_icon_sync_hook({
            .current_position = [this](platform::AppHandle&) { return icon_; },
            .apply_position = [this](platform::AppHandle&, DesktopIconSyncPosition position)
                -> std::expected<void, std::string> {
                applied_icon_.push_back(position);
                return {};
            },
        });
        ASSERT_TRUE(lib::ensure_library_layout_cached(root()).has_value());
    }
    void TearDown() override {
        lib::set_desktop_icon_sync_hook({});
        **preview::active_render_workspace().lock() = std::nullopt;
    }

    fs::path root() const { return sandbox_.library_root(); }
    fs::path folder(std::string_view workspace) const { return sandbox_.workspace_dir(workspace); }
    fs::path names_file() const { return lib::blender_export_names_path(folder("blender")); }
    fs::path presets_file() const { return dcc::blender_addon_presets_path(folder("blender")); }

    void settings(const std::string& active, std::optional<std::vector<std::string>> enabled = std::nullopt) {
        ManagerSettings s;
        s.root_directory = root().string();
        s.active_workspace = active;
        s.enabled_workspaces = std::move(enabled);
        ASSERT_TRUE(lib::save_manager_settings(s).has_value());
    }

    std::vector<LocalResourceFile> records(std::string_view workspace) const {
        auto loaded = lib::load_library_records(folder(workspace));
        EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
        return loaded ? *loaded : std::vector<LocalResourceFile>{};
    }
    // id -> favourite flag of every record of the workspace's library.
    std::map<std::string, bool> favorites(std::string_view workspace) const {
        std::map<std::string, bool> flags;
        for (const auto& record : records(workspace)) flags[record.resource_id] = record.favorite;
        return flags;
    }

    std::expected<ManagerStorageInfo, std::string> apply(const DesktopSyncSettings& bundle) {
        return lib::apply_desktop_sync_settings(*runner_.shell(), bundle, [] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
        });
    }
    std::expected<DesktopSyncSettings, std::string> collect(const std::vector<std::string>& kinds) {
        return lib::collect_desktop_sync_settings(*runner_.shell(), kinds);
    }

    test::LibrarySandbox sandbox_;
    test::CommandRunner runner_{[](vantorel::commands::CommandRegistry& registry) { lib::register_store_commands(registry); lib::register_root_commands(registry); }};
    DesktopIconSyncPosition icon_{7, -3};
    std::vector<DesktopIconSyncPosition> applied_icon_;
};

// ---- collecting ---------------------------------------------------------------------------------

TEST_F(DesktopSync, KindsMatchExactly) {
    EXPECT_TRUE(lib::collect_sync_setting_keys({"Workspace", " workspace", "favoriteplugins"}).empty());
    EXPECT_EQ(lib::collect_sync_setting_keys({"desktopIconPosition", "x", "workspace", "workspace"}),
              (std::set{lib::SyncKind::workspace, lib::SyncKind::desktop_icon_position}));
    EXPECT_EQ(runner_.call("collect_desktop_sync_settings", {{"syncTypes", {"Workspace", " workspace"}}}),
              platform::Answer::failure("请至少选择一项同步内容"));
}

TEST_F(DesktopSync, FullCollectGivesEveryMemberInOrder) {
    settings("max");
    test::write_records(folder("blender"), {plugin("b2", "Beta", true), plugin("b1", "Alpha", true),
                                            plugin("b3", "Alpha", true), plugin("b0", "Alpha", false),
                                            plugin("m", "Model", true, "模型", "model"),
                                            plugin("p", "Typed", true, "工具", " PlugIn ")});
    test::write_records(folder("max"), {plugin("z", "Zed", true, "插件", "model")});
    ConfigSandbox::write(names_file(), R"({"names":{"blend:Chair":{"commonName":" 椅子 "}}})");
    const std::string presets = R"({"presets":[{"id":"p_1","addons":["a"]}],"revision":3})";
    ConfigSandbox::write(presets_file(), presets);

    const auto answer = runner_.call("collect_desktop_sync_settings",
                                     {{"syncTypes", {"desktopIconPosition", "blenderAddonPresets", "blenderExportNames",
                                                     "favoritePlugins", "workspace"}}});
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto collected = nlohmann::ordered_json::parse(answer.text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : collected.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"workspace", "favoritePlugins", "blenderExportNames",
                                              "blenderAddonPresets", "desktopIconPosition"}));
    EXPECT_EQ(collected["workspace"], "max");
    std::vector<std::string> order;
    for (const auto& entry : collected["favoritePlugins"])
        order.push_back(entry["workspace"].get<std::string>() + "/" + entry["resourceId"].get<std::string>());
    EXPECT_EQ(order, (std::vector<std::string>{"blender/b1", "blender/b3", "blender/b2", "blender/p", "max/z"}));
    EXPECT_EQ(Json::parse(collected["favoritePlugins"][0].dump()),
              Json::parse(R"({"workspace":"blender","resourceId":"b1","slug":"b1-slug","title":"Alpha",
                              "category":"插件","fileType":"ZIP","addedAt":100})"));
    EXPECT_EQ(Json::parse(collected["blenderExportNames"].dump()), Json::parse(R"({"blend:Chair":"椅子"})"));
    EXPECT_EQ(Json::parse(collected["blenderAddonPresets"].dump()), Json::parse(presets));
    EXPECT_EQ(Json::parse(collected["desktopIconPosition"].dump()), Json::parse(R"({"x":7,"y":-3})"));
}

TEST_F(DesktopSync, EmptyCollectKeepsListAndNamesButLeavesPresetsOut) {
    ConfigSandbox::write(presets_file(), R"({"presets":[]})");
    const auto collected = collect({"favoritePlugins", "blenderExportNames", "blenderAddonPresets"});
    ASSERT_TRUE(collected) << collected.error();
    EXPECT_EQ(vantorel::json::to_compact(*collected), R"({"favoritePlugins":[],"blenderExportNames":{}})");
}

TEST_F(DesktopSync, CollectedExportNamesAreTrimmedCutAndCounted) {
    const std::string long_key = repeat("k", 250);
    const std::string long_name = repeat("名", 100);
    Json names = Json::object();
    names["a-blank"] = {{"commonName", "  "}};
    names["a-not-text"] = {{"commonName", 5}};
    names["a-not-object"] = "name";
    names[long_key + "a"] = {{"commonName", "first"}};
    names[long_key + "b"] = {{"commonName", long_name}, {"other", 1}};
    for (int i = 0; i < 2'000; ++i) names[fmt::format("n{:04}", i)] = {{"commonName", "x"}};
    ConfigSandbox::write(names_file(), Json{{"names", names}}.dump());

    const auto collected = lib::collect_blender_export_names(names_file());
    // The two long keys count first (they sort before "n..."), so the last two "n" members drop.
    EXPECT_EQ(collected.size(), 1u + 1'998u);
    EXPECT_EQ(collected.at(repeat("k", 200)), repeat("名", 80)) << "equal cut keys: the later member wins";
    EXPECT_TRUE(collected.contains("n1997"));
    EXPECT_FALSE(collected.contains("n1998"));
    EXPECT_FALSE(collected.contains("a-blank"));

    const std::pair<const char*, std::optional<std::string>> unreadable[] = {
        {"missing", std::nullopt},
        {"not JSON", "{names"},
        {"names not an object", R"({"names":[]})"},
        {"an array", "[]"},
    };
    for (const auto& [name, text] : unreadable) {
        fs::remove(names_file());
        if (text) ConfigSandbox::write(names_file(), *text);
        EXPECT_TRUE(lib::collect_blender_export_names(names_file()).empty()) << name;
    }
}

TEST_F(DesktopSync, CollectedPresetsNeedASmallObjectWithPresets) {
    const std::string head = R"({"presets":[{"id":"a"}],"pad":")";
    const auto padded = [&](std::size_t total) { return head + repeat("x", total - head.size() - 2) + "\"}"; };
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"missing", std::nullopt},
        {"empty presets", R"({"presets":[]})"},
        {"presets not an array", R"({"presets":{}})"},
        {"not an object", R"([{"presets":[1]}])"},
        {"not JSON", "{presets"},
        {"one byte too large", padded(2'097'153)},
    };
    for (const auto& [name, text] : cases) {
        fs::remove(presets_file());
        if (text) ConfigSandbox::write(presets_file(), *text);
        EXPECT_EQ(lib::collect_blender_addon_presets(folder("blender")), std::nullopt) << name;
    }
    ConfigSandbox::write(presets_file(), padded(2'097'152));
    const auto largest = lib::collect_blender_addon_presets(folder("blender"));
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->at("presets"), Json::parse(R"([{"id":"a"}])"));
}

// ---- applying: guards and the workspace step ----------------------------------------------------

TEST_F(DesktopSync, WorkspaceStepAndGuards) {
    enum class Held { none, migration, library, render_state, render_run };
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> enabled;
        Held held;
        std::string workspace;
        std::optional<std::string> error;
        std::string active_after;
        bool later_steps_ran;
    };
    const std::string busy = "资源正在处理，请完成后再切换工作区或资料目录。";
    const Case cases[] = {
        {"leading space", std::nullopt, Held::none, " max", std::nullopt, "max", true},
        {"letter case", std::nullopt, Held::none, "MAX", "云端工作区设置无效", "blender", false},
        {"not enabled here", std::vector<std::string>{"blender"}, Held::none, "max", std::nullopt, "blender", true},
        {"migration", std::nullopt, Held::migration, "max", "资料目录正在迁移，请完成后重试。", "blender", false},
        {"library work", std::nullopt, Held::library, "max", busy, "blender", false},
        {"render state held", std::nullopt, Held::render_state, "max", "渲染队列状态不可用", "blender", false},
        {"render state held, same workspace", std::nullopt, Held::render_state, "blender", std::nullopt, "blender",
         true},
        {"render run", std::nullopt, Held::render_run, "max", "预览渲染正在进行，请等待队列结束后再同步工作区。",
         "blender", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings("blender", c.enabled);
        fs::remove(names_file());
        DesktopSyncSettings bundle;
        bundle.workspace = c.workspace;
        bundle.blender_export_names = IdNames{};
        std::expected<ManagerStorageInfo, std::string> outcome;
        {
            std::optional<lib::LibraryMigrationLock::ExclusiveHold> migration;
            std::optional<HeldElsewhere<GuardedLock>> library;
            std::optional<HeldElsewhere<Guarded<std::optional<preview::ActiveRenderRun>>>> render;
            if (c.held == Held::migration) migration.emplace(*lib::library_migration_lock().try_lock());
            if (c.held == Held::library) library.emplace(lib::resource_library_lock());
            if (c.held == Held::render_state) render.emplace(preview::active_render_workspace());
            if (c.held == Held::render_run)
                **preview::active_render_workspace().lock() = preview::ActiveRenderRun{folder("blender"), "blender"};
            outcome = apply(bundle);
        }
        **preview::active_render_workspace().lock() = std::nullopt;
        if (c.error) {
            EXPECT_EQ(outcome, (std::expected<ManagerStorageInfo, std::string>(std::unexpected(*c.error))));
        } else {
            ASSERT_TRUE(outcome) << outcome.error();
            EXPECT_EQ(outcome->workspace, c.active_after);
        }
        EXPECT_EQ(base::load_manager_settings().active_workspace, c.active_after);
        EXPECT_EQ(fs::exists(names_file()), c.later_steps_ran);
    }
}

// ---- favourites -----------------------------------------------------------------------------------

TEST_F(DesktopSync, FavouritesAreCheckedWholeBeforeAnythingIsWritten) {
    settings("blender");
    test::write_records(folder("blender"), {plugin("b1", "B", true)});
    const std::string chinese_180 = repeat("插", 180);
    struct Case {
        const char* name;
        std::vector<FavoritePluginSyncRef> favorites;
        std::string error;
    };
    const Case cases[] = {
        {"too many", std::vector<FavoritePluginSyncRef>(2'001, favorite("blender", "x")), "云端常用插件不能超过 2000 个"},
        {"workspace letter case", {favorite("blender", "ok"), favorite(" Max", "x")}, "云端常用插件的 DCC 类型无效"},
        {"blank id", {favorite("blender", "ok"), favorite("max", "  ")}, "云端常用插件资源标识无效"},
        {"181 characters", {favorite("max", chinese_180 + "件")}, "云端常用插件资源标识无效"},
    };
    for (const auto& c : cases) {
        DesktopSyncSettings bundle;
        bundle.workspace = "max";
        bundle.favorite_plugins = c.favorites;
        EXPECT_EQ(error_of(apply(bundle)), c.error) << c.name;
        EXPECT_EQ(favorites("blender"), (std::map<std::string, bool>{{"b1", true}})) << c.name;
        EXPECT_EQ(base::load_manager_settings().active_workspace, "max") << c.name << ": the workspace step stays";
        settings("blender");
    }
    // 180 Chinese characters are within the limit.
    DesktopSyncSettings fits;
    fits.favorite_plugins = {favorite("max", " " + chinese_180 + " ")};
    ASSERT_TRUE(apply(fits)) << "180 characters";
}

TEST_F(DesktopSync, FavouritesMarkExactlyTheBundlesPlugins) {
    settings("blender");
    test::write_records(folder("blender"), {plugin("b1", "B1", true), plugin("b2", "B2", false),
                                            plugin("model", "M", true, "模型", "model")});
    test::write_records(folder("max"), {plugin("m1", "M1", false), plugin("legacy-plugin:held", "H", false)});

    DesktopSyncSettings bundle;
    auto later = favorite("max", "legacy-plugin:new ");
    later.title = "Later";
    bundle.favorite_plugins = {favorite(" blender ", " b2 "), favorite("max", "legacy-plugin:new"),
                               later,  // the same trimmed id: the later entry is used
                               favorite("max", "legacy-plugin:held"), favorite("max", "unknown"),
                               favorite("blender", "legacy-plugin:other-library")};
    ASSERT_TRUE(apply(bundle));
    EXPECT_EQ(favorites("blender"), (std::map<std::string, bool>{
                                        {"b1", false}, {"b2", true}, {"model", true}, {"legacy-plugin:other-library", true}}));
    EXPECT_EQ(favorites("max"), (std::map<std::string, bool>{
                                    {"m1", false}, {"legacy-plugin:held", true}, {"legacy-plugin:new", true}}));
    for (const auto& record : records("max")) {
        if (record.resource_id != "legacy-plugin:new") continue;
        EXPECT_EQ(record.title, "Later");
        EXPECT_EQ(record.category, "插件");
        EXPECT_EQ(record.asset_type, "plugin");
        EXPECT_EQ(record.downloaded_at, 1234u);
    }

    // Absent: nothing changes. Applying the same bundle again adds no second placeholder.
    ASSERT_TRUE(apply(DesktopSyncSettings{}));
    ASSERT_TRUE(apply(bundle));
    EXPECT_EQ(records("max").size(), 3u);

    // Empty: every plug-in of both libraries loses its flag; other records keep theirs.
    DesktopSyncSettings empty;
    empty.favorite_plugins = std::vector<FavoritePluginSyncRef>{};
    ASSERT_TRUE(apply(empty));
    EXPECT_EQ(favorites("blender"), (std::map<std::string, bool>{
                                        {"b1", false}, {"b2", false}, {"model", true}, {"legacy-plugin:other-library", false}}));
    EXPECT_EQ(favorites("max"), (std::map<std::string, bool>{
                                    {"m1", false}, {"legacy-plugin:held", false}, {"legacy-plugin:new", false}}));
}

TEST_F(DesktopSync, FavouritesKeepTheFirstLibraryWhenTheSecondFails) {
    settings("blender");
    test::write_records(folder("blender"), {plugin("b1", "B1", false)});
    DesktopSyncSettings bundle;
    bundle.favorite_plugins = {favorite("blender", "b1")};

    // The max library cannot be opened: its message, the blender library written.
    const fs::path max_db = folder("max") / "records" / "library.db";
    fs::remove_all(max_db.parent_path());
    fs::create_directories(max_db);
    const auto failed = apply(bundle);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), lib::load_library_records(folder("max")).error());
    EXPECT_EQ(favorites("blender"), (std::map<std::string, bool>{{"b1", true}}));
    fs::remove_all(max_db);

}

// ---- export names ---------------------------------------------------------------------------------

TEST_F(DesktopSync, ExportNamesRefusalsLeaveTheFile) {
    const std::string before = R"({"names":{"a":{"commonName":"A"}}})";
    IdNames too_many;
    for (int i = 0; i < 2'001; ++i) too_many[fmt::format("n{}", i)] = "x";
    const std::pair<IdNames, std::string> cases[] = {
        {too_many, "Blender 常用导出名称不能超过 2000 个"},
        {IdNames{{"b", "B"}, {repeat("键", 201), "x"}}, "Blender 常用导出名称包含过长内容"},
        {IdNames{{"b", repeat("名", 81)}}, "Blender 常用导出名称包含过长内容"},
    };
    for (const auto& [names, error] : cases) {
        ConfigSandbox::write(names_file(), before);
        DesktopSyncSettings bundle;
        bundle.blender_export_names = names;
        EXPECT_EQ(error_of(apply(bundle)), error);
        EXPECT_EQ(ScratchDir::read(names_file()), before);
    }
}

TEST_F(DesktopSync, ExportNamesFileMatchesTheGoldenFile) {
    ConfigSandbox::write(names_file(), R"({"names":{"blend:Chair":{"commonName":"old","note":"kept","updatedAt":1},
                                                  "gone":{"commonName":"dropped"}},"extra":true})");
    DesktopSyncSettings bundle;
    bundle.blender_export_names = IdNames{{" blend:Chair ", " 椅子 "}, {"a:b:c", "Split"},    {"plain", "Plain"},
                                       {"skipped", "  "},         {"键:名", "长"}, {"  ", "no key"}};
    ASSERT_TRUE(apply(bundle));
    const std::string golden = ScratchDir::read(fs::path(VANTOREL_TEST_FIXTURES) / "library" / "blender-export-names.json");
    EXPECT_EQ(ScratchDir::read(names_file()), golden);
    EXPECT_EQ(ScratchDir::names_in(names_file().parent_path()).count("blender-export-names.json"), 1u);
    for (const auto& name : ScratchDir::names_in(names_file().parent_path()))
        EXPECT_FALSE(name.starts_with("blender-export-names.json.")) << name << ": no temporary file remains";

    // An empty bundle member writes an empty `names`.
    bundle.blender_export_names = IdNames{};
    ASSERT_TRUE(apply(bundle));
    EXPECT_EQ(Json::parse(ScratchDir::read(names_file())),
              Json::parse(R"({"names":{},"updatedAt":1700000000,"version":1})"));
}

// ---- presets --------------------------------------------------------------------------------------

TEST_F(DesktopSync, PresetsAreCheckedThenReplacedWhole) {
    const std::string before = R"({"presets":[{"id":"old"}],"revision":9})";
    Json too_many = {{"presets", Json::array()}};
    for (int i = 0; i < 25; ++i) too_many["presets"].push_back({{"id", i}});
    const std::string head_and_tail = vantorel::json::to_pretty(Json{{"pad", ""}, {"presets", Json::array()}});
    const auto padded = [&](std::size_t total) {
        return Json{{"pad", repeat("x", total - head_and_tail.size())}, {"presets", Json::array()}};
    };
    ASSERT_EQ(vantorel::json::to_pretty(padded(2'097'153)).size(), 2'097'153u);
    const std::pair<Json, std::string> cases[] = {
        {Json::array(), "云端插件预设格式无效"},
        {Json{{"presets", Json::object()}}, "云端插件预设格式无效"},
        {Json{{"other", 1}}, "云端插件预设格式无效"},
        {too_many, "云端插件预设数量过多"},
        {padded(2'097'153), "云端插件预设内容过大"},
    };
    for (const auto& [value, error] : cases) {
        ConfigSandbox::write(presets_file(), before);
        DesktopSyncSettings bundle;
        bundle.blender_addon_presets = value;
        EXPECT_EQ(error_of(apply(bundle)), error) << value.dump().substr(0, 60);
        EXPECT_EQ(ScratchDir::read(presets_file()), before);
    }

    DesktopSyncSettings bundle;
    bundle.blender_addon_presets = padded(2'097'152);
    ASSERT_TRUE(apply(bundle));
    EXPECT_EQ(ScratchDir::read(presets_file()), vantorel::json::to_pretty(*bundle.blender_addon_presets));
    bundle.blender_addon_presets = Json::parse(R"({"presets":[{"id":"p"}],"b":1,"a":2})");
    ASSERT_TRUE(apply(bundle));
    EXPECT_EQ(ScratchDir::read(presets_file()),
              "{\n  \"a\": 2,\n  \"b\": 1,\n  \"presets\": [\n    {\n      \"id\": \"p\"\n    }\n  ]\n}");
    // No temporary sibling is left (the folder also holds the workspace's category store).
    for (const auto& name : ScratchDir::names_in(presets_file().parent_path()))
        EXPECT_TRUE(name == "blender-addon-presets.json" || name == "resource-categories.json") << name;
}

TEST_F(DesktopSync, PresetsApplyRacingAPresetActionLeavesOneWholeDocument) {
    const Json synced = Json::parse(R"({"presets":[{"id":"synced","addons":["a"]}],"version":2})");
    for (int round = 0; round < 20; ++round) {
        fs::remove(presets_file());
        std::expected<dcc::PresetDocument, std::string> acted = std::unexpected("not run");
        std::thread action([&] {
            acted = dcc::mutate_blender_addon_presets(folder("blender"), "create", Json{{"name", "Mine"}},
                                                      dcc::system_preset_clock());
        });
        EXPECT_TRUE(lib::apply_blender_addon_presets(folder("blender"), synced));
        action.join();
        ASSERT_TRUE(acted) << acted.error();
        const Json stored = Json::parse(ScratchDir::read(presets_file()));
        EXPECT_TRUE(stored == synced || stored == Json::parse(acted->dump())) << stored.dump();
    }
}

// ---- the icon step and the answer -----------------------------------------------------------------

TEST_F(DesktopSync, IconPositionIsClampedBeforeTheWindowSeesIt) {
    DesktopSyncSettings bundle;
    bundle.desktop_icon_position = DesktopIconSyncPosition{5'000'000, -5'000'000};
    ASSERT_TRUE(apply(bundle));
    bundle.desktop_icon_position = DesktopIconSyncPosition{-12, 999'999};
    ASSERT_TRUE(apply(bundle));
    EXPECT_EQ(applied_icon_, (std::vector<DesktopIconSyncPosition>{{1'000'000, -1'000'000}, {-12, 999'999}}));
}

TEST_F(DesktopSync, ApplyAnswersTheStorageInformationThroughTheRunner) {
    settings("blender");
    const auto answer = runner_.call(
        "apply_desktop_sync_settings",
        {{"settings", {{"workspace", "max"}, {"blenderExportNames", {{"blend:A", "A"}}}, {"desktopIconPosition", {{"x", 1}, {"y", 2}}}}}});
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto info = Json::parse(answer.text);
    EXPECT_EQ(info.at("workspace"), "max");
    EXPECT_EQ(info.at("rootDirectory"), root().string());
    EXPECT_EQ(Json::parse(ScratchDir::read(names_file())).at("names").at("blend:A").at("commonName"), "A");
    EXPECT_EQ(applied_icon_, (std::vector<DesktopIconSyncPosition>{{1, 2}}));

    const auto refused = runner_.call("apply_desktop_sync_settings", {{"settings", {{"workspace", "MAX"}}}});
    EXPECT_EQ(refused, platform::Answer::failure("云端工作区设置无效"));
}

}  // namespace
