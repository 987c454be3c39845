/*
 * Runs the commands that list, delete, unlink and refresh externally linked resources against a
 * sandboxed library on disk. A typical case writes source files beside the library root, stores
 * records whose import mode is link, runs one command, then compares the remaining records with
 * the files still on disk. Deleting removes the source file itself, while unlinking drops the
 * record and its previews and leaves the source alone. Plugins come from a separate installed
 * list, which takes part in the Blender workspace but not in Max. The hook that replaces path
 * removal outlives a single test, so the fixture clears it.
 */
#include "library/store/linked_resource_commands.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "extensions/records/installed_plugin_records.hpp"
#include "library/store/library_access.hpp"
#include "library/store/library_database.hpp"
#include "library/store/register_commands.hpp"
#include "library/store/resource_delete.hpp"
#include "library/store/resource_rows.hpp"
#include "library/tag_library_fixture.hpp"
#include "preview/files/preview_paths.hpp"
#include "support/command_runner.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = vantorel::library;
namespace preview = vantorel::preview;
namespace test = vantorel::test;
using vantorel::InstalledPlugin;
using vantorel::LocalResourceFile;
using vantorel::LocalResourceUnlinkResult;
using test::refusal;
using test::ScratchDir;

// Keeps the order of the records, so comparing the result with a vector checks the sequence as
// well as the membership.
std::vector<std::string> linked_command_ids(const std::vector<LocalResourceFile>& records) {
    std::vector<std::string> ids;
    for (const auto& record : records) ids.push_back(record.resource_id);
    return ids;
}

// removedCount, failedCount and the errors joined by "|".
std::string summary(const LocalResourceUnlinkResult& result) {
    // Two removals without a failure give "2,0,"; the trailing comma stays because the error part
    // is empty.
    std::string text = std::to_string(result.removed_count) + "," + std::to_string(result.failed_count) + ",";
    for (const auto& error : result.errors) text += error + "|";
    return text;
}

// Fixture with helpers for linked sources, local plugins and preview pairs. Sources sit outside
// the library root, so a test can tell a dropped record from a deleted file.
class LinkedCommands : public test::TagLibrary {
protected:
    // The removal hook is not owned by the fixture. Clearing it in the destructor also covers a
    // test body that an ASSERT leaves early, which would otherwise pass the failing hook on to the
    // next test.
    ~LinkedCommands() override { lib::set_remove_path_for_test({}); }

    fs::path outside() const { return sandbox_.library_root().parent_path() / "outside"; }

    // Writes a real source file, so the record points at something that exists until a test
    // removes it. Title and id are the same text.
    LocalResourceFile linked_file(const std::string& id, const std::string& name, const std::string& category = "模型",
                                  const std::string& kind = "model") const {
        auto record = test::make_record(id, category, kind);
        record.title = id;
        record.file_path = ScratchDir::write_at(outside() / name, "data " + name).string();
        record.origin_path = record.file_path;
        // The blanks are deliberate: these records must still count as linked, so the import mode
        // has to be compared without its surrounding blanks.
        record.import_mode = " link ";
        return record;
    }

    LocalResourceFile hdr(const std::string& id, const std::string& name) const {
        return linked_file(id, name, "HDR", "hdr");
    }

    // Sets no version id, so the listing shows the plugin as "legacy-plugin:<id>:default". The
    // folder is created because the tests check that it survives an unlink.
    InstalledPlugin local_plugin(const std::string& id, const fs::path& folder) const {
        fs::create_directories(folder);
        InstalledPlugin plugin;
        plugin.plugin_id = id;
        plugin.name = id;
        plugin.version = "文件夹";
        plugin.install_directory = folder.string();
        plugin.local_only = true;
        return plugin;
    }

    static std::pair<fs::path, fs::path> write_pair(const preview::PreviewPathPair& pair) {
        return {ScratchDir::write_at(pair.thumbnail, "t"), ScratchDir::write_at(pair.preview, "p")};
    }

    // Not the opposite of gone_pair: a pair with one file left satisfies neither, so a
    // half-finished removal fails whichever check is used.
    static bool exists_pair(const preview::PreviewPathPair& pair) {
        return fs::exists(pair.thumbnail) && fs::exists(pair.preview);
    }

    static bool gone_pair(const preview::PreviewPathPair& pair) {
        return !fs::exists(pair.thumbnail) && !fs::exists(pair.preview);
    }

    // Makes the next load of this library fail. The SQLite side files go too, so no leftover log
    // belongs to the overwritten database, and the caches are dropped because a cached copy would
    // hide the damage.
    void break_database(const fs::path& library) const {
        const fs::path db = lib::resource_database_path(library);
        for (const char* name : {"library.db", "library.db-wal", "library.db-shm"}) fs::remove(db.parent_path() / name);
        ScratchDir::write_at(db, std::string(4096, 'x'));
        lib::invalidate_library_caches(library);
    }
};

// Expects the active library first in stored order, then the shared one, then plugins. The managed
// record and the plugin inside the plugins folder are left out.
TEST_F(LinkedCommands, ListingKeepsLibraryOrderAndAppendsLinkedPluginsInBlender) {
    auto managed = model("managed", models() / "单体" / "A", "A");
    const auto one = linked_file("one", "one.zip");
    const auto two = linked_file("two", "two.zip");
    const auto sky = hdr("sky", "sky.hdr");
    auto both = linked_file("both", "both.zip");
    test::write_records(sandbox_.active_dir(), {one, managed, two, both});
    // The same id now stands in both libraries. It must be listed once, at its place in the active
    // library, so the shared copy adds nothing after "sky".
    both.category = "HDR";
    test::write_records(sandbox_.shared_dir(), {sky, both});
    const auto outside_plugin = local_plugin("local-plugin-out", outside() / "addon");
    const auto inside_plugin = local_plugin("local-plugin-in", sandbox_.active_dir() / "plugins" / "addon");
    ASSERT_TRUE(vantorel::extensions::save_installed_plugins(sandbox_.active_dir(), {inside_plugin, outside_plugin}));

    EXPECT_EQ(linked_command_ids(lib::list_linked_resource_files()),
              (std::vector<std::string>{"one", "two", "both", "sky", "legacy-plugin:local-plugin-out:default"}));
}

// Covers three refusals, which must leave the files alone, and then two successful deletes: one
// with its source present and one whose source is already gone.
TEST_F(LinkedCommands, DeletingALinkedSource) {
    const auto file = linked_file("file", "file.zip");
    const auto gone = linked_file("gone", "gone.zip");
    auto folder = linked_file("folder", "folder.zip");
    fs::create_directories(outside() / "kit");
    // Points the record at a directory instead of the zip written for it; a linked folder must be
    // refused and its content kept.
    folder.file_path = (outside() / "kit").string();
    const auto managed = model("managed", models() / "单体" / "A", "A");
    store({file, gone, folder, managed});
    // With the source already missing, the delete must still succeed and drop the record instead
    // of failing on the absent file.
    fs::remove(gone.file_path);
    const auto render = preview::render_preview_paths("file", "png");
    write_pair(render);

    EXPECT_EQ(refusal(lib::delete_linked_resource_file("managed")), "这不是外部链接资源。");
    EXPECT_EQ(refusal(lib::delete_linked_resource_file("folder")), "外部链接的是文件夹，请使用取消文件链接。");
    EXPECT_EQ(refusal(lib::delete_linked_resource_file("nobody")), "资源不存在或已被移动");
    EXPECT_TRUE(fs::exists(outside() / "kit"));
    EXPECT_TRUE(fs::exists(managed.file_path));

    ASSERT_TRUE(lib::delete_linked_resource_file("file"));
    EXPECT_FALSE(fs::exists(file.file_path));
    EXPECT_TRUE(gone_pair(render));
    ASSERT_TRUE(lib::delete_linked_resource_file("gone"));
    EXPECT_EQ(linked_command_ids(stored()), (std::vector<std::string>{"folder", "managed"}));
}

// The record lives in the active library while the shared one is broken. Both commands must
// therefore read every library before touching the source, the previews or the readable records.
TEST_F(LinkedCommands, AnUnreadableLibraryStopsTheDeleteAndTheUnlinkBeforeAnythingChanges) {
    const auto file = linked_file("file", "file.zip");
    store({file});
    const auto render = preview::render_preview_paths("file", "jpg");
    write_pair(render);
    break_database(sandbox_.shared_dir());
    // Keeps the broken bytes for the last check, which shows that neither command replaced the
    // unreadable database with a fresh one.
    const std::string broken = ScratchDir::read(lib::resource_database_path(sandbox_.shared_dir()));
    // Takes the expected refusal from the loader itself, so the commands must pass its error on
    // unchanged and the test does not pin the wording.
    const auto read = lib::load_library_records(sandbox_.shared_dir());
    ASSERT_FALSE(read);

    EXPECT_EQ(refusal(lib::delete_linked_resource_file("file")), read.error());
    EXPECT_EQ(refusal(lib::unlink_local_resources({"file"})), read.error());
    EXPECT_TRUE(fs::exists(file.file_path));
    EXPECT_TRUE(exists_pair(render));
    const auto kept = lib::load_library_records(sandbox_.active_dir());
    ASSERT_TRUE(kept);
    EXPECT_EQ(linked_command_ids(*kept), std::vector<std::string>{"file"});
    EXPECT_EQ(ScratchDir::read(lib::resource_database_path(sandbox_.shared_dir())), broken);
}

TEST_F(LinkedCommands, UnlinkingNothingLinkedTouchesNothing) {
    const auto managed = model("managed", models() / "单体" / "A", "A");
    const auto file = linked_file("file", "file.zip");
    store({managed, file});
    const auto render = preview::render_preview_paths("managed", "jpg");
    write_pair(render);
    // None of the four ids matches a linked record. " file " is not trimmed to "file", so that
    // record stays, and unmatched ids count neither as removed nor as failed.
    const auto answer = lib::unlink_local_resources({"managed", " file ", "", "nobody"});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(summary(*answer), "0,0,");
    EXPECT_TRUE(exists_pair(render));
    EXPECT_EQ(stored("managed"), managed);
    EXPECT_TRUE(stored("file"));
}

// An HDR has two preview pairs: one found by resource id and one found by source path. The second
// can serve several workspaces, so it may go only when no other record links the same file.
TEST_F(LinkedCommands, UnlinkingAnHdrKeepsTheSharedPreviewsWhileAnotherWorkspaceLinksIt) {
    const auto sky = hdr("sky", "sky.hdr");
    const auto dusk = hdr("dusk", "dusk.hdr");
    const auto kept_file = linked_file("kept", "kept.zip");
    store({sky, dusk, kept_file});
    // Same source file under another id and a category other than HDR, stored in the Max library.
    // The shared pair must be kept because of the path, whatever the id or category.
    auto other = sky;
    other.resource_id = "sky-in-max";
    other.category = "模型";
    const fs::path max_library = sandbox_.make_workspace("max");
    test::write_records(max_library, {other});
    const auto sky_render = preview::render_preview_paths("sky", "jpg");
    const auto sky_cache = preview::hdr_preview_paths(fs::path(sky.file_path));
    const auto dusk_render = preview::render_preview_paths("dusk", "png");
    const auto dusk_cache = preview::hdr_preview_paths(fs::path(dusk.file_path));
    for (const auto& pair : {sky_render, sky_cache, dusk_render, dusk_cache}) write_pair(pair);

    // Four ids give two removals: " sky" matches nothing because ids are compared as given, and
    // the repeated "dusk" counts once.
    const auto answer = lib::unlink_local_resources({" sky", "sky", "dusk", "dusk"});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(summary(*answer), "2,0,");
    EXPECT_TRUE(gone_pair(sky_render));
    EXPECT_TRUE(exists_pair(sky_cache));
    EXPECT_TRUE(gone_pair(dusk_render));
    EXPECT_TRUE(gone_pair(dusk_cache));
    EXPECT_TRUE(fs::exists(sky.file_path));
    EXPECT_TRUE(fs::exists(dusk.file_path));
    EXPECT_EQ(linked_command_ids(stored()), std::vector<std::string>{"kept"});
}

TEST_F(LinkedCommands, AFailedPreviewRemovalOnlyWritesItsLine) {
    store({linked_file("file", "file.zip")});
    // Refuses every removal, whichever path is asked for, so the unlink has to go on without its
    // preview cleanup.
    lib::set_remove_path_for_test([](const fs::path&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("denied"));
    });
    ::testing::internal::CaptureStderr();
    // Preview cleanup comes second to the record: the answer still reports one removal, and the
    // failure shows up on stderr with the path and the reason.
    const auto answer = lib::unlink_local_resources({"file"});
    const std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->removed_count, 1u);
    EXPECT_NE(errors.find("failed to remove preview cache " +
                          preview::render_preview_paths("file", "jpg").thumbnail.string() + ": denied"),
              std::string::npos)
        << errors;
    EXPECT_FALSE(stored("file"));
}

// The id given here is the one the listing builds, not the plugin's own id. The unlink has to map
// it back to "local-plugin-out", drop that entry and keep the other, with the folder left on disk.
TEST_F(LinkedCommands, LinkedPluginsLeaveTheInstalledListOnlyInBlender) {
    const auto plugin = local_plugin("local-plugin-out", outside() / "addon");
    auto other = local_plugin("local-plugin-keep", outside() / "keep");
    ASSERT_TRUE(vantorel::extensions::save_installed_plugins(sandbox_.active_dir(), {plugin, other}));
    const auto answer = lib::unlink_local_resources({"legacy-plugin:local-plugin-out:default"});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->removed_count, 1u);
    const auto left = vantorel::extensions::load_installed_plugins(sandbox_.active_dir());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].plugin_id, "local-plugin-keep");
    EXPECT_TRUE(fs::exists(outside() / "addon"));
}

// Uses its own sandbox because the workspace has to be Max from the start.
TEST(LinkedCommandsMax, TheInstalledListIsNeverReadOrWrittenInMax) {
    test::LibrarySandbox sandbox{"max"};
    const fs::path workspace = sandbox.make_workspace("max");
    sandbox.make_shared();
    sandbox.mark_layout_prepared();
    const fs::path installed = vantorel::extensions::installed_plugins_path(workspace);
    // Text that does not parse as JSON. It must come through the listing and the unlink byte for
    // byte, so any rewrite of the list would show.
    ScratchDir::write_at(installed, "{broken");
    auto record = test::make_record("one");
    record.file_path = ScratchDir::write_at(sandbox.library_root().parent_path() / "outside" / "one.max", "m").string();
    record.import_mode = "link";
    test::save_records_by_library({record});
    EXPECT_EQ(linked_command_ids(lib::list_linked_resource_files()), std::vector<std::string>{"one"});
    const auto answer = lib::unlink_local_resources({"one"});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->removed_count, 1u);
    EXPECT_EQ(ScratchDir::read(installed), "{broken");
}

TEST_F(LinkedCommands, EveryCommandAnswersThroughTheRunner) {
    const auto watched = linked_file("watched", "watched.txt");
    const auto doomed = linked_file("doomed", "doomed.zip");
    const auto loose = linked_file("loose", "loose.zip");
    store({watched, doomed, loose});
    const test::CommandRunner runner(lib::register_store_commands);
    // Returns null JSON when a call fails, which is also what a command without a result answers.
    // The expectation inside is what tells the two apart.
    auto ok = [&](const std::string& command, nlohmann::json args) {
        const auto answer = runner.call(command, std::move(args));
        EXPECT_TRUE(answer.ok) << command << ": " << answer.text;
        return answer.ok ? nlohmann::json::parse(answer.text) : nlohmann::json();
    };
    EXPECT_EQ(ok("list_linked_resource_files", nlohmann::json::object()).size(), 3u);
    EXPECT_EQ(ok("delete_linked_resource_file", {{"resourceId", "doomed"}}), nullptr);
    // The inner braces with a single string become a JSON array, so the command receives a list
    // holding one id.
    EXPECT_EQ(ok("unlink_local_resources", {{"resourceIds", {"loose"}}}),
              (nlohmann::json{{"removedCount", 1}, {"failedCount", 0}, {"errors", nlohmann::json::array()}}));
    const auto refused = runner.call("delete_linked_resource_file", {{"resourceId", "nobody"}});
    EXPECT_FALSE(refused.ok);

    // The first refresh looks at every newly watched library; after it nothing changed.
    ok("refresh_changed_linked_resources", nlohmann::json::object());
    EXPECT_EQ(ok("refresh_changed_linked_resources", nlohmann::json::object()), nullptr);
    // Appending changes the file's length as well as its time, so the change does not hinge on
    // clock resolution. The temporary stream closes at the end of the statement, before the
    // refresh looks at the file.
    std::ofstream(watched.file_path, std::ios::app) << "more data";
    const auto snapshot = ok("refresh_changed_linked_resources", nlohmann::json::object());
    EXPECT_TRUE(snapshot.is_object()) << snapshot;
    {
        // Holds the migration lock until the end of this block. A refresh in that time must be
        // refused with a message instead of waiting for the lock.
        auto migration = lib::library_migration_lock().try_lock();
        ASSERT_TRUE(migration);
        const auto during = runner.call("refresh_changed_linked_resources", nlohmann::json::object());
        EXPECT_FALSE(during.ok);
        EXPECT_NE(during.text.find("资料目录正在迁移，请完成后重试。"), std::string::npos) << during.text;
    }
}

}  // namespace
