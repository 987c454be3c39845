/*
 * Exercises the favourite flag of plugin resources, the list of favourites and the removal of
 * legacy plugin packages. Resource rows can live in the workspace library or in the shared one, so
 * tests seed either or both, act through a function or a command, and read each library back.
 * Legacy calls derive a row id of the form legacy-plugin:id:version, with "default" when no
 * version is given; creation, update and removal all meet at that id. Removal deletes folders
 * before it touches records and rows. The library lock and the path remover are process-wide, so
 * tests isolate the one and reset the other.
 */
#include "extensions/plugins/plugin_favorites.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dcc/blender_user_folders.hpp"
#include "extensions/plugins/register_commands.hpp"
#include "extensions/records/installed_plugin_records.hpp"
#include "library/root/register_commands.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/register_commands.hpp"
#include "library/store/resource_rows.hpp"
#include "records/json_codec.hpp"
#include "support/command_runner.hpp"
#include "support/library_records_fixture.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = vantorel::library;
namespace ext = vantorel::extensions;
namespace test = vantorel::test;
using nlohmann::json;
using vantorel::InstalledPlugin;
using vantorel::LocalResourceFile;
using vantorel::platform::Answer;

// Category and asset type together mark the row as a plugin; tests that need another kind of
// resource overwrite both.
LocalResourceFile plugin_record(const std::string& id, const std::string& title, bool favorite) {
    LocalResourceFile record;
    record.resource_id = id;
    record.title = title;
    record.category = "插件";
    record.asset_type = "plugin";
    record.favorite = favorite;
    record.import_mode = "managed";
    record.import_status = "ready";
    return record;
}

// Plugin id, version id and folder are what the legacy calls look up, so each test chooses them.
InstalledPlugin installed(const std::string& id, const std::string& version_id, const fs::path& folder,
                          const std::string& blender_version = "4.2") {
    InstalledPlugin plugin;
    plugin.plugin_id = id;
    plugin.version_id = version_id;
    plugin.install_directory = folder.string();
    plugin.blender_version = blender_version;
    plugin.checksum = "c";
    plugin.source = "manager";
    return plugin;
}

// The count is in units, not bytes: 160 times "插" is 160 characters but 480 bytes in UTF-8, which
// is what lets the limit tests tell the two apart.
std::string repeated(const std::string& unit, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += unit;
    return text;
}

// Sets up both a workspace library and a shared library, so one id can be stored in either or in
// both.
class PluginFavorites : public ::testing::Test {
protected:
    PluginFavorites() {
        sandbox_.mark_layout_prepared();
        workspace_ = sandbox_.make_workspace("blender");
        shared_ = sandbox_.make_shared();
    }

    Answer call(const std::string& command, const json& args) const { return runner_.call(command, args); }

    // The user add-ons folder of Blender 4.2 in the sandbox's configuration folder.
    static fs::path dcc_addons() { return vantorel::dcc::blender_user_config_dir() / "4.2/scripts/addons"; }

    // The caller names the library, so the workspace copy and the shared copy of one id can be
    // checked separately. An unsuccessful read becomes nullopt, which the tests treat as "no such
    // row".
    std::optional<LocalResourceFile> stored(const fs::path& library, const std::string& id) const {
        auto record = lib::read_resource_record(library, id);
        if (!record) return std::nullopt;
        return *record;
    }

    // ASSERT_TRUE needs a function returning void. On failure it leaves this helper only; the
    // calling test goes on, with the failure recorded.
    void save_installed(const std::vector<InstalledPlugin>& plugins) const {
        ASSERT_TRUE(ext::save_installed_plugins(workspace_, plugins));
    }

    // Gives "plugin/version" texts in saved order, enough to see which records survived a removal.
    std::vector<std::string> installed_ids() const {
        std::vector<std::string> ids;
        for (const auto& plugin : ext::load_installed_plugins(workspace_))
            ids.push_back(plugin.plugin_id + "/" + plugin.version_id);
        return ids;
    }

    test::LibrarySandbox sandbox_;
    fs::path workspace_;
    fs::path shared_;
    test::CommandRunner runner_{[](vantorel::commands::CommandRegistry& registry) { lib::register_store_commands(registry); lib::register_root_commands(registry); vantorel::extensions::register_plugin_commands(registry); }};
};

TEST_F(PluginFavorites, SetsTheFlagWhereTheRecordLives) {
    test::store_records(workspace_, {plugin_record("w", "W", false), plugin_record("both", "B", false)});
    test::store_records(shared_, {plugin_record("s", "S", false), plugin_record("both", "B", false)});
    auto material = plugin_record("m", "M", false);
    material.category = "材质";
    material.asset_type = "material";
    // A second call adds to the same library; the rows stored above stay and are used below.
    test::store_records(workspace_, {material});

    // Each refusal has its own message: a blank id, a row that exists but is a material, and an id
    // found in neither library.
    EXPECT_EQ(call("set_plugin_resource_favorite", {{"resourceId", " "}, {"favorite", true}}),
              Answer::failure("请选择一个插件资源"));
    EXPECT_EQ(call("set_plugin_resource_favorite", {{"resourceId", "m"}, {"favorite", true}}),
              Answer::failure("只有插件资源可以加入常用插件"));
    EXPECT_EQ(call("set_plugin_resource_favorite", {{"resourceId", "nothing"}, {"favorite", true}}),
              Answer::failure("资源不存在或已被移动"));

    // The id is trimmed before the lookup, and the answer carries the trimmed form.
    const auto answer = call("set_plugin_resource_favorite", {{"resourceId", " w "}, {"favorite", true}});
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(json::parse(answer.text)["resourceId"], "w");
    EXPECT_TRUE(stored(workspace_, "w")->favorite);

    // The row exists only in the shared library, so it is changed there and no workspace copy
    // appears. The legacy call behaves differently and makes a copy.
    ASSERT_TRUE(vantorel::extensions::set_plugin_resource_favorite("s", true));
    EXPECT_TRUE(stored(shared_, "s")->favorite);
    EXPECT_FALSE(stored(workspace_, "s"));

    // When both libraries hold the id, the workspace row is the one changed and the shared one
    // keeps its flag.
    ASSERT_TRUE(vantorel::extensions::set_plugin_resource_favorite("both", true));
    EXPECT_TRUE(stored(workspace_, "both")->favorite);
    EXPECT_FALSE(stored(shared_, "both")->favorite);
}

// With the library lock poisoned: both favourite changes of existing records refuse, while
// creating a legacy record (which takes no lock) still works.
bool poisoned_lock_refuses() {
    using Answer = std::expected<LocalResourceFile, std::string>;
    // The exact result expected from a call that finds the lock poisoned; it is compared as a
    // whole, so another error text would not match.
    const Answer busy = std::unexpected(std::string("本地资源缓存正在更新"));
    lib::resource_library_lock().poison_for_test();
    const bool plain = vantorel::extensions::set_plugin_resource_favorite("w", true) == busy;
    vantorel::extensions::LegacyPluginFavorite request;
    request.plugin_id = "p";
    request.favorite = true;
    const bool created = vantorel::extensions::set_legacy_plugin_favorite(request).has_value();
    // The same request as before, but the row now exists after the call above, so this one takes
    // the update path, which needs the lock.
    const bool legacy = vantorel::extensions::set_legacy_plugin_favorite(request) == busy;
    // The three results fold into one bool because the caller turns it into the exit code of a
    // child process: 0 if all hold, 1 otherwise. The _Exit used there skips static destructors and
    // atexit handlers.
    return plain && created && legacy;
}

TEST_F(PluginFavorites, APoisonedLibraryLockRefuses) {
    // The row has to exist beforehand, so that the refusal comes from the lock and not from a
    // missing resource.
    test::store_records(workspace_, {plugin_record("w", "W", true)});
    // The lock stays poisoned for the rest of a process, so this runs in a child process.
    EXPECT_EXIT(std::_Exit(poisoned_lock_refuses() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(PluginFavorites, ListsFavouritePluginsByTitleThenId) {
    EXPECT_EQ(call("list_favorite_plugins", json::object()), Answer::success("[]"));
    // A favourite that is no plugin. Its title "0" would sort to the front, so it would show at
    // once if the kind were not checked; the row "off" does the same for the flag.
    auto material = plugin_record("m", "0", true);
    material.category = "材质";
    material.asset_type = "material";
    test::store_records(workspace_, {plugin_record("id2", "B", true), plugin_record("id9", "A", true),
                                     plugin_record("off", "0", false), material});
    test::store_records(shared_, {plugin_record("id1", "A", true), plugin_record("id0", "a", true)});

    std::vector<std::string> ids;
    for (const auto& record : vantorel::extensions::list_favorite_plugins()) ids.push_back(record.resource_id);
    // Rows of both libraries are merged before sorting. Titles compare by bytes, so "A" and "B"
    // come before "a"; equal titles are ordered by id, which puts the shared id1 before the
    // workspace's id9.
    EXPECT_EQ(ids, (std::vector<std::string>{"id1", "id9", "id2", "id0"}));
}

TEST_F(PluginFavorites, LegacyFavouriteRefusals) {
    // Exactly at the limit of 160 characters, though 480 bytes long. One more character is refused
    // below, while surrounding spaces are trimmed first and do not count.
    const std::string ok_id = repeated("插", 160);
    EXPECT_EQ(call("set_legacy_plugin_favorite", {{"pluginId", ok_id + "插"}, {"slug", ""}, {"title", ""},
                                                  {"category", ""}, {"fileType", ""}, {"favorite", true}}),
              Answer::failure("插件标识无效。"));
    EXPECT_EQ(call("set_legacy_plugin_favorite", {{"pluginId", "  "}, {"slug", ""}, {"title", ""},
                                                  {"category", ""}, {"fileType", ""}, {"favorite", true}}),
              Answer::failure("插件标识无效。"));
    // A null versionId is treated like an absent one, so the row id ends in "default".
    const auto accepted = call("set_legacy_plugin_favorite", {{"pluginId", " " + ok_id + " "}, {"versionId", nullptr},
                                                              {"slug", ""}, {"title", ""}, {"category", ""},
                                                              {"fileType", ""}, {"favorite", true}});
    ASSERT_TRUE(accepted.ok) << accepted.text;
    EXPECT_EQ(json::parse(accepted.text)["resourceId"], "legacy-plugin:" + ok_id + ":default");

    // The refusal depends on the active workspace, not on the request, which is well formed here.
    sandbox_.set_active_workspace("max");
    EXPECT_EQ(call("set_legacy_plugin_favorite", {{"pluginId", "p"}, {"slug", ""}, {"title", ""}, {"category", ""},
                                                  {"fileType", ""}, {"favorite", true}}),
              Answer::failure("当前 DCC 的插件收藏正在适配中。"));
}

TEST_F(PluginFavorites, ALegacyFavouriteIsCreatedFromTheInstalledRecord) {
    const fs::path folder = dcc_addons() / "legacy_addon";
    // Both records share the plugin id and differ in version, so a lookup by plugin id alone could
    // pick /x. The folder is only named, never created: paths are copied from the record.
    save_installed({installed("p", "other", "/x"), installed("p", "v1", folder, "4.2")});
    const auto answer = call("set_legacy_plugin_favorite", {{"pluginId", " p "}, {"versionId", " v1 "},
                                                            {"slug", " s "}, {"title", ""}, {"category", " 工具 "},
                                                            {"fileType", ""}, {"favorite", false}});
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto record = stored(workspace_, "legacy-plugin:p:v1");
    ASSERT_TRUE(record);
    // The answer must equal the stored row in every field, so a caller can use it without reading
    // the row again.
    EXPECT_EQ(vantorel::json::to_value(*record), json::parse(answer.text));
    // A request with favorite set to false still creates the row.
    EXPECT_FALSE(record->favorite);
    EXPECT_EQ(record->slug, "s");
    // An empty title falls back to the plugin id.
    EXPECT_EQ(record->title, "p");
    // The category is fixed to 插件, and the category of the request, trimmed, becomes the
    // subcategory. An empty file type also becomes 插件.
    EXPECT_EQ(record->category, "插件");
    EXPECT_EQ(record->subcategory, "工具");
    EXPECT_EQ(record->file_type, "插件");
    EXPECT_EQ(record->file_path, folder.string());
    EXPECT_EQ(record->asset_directory, folder.string());
    EXPECT_EQ(record->blender_version, "4.2");
    EXPECT_EQ(record->asset_type, "plugin");
    EXPECT_EQ(record->import_mode, "managed");
    EXPECT_EQ(record->import_status, "ready");
    EXPECT_GT(record->created_at, 0U);
    // Both times must be equal, so a new row gets one moment for creation and download.
    EXPECT_EQ(record->created_at, record->downloaded_at);

    // Without a version id the record with an empty one matches; none here, so no paths.
    vantorel::extensions::LegacyPluginFavorite request;
    request.plugin_id = "p";
    request.title = " 标题 ";
    request.favorite = true;
    auto plain = vantorel::extensions::set_legacy_plugin_favorite(request);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->resource_id, "legacy-plugin:p:default");
    EXPECT_EQ(plain->title, "标题");
    // An installed record with another version id lends nothing to this row, even though its
    // plugin id matches.
    EXPECT_EQ(plain->file_path, "");
    EXPECT_TRUE(plain->favorite);
}

TEST_F(PluginFavorites, TextsAreCutInCharacters) {
    vantorel::extensions::LegacyPluginFavorite request;
    request.plugin_id = "p";
    // Over-long texts are shortened, whereas an over-long plugin id is refused. Limits count
    // characters: these 130 become 120, which is 360 bytes. A cut of the title at 200 bytes would
    // end inside a character, since each takes three.
    request.version_id = repeated("版", 130);
    request.slug = repeated("s", 250);
    request.title = repeated("题", 250);
    request.category = repeated("类", 100);
    request.file_type = repeated("型", 100);
    auto record = vantorel::extensions::set_legacy_plugin_favorite(request);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->resource_id, "legacy-plugin:p:" + repeated("版", 120));
    EXPECT_EQ(record->slug, repeated("s", 200));
    EXPECT_EQ(record->title, repeated("题", 200));
    EXPECT_EQ(record->subcategory, repeated("类", 80));
    EXPECT_EQ(record->file_type, repeated("型", 80));
}

TEST_F(PluginFavorites, AnExistingLegacyRecordIsUpdatedAndASharedOneGetsAWorkspaceCopy) {
    // The stored title is empty, so the title of the request is expected to fill it while the flag
    // is switched on.
    test::store_records(workspace_, {plugin_record("legacy-plugin:p:default", "", false)});
    vantorel::extensions::LegacyPluginFavorite request;
    request.plugin_id = "p";
    request.title = "Filled";
    request.favorite = true;
    auto updated = vantorel::extensions::set_legacy_plugin_favorite(request);
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_TRUE(stored(workspace_, "legacy-plugin:p:default")->favorite);
    EXPECT_EQ(stored(workspace_, "legacy-plugin:p:default")->title, "Filled");

    // The row exists only in the shared library. The legacy call writes a workspace copy with the
    // flag set and leaves the shared row as it was. The request keeps its title and flag from
    // above.
    test::store_records(shared_, {plugin_record("legacy-plugin:q:default", "Shared", false)});
    request.plugin_id = "q";
    auto created = vantorel::extensions::set_legacy_plugin_favorite(request);
    ASSERT_TRUE(created) << created.error();
    ASSERT_TRUE(stored(workspace_, "legacy-plugin:q:default"));
    EXPECT_TRUE(stored(workspace_, "legacy-plugin:q:default")->favorite);
    EXPECT_FALSE(stored(shared_, "legacy-plugin:q:default")->favorite);
}

// Adds the reset of the path remover, which would otherwise stay replaced for later tests. A
// destructor does this even when an assertion ends the test early.
class LegacyRemoval : public PluginFavorites {
protected:
    ~LegacyRemoval() override { ext::set_plugin_path_remover(std::nullopt); }
};

TEST_F(LegacyRemoval, RemovesTheFoldersRecordsAndRows) {
    const auto inside = dcc_addons() / "legacy_addon";
    test::ScratchDir::write_at(inside / "__init__.py", "bl_info = {}");
    test::ScratchDir outside_dir;
    const auto outside = outside_dir.write("kept/__init__.py", "").parent_path();
    // Three records match p and v1: one in Blender's add-on folder, one outside it and one whose
    // folder is missing. The v2 record names the same folder as the first, but it stays because
    // removal goes by id and version.
    save_installed({installed("p", "v1", inside), installed("p", "v2", inside), installed("p", "v1", outside),
                    installed("p", "v1", dcc_addons() / "gone")});
    // The same row id is stored in both libraries and must vanish from both, while the unrelated
    // row "other" stays.
    test::store_records(workspace_, {plugin_record("legacy-plugin:p:v1", "W", true)});
    test::store_records(shared_, {plugin_record("legacy-plugin:p:v1", "S", true), plugin_record("other", "O", true)});

    // The padded plugin id is trimmed first. A command without a result answers with the JSON text
    // null.
    EXPECT_EQ(call("remove_legacy_plugin_package_and_record", {{"pluginId", " p "}, {"versionId", "v1"}}),
              Answer::success("null"));
    EXPECT_FALSE(fs::exists(inside));
    EXPECT_TRUE(fs::exists(outside / "__init__.py"));  // outside Blender's add-on folders: only the record goes
    EXPECT_EQ(installed_ids(), (std::vector<std::string>{"p/v2"}));
    EXPECT_FALSE(stored(workspace_, "legacy-plugin:p:v1"));
    EXPECT_FALSE(stored(shared_, "legacy-plugin:p:v1"));
    EXPECT_TRUE(stored(shared_, "other"));

    // Records naming no existing folder, and no version id: success.
    save_installed({installed("q", "", dcc_addons() / "missing")});
    // The absent versionId matches the record's empty version id, and the missing folder does not
    // count as a failure.
    EXPECT_EQ(call("remove_legacy_plugin_package_and_record", {{"pluginId", "q"}}), Answer::success("null"));
    EXPECT_TRUE(installed_ids().empty());
}

TEST_F(LegacyRemoval, AFolderThatCannotBeRemovedChangesNothingElse) {
    const auto inside = dcc_addons() / "busy";
    test::ScratchDir::write_at(inside / "__init__.py", "");
    save_installed({installed("p", "v1", inside)});
    test::store_records(workspace_, {plugin_record("legacy-plugin:p:v1", "W", true)});
    // Kept as raw bytes, so even a rewrite of the list with the same records in another form would
    // be noticed.
    const auto list_before = test::ScratchDir::read(ext::installed_plugins_path(workspace_));
    // Replaces the actual deletion with one that fails, as a system would for files in use,
    // without needing a busy folder.
    ext::set_plugin_path_remover([](const fs::path&) -> std::expected<void, std::string> {
        return std::unexpected("Device or resource busy");
    });
    // The reason given by the remover is passed on inside full-width brackets, after the advice to
    // close Blender.
    EXPECT_EQ(call("remove_legacy_plugin_package_and_record", {{"pluginId", "p"}, {"versionId", "v1"}}),
              Answer::failure("Blender 正在使用该插件，请先关闭 Blender 后重试。（Device or resource busy）"));
    // The folder goes first, and records and rows only after it. A failed deletion therefore
    // leaves both as they were, and the same call can be repeated later.
    EXPECT_EQ(test::ScratchDir::read(ext::installed_plugins_path(workspace_)), list_before);
    EXPECT_TRUE(stored(workspace_, "legacy-plugin:p:v1"));
}

TEST_F(LegacyRemoval, RefusalsComeFirst) {
    // One character above the limit of 160. No record or row exists here, so the refusal can only
    // come from the request itself.
    EXPECT_EQ(call("remove_legacy_plugin_package_and_record", {{"pluginId", repeated("x", 161)}}),
              Answer::failure("插件标识无效。"));
    sandbox_.set_active_workspace("max");
    EXPECT_EQ(call("remove_legacy_plugin_package_and_record", {{"pluginId", "p"}}),
              Answer::failure("当前 DCC 的插件移除正在适配中。"));
}

}  // namespace
