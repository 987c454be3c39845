/*
 * Checks what deleting a resource removes from disk and from the render queue, and how the lists
 * written beside the library are kept. The deletion works on a library context read once at its
 * start and spares files that other records still name. Sources of removed Blender records go into
 * a JSON list, which is written through a temporary file and a rename. Several tests install
 * process-wide hooks to make a removal fail or to stop a write just before the rename, and such
 * hooks have to be cleared again before the next test.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_operations.hpp"
#include "base/library_context.hpp"
#include "base/path_forms.hpp"
#include "library/store/library_database.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_delete.hpp"
#include "library/store/resource_record_changes.hpp"
#include "library/store/resource_rows.hpp"
#include "preview/files/preview_caches.hpp"
#include "preview/files/preview_paths.hpp"
#include "preview/files/preview_states.hpp"
#include "preview/files/render_queue_store.hpp"
#include "support/held_queue_lock.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::library;

namespace {

using vantorel::test::queue_lock;

void touch_path(const fs::path& path, const std::string& text = "x") { test::ScratchDir::write_at(path, text); }

std::string text_of(const fs::path& path) { return test::ScratchDir::read(path); }

LocalResourceFile material_record(const fs::path& dir, const std::string& id) {
    LocalResourceFile record;
    record.resource_id = id;
    record.category = "材质";
    record.file_path = (dir / "Oak.mat").string();
    record.preview_path = (dir / "Oak.jpg").string();
    return record;
}

// Clears both hooks when the test's scope ends, also when an ASSERT returns early. A hook left
// behind would hold references to dead locals and would change the tests that run later in the
// same process.
struct SeamReset {
    ~SeamReset() {
        set_remove_path_for_test({});
        set_string_list_before_rename_for_test({});
    }
};

}  // namespace

TEST(ResourceDelete, FoldersSharedTextureFoldersAndBlenderEntries) {
    test::LibrarySandbox sandbox{"blender"};
    const fs::path dir = sandbox.active_dir() / "materials";
    touch_path(dir / "Oak.mat");
    touch_path(dir / "Oak.jpg");
    touch_path(dir / "Oak.maps" / "a.png");
    // This record uses the texture folder Oak.maps as its preview, which is what has to protect
    // the folder when oak is deleted.
    LocalResourceFile other;
    other.resource_id = "other";
    other.category = "材质";
    other.file_path = (dir / "Other.mat").string();
    other.preview_path = (dir / "Oak.maps").string();
    ASSERT_TRUE(save_resource_records_by_library({material_record(dir, "oak"), other}).has_value());

    // An entry with a Blender asset shares its file with others, so deleting it succeeds and
    // leaves the file on disk.
    LocalResourceFile entry = material_record(dir, "entry");
    entry.blender_asset = BlenderLibraryAsset{};
    ASSERT_TRUE(delete_resource_files(base::current_library_context(), entry).has_value());
    EXPECT_TRUE(fs::exists(dir / "Oak.mat"));

    // The record's own file and preview go, while Oak.maps stays because the stored record "other"
    // still names it.
    ASSERT_TRUE(delete_resource_files(base::current_library_context(), material_record(dir, "oak")).has_value());
    EXPECT_FALSE(fs::exists(dir / "Oak.mat"));
    EXPECT_FALSE(fs::exists(dir / "Oak.jpg"));
    EXPECT_TRUE(fs::exists(dir / "Oak.maps" / "a.png"));

    // With an asset directory holding its metadata file, the whole directory goes, not just the
    // .blend that file_path names.
    const fs::path asset = sandbox.active_dir() / "models" / "Chair";
    touch_path(asset / "META.json", "{}");
    touch_path(asset / "source" / "chair.blend");
    LocalResourceFile chair;
    chair.resource_id = "chair";
    chair.file_path = (asset / "source" / "chair.blend").string();
    chair.metadata_path = (asset / "META.json").string();
    chair.asset_directory = asset.string();
    ASSERT_TRUE(delete_resource_files(base::current_library_context(), chair).has_value());
    EXPECT_FALSE(fs::exists(asset));

    // When file_path itself is a folder inside the library, it is removed with its content.
    const fs::path folder = sandbox.active_dir() / "models" / "Kit";
    touch_path(folder / "a.obj");
    LocalResourceFile kit;
    kit.resource_id = "kit";
    kit.file_path = folder.string();
    ASSERT_TRUE(delete_resource_files(base::current_library_context(), kit).has_value());
    EXPECT_FALSE(fs::exists(folder));

    // A record made from an old manifest that names a file outside the library keeps it.
    const fs::path outside = sandbox.config().root() / "outside" / "Pine.mat";
    touch_path(outside);
    LocalResourceFile stray;
    stray.resource_id = "stray";
    stray.file_path = outside.string();
    ASSERT_TRUE(delete_resource_files(base::current_library_context(), stray).has_value());
    EXPECT_TRUE(fs::exists(outside));
    // A folder outside the library is kept too, and the deletion says so, naming the folder; the
    // record that names it stays.
    const fs::path outside_folder = sandbox.config().root() / "outside" / "Kit";
    touch_path(outside_folder / "a.obj");
    stray.file_path = outside_folder.string();
    // The record is stored so that delete_local_resource_file can find it by id. That call must
    // pass on the same error and leave the record in place.
    ASSERT_TRUE(save_resource_records_by_library({stray}).has_value());
    const std::string kept = "资源文件夹不在资源库内，已保留未删除：" + outside_folder.string();
    EXPECT_EQ(delete_resource_files(base::current_library_context(), stray), std::unexpected(kept));
    EXPECT_EQ(delete_local_resource_file("stray"), std::unexpected(kept));
    EXPECT_TRUE(fs::exists(outside_folder / "a.obj"));
    EXPECT_TRUE(find_resource_record("stray"));
}

// The settings name another root and workspace while the files are being removed: the files,
// the protecting records and the render queue are all those of the root read at the start.
TEST(ResourceDelete, SettingsChangedMidwayLeaveTheDeleteInItsFirstRoot) {
    test::LibrarySandbox sandbox{"blender"};
    SeamReset reset;
    const fs::path dir = sandbox.active_dir() / "materials";
    touch_path(dir / "Oak.mat");
    touch_path(dir / "Oak.jpg");
    ASSERT_TRUE(save_resource_records_by_library({material_record(dir, "oak")}).has_value());
    // Both roots get a queue with the same two items, so a removal in the wrong root would show up
    // in the counts below.
    ResourceRenderQueueStore queued;
    queued.items.resize(2);
    queued.items[0].resource_id = "oak";
    queued.items[1].resource_id = "other";
    const fs::path first_queue = *preview::render_queue_path_under_root(sandbox.library_root(), "blender");
    ASSERT_TRUE(preview::save_render_queue_store(queue_lock(), first_queue, queued).has_value());
    const fs::path other_root = sandbox.config().root() / "other-library";
    const fs::path other_queue = *preview::render_queue_path_under_root(other_root, "max");
    ASSERT_TRUE(preview::save_render_queue_store(queue_lock(), other_queue, queued).has_value());

    // The context is read before the hook can change the settings; both calls below are given this
    // same value.
    const base::LibraryContext context = base::current_library_context();
    std::vector<fs::path> removed;
    // The hook switches root and workspace at the first removal and then really deletes the path,
    // so everything after that first file runs under changed settings.
    set_remove_path_for_test([&](const fs::path& path) -> std::expected<void, std::string> {
        sandbox.name_other_root(other_root, "max");
        removed.push_back(path);
        return base::remove_path_if_exists(path);
    });
    ASSERT_TRUE(delete_resource_files(context, material_record(dir, "oak")).has_value());
    ASSERT_TRUE(remove_resource_from_render_queue(context, "oak").has_value());

    // The main file goes first and the preview second, and no other path is handed to the removal.
    EXPECT_EQ(removed, (std::vector<fs::path>{dir / "Oak.mat", dir / "Oak.jpg"}));
    EXPECT_FALSE(fs::exists(dir / "Oak.mat"));
    EXPECT_FALSE(fs::exists(dir / "Oak.jpg"));
    // The first queue loses only the item for oak, from two to one; the queue of the other root
    // keeps both.
    EXPECT_EQ(preview::load_render_queue_store(queue_lock(), first_queue, "blender")->items.size(), 1u);
    EXPECT_EQ(preview::load_render_queue_store(queue_lock(), other_queue, "max")->items.size(), 2u);
    EXPECT_EQ(base::current_library_context().root, other_root);  // the change did happen
}

// Files another record still names are found through the three libraries; when one of them
// cannot be read, nothing is deleted.
TEST(ResourceDelete, UnreadableLibraryStopsBeforeDeletingAnything) {
    test::LibrarySandbox sandbox{"blender"};
    const fs::path dir = sandbox.active_dir() / "materials";
    touch_path(dir / "Oak.mat");
    touch_path(dir / "Oak.jpg");
    ASSERT_TRUE(save_resource_records_by_library({material_record(dir, "oak")}).has_value());
    // The damaged database belongs to max while blender is active, so the deletion has to read the
    // other libraries too and not just its own.
    const fs::path max = sandbox.make_workspace("max");
    touch_path(resource_database_path(max), "this is not a database, only some text that is long enough");
    auto refused = delete_resource_files(base::current_library_context(), material_record(dir, "oak"));
    ASSERT_FALSE(refused.has_value());
    // The same library is read directly to get the expected text: the deletion returns the read
    // error unchanged.
    auto read = load_library_records(max);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(refused.error(), read.error());
    EXPECT_TRUE(fs::exists(dir / "Oak.mat"));
    EXPECT_TRUE(fs::exists(dir / "Oak.jpg"));
}

TEST(ResourceDelete, OwnedPathFailureStopsAndLinkedRecordsLoseOnlyRenderPreviews) {
    test::LibrarySandbox sandbox{"blender"};
    SeamReset reset;
    const fs::path dir = sandbox.active_dir() / "materials";
    touch_path(dir / "Oak.mat");
    touch_path(dir / "Oak.jpg");
    // Each removal fails from here on until the hook is cleared, whichever path it is asked for.
    set_remove_path_for_test([](const fs::path&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("busy"));
    });
    auto refused = delete_resource_files(base::current_library_context(), material_record(dir, "oak"));
    ASSERT_FALSE(refused.has_value());
    // The error names the first path tried.
    EXPECT_EQ(refused.error(), "无法删除 " + (dir / "Oak.mat").string() + "：busy");

    // A linked record does not own its source. Only the render previews made under its id may be
    // deleted.
    LocalResourceFile linked = material_record(sandbox.config().root() / "outside", "linked");
    linked.import_mode = "link";
    touch_path(linked.file_path);
    // One jpg thumbnail and one png preview are created, so both extensions and both kinds of file
    // have to be looked for.
    const auto jpg = preview::render_preview_paths("linked", "jpg");
    const auto png = preview::render_preview_paths("linked", "png");
    touch_path(jpg.thumbnail);
    touch_path(png.preview);
    {
        // The block ends the lock before the deletion runs, because the deletion edits the same
        // usage cache.
        auto cache = preview::preview_cache_usage_cache().lock();
        (*cache)->last_used[jpg.thumbnail.string()] = 1;
        (*cache)->last_used[png.preview.string()] = 1;
    }
    ::testing::internal::CaptureStderr();
    // A preview that cannot be removed is reported on stderr and does not fail the deletion,
    // unlike a file the record owns.
    ASSERT_TRUE(delete_resource_files(base::current_library_context(), linked).has_value());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("failed to remove preview cache " + jpg.thumbnail.string() + ": busy"), std::string::npos);
    // With the hook cleared the second call really removes the previews, so a deletion can be
    // repeated after a partial failure.
    set_remove_path_for_test({});
    ASSERT_TRUE(delete_resource_files(base::current_library_context(), linked).has_value());
    EXPECT_FALSE(fs::exists(jpg.thumbnail));
    EXPECT_FALSE(fs::exists(png.preview));
    EXPECT_TRUE(fs::exists(linked.file_path));
    // The usage entries go together with the files; otherwise the cache would go on counting
    // previews that no longer exist.
    auto cache = preview::preview_cache_usage_cache().lock();
    EXPECT_FALSE((*cache)->last_used.contains(jpg.thumbnail.string()));
    EXPECT_FALSE((*cache)->last_used.contains(png.preview.string()));
}

// Follows one removed .blend through the active workspace, the remaining records and repeated
// calls. Under max the call succeeds without creating the list.
TEST(UnlinkedBlenderSources, ListedOnceUnlessStillNamedAndOnlyInBlender) {
    test::LibrarySandbox sandbox{"max"};
    const fs::path blend = sandbox.config().root() / "outside" / "kit.blend";
    touch_path(blend);
    LocalResourceFile removed;
    removed.file_path = blend.string();
    ASSERT_TRUE(remember_unlinked_blender_sources({removed}, {}).has_value());
    EXPECT_FALSE(fs::exists(blender_unlinked_sources_path()));

    sandbox.set_active_workspace("blender");
    const fs::path list = blender_unlinked_sources_path();
    LocalResourceFile user;
    user.blend_path = blend.string();
    // A remaining record still uses the file, so it is not listed, but the list is written all the
    // same, as an empty array.
    ASSERT_TRUE(remember_unlinked_blender_sources({removed}, {user}).has_value());
    EXPECT_EQ(text_of(list), "[]");
    LocalResourceFile dependent;
    dependent.blender_asset = BlenderLibraryAsset{};
    // A dependency of a Blender asset counts as a reference just as a direct path does.
    dependent.blender_asset->dependencies = {blend.string()};
    EXPECT_TRUE(records_reference_path(blend, {dependent}));
    EXPECT_FALSE(records_reference_path(blend, {}));
    // The removed record comes twice in one call and once more in the next, yet its key stands in
    // the list once.
    ASSERT_TRUE(remember_unlinked_blender_sources({removed, removed}, {}).has_value());
    ASSERT_TRUE(remember_unlinked_blender_sources({removed}, {}).has_value());
    EXPECT_EQ(text_of(list), "[\"" + base::canonical_path_key(blend) + "\"]");

    // A list that cannot be parsed makes the call fail instead of being replaced by a new one.
    touch_path(list, "{damaged");
    EXPECT_FALSE(remember_unlinked_blender_sources({removed}, {}).has_value());
}

// A remaining record names the .blend in any of three ways; each keeps it off the list.
TEST(UnlinkedBlenderSources, RemainingRecordsKeepTheirSourceOffTheList) {
    test::LibrarySandbox sandbox{"blender"};
    const fs::path blend = sandbox.config().root() / "outside" / "kit.blend";
    touch_path(blend);
    LocalResourceFile removed;
    // The blanks around the path are trimmed before it is compared or listed; with them it would
    // not match the remaining records below.
    removed.file_path = "  " + blend.string() + " ";
    LocalResourceFile by_file;
    by_file.file_path = blend.string();
    LocalResourceFile by_blend;
    by_blend.file_path = (sandbox.config().root() / "outside" / "kit.obj").string();
    by_blend.blend_path = blend.string();
    LocalResourceFile by_dependency;
    by_dependency.file_path = (sandbox.config().root() / "outside" / "other.blend").string();
    by_dependency.blender_asset = BlenderLibraryAsset{};
    by_dependency.blender_asset->dependencies = {blend.string()};
    const fs::path list = blender_unlinked_sources_path();
    // Each way is tried alone, so no case can pass thanks to another one.
    for (const auto& remaining : {by_file, by_blend, by_dependency}) {
        ASSERT_TRUE(remember_unlinked_blender_sources({removed}, {remaining}).has_value());
        EXPECT_EQ(text_of(list), "[]");
    }
    // Only .blend files are listed. The same kit.obj as a remaining record does not protect
    // kit.blend either, because the two are different paths.
    LocalResourceFile not_blend;
    not_blend.file_path = (sandbox.config().root() / "outside" / "kit.obj").string();
    ASSERT_TRUE(remember_unlinked_blender_sources({not_blend}, {}).has_value());
    EXPECT_EQ(text_of(list), "[]");
    ASSERT_TRUE(remember_unlinked_blender_sources({removed}, {not_blend}).has_value());
    EXPECT_EQ(text_of(list), "[\"" + base::canonical_path_key(blend) + "\"]");
}

TEST(UnlinkedBlenderSources, ListIsRewrittenEvenWhenUnchangedAndDamagedListsStay) {
    test::LibrarySandbox sandbox{"blender"};
    const fs::path blend = sandbox.config().root() / "outside" / "kit.blend";
    touch_path(blend);
    const std::string key = base::canonical_path_key(blend);
    const fs::path list = blender_unlinked_sources_path();
    // The list already holds the key but with extra spaces, so a rewrite can be seen in the text
    // even though the content is the same.
    touch_path(list, "[ \"" + key + "\" ]");
    LocalResourceFile removed;
    removed.file_path = blend.string();
    ASSERT_TRUE(remember_unlinked_blender_sources({removed}, {}).has_value());
    EXPECT_EQ(text_of(list), "[\"" + key + "\"]");  // rewritten compactly, the key once

    // The damaged text has to survive the failed call byte for byte, so that nothing in it is
    // lost.
    touch_path(list, "[\"a\",");
    EXPECT_FALSE(remember_unlinked_blender_sources({removed}, {}).has_value());
    EXPECT_EQ(text_of(list), "[\"a\",");
}

// Two list writes in a fresh process: 0 when their temporary files were .library-<pid>-0.tmp and
// .library-<pid>-1.tmp and the list holds the second write.
static int write_two_lists_in_fresh_process() {
    test::LibrarySandbox sandbox{"blender"};
    std::vector<std::string> names;
    // Returning true lets the rename go ahead; the hook is here only to note the temporary names.
    // It needs no reset, since the process exits right after this function returns.
    set_string_list_before_rename_for_test([&names](const fs::path& temp) {
        names.push_back(temp.filename().string());
        return true;
    });
    const fs::path list = sandbox.active_dir() / "profiles" / "list.json";
    // The second write runs only if the first succeeded, so the list must end as ["b"].
    const bool written = write_string_list_atomically(list, {"a"}).has_value() &&
                         write_string_list_atomically(list, {"b"}).has_value();
    const std::string pid = std::to_string(::getpid());
    const std::vector<std::string> expected = {".library-" + pid + "-0.tmp", ".library-" + pid + "-1.tmp"};
    // Goes to stderr, which a failing exit test prints, so the names actually used can be seen.
    for (const auto& name : names) std::fprintf(stderr, "%s ", name.c_str());
    return written && names == expected && text_of(list) == "[\"b\"]" ? 0 : 1;
}

// The counter of temporary names starts at 0 with the process, so the writes run in a new one.
TEST(UnlinkedBlenderSources, TemporaryNamesCountFromZero) {
    // The style is a process-wide flag, so it is saved here and put back after the check. The
    // style "fast" would fork with the counter as earlier tests left it; "threadsafe" starts the
    // program anew.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child re-runs this test from its start
    // The sandbox is local to the called function and is cleaned up before _Exit, which runs no
    // destructors itself. The empty pattern accepts whatever was printed.
    EXPECT_EXIT(std::_Exit(write_two_lists_in_fresh_process()), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(UnlinkedBlenderSources, WriteStringListAtomically) {
    test::LibrarySandbox sandbox{"blender"};
    SeamReset reset;
    // A bare file name has no parent folder to write into and is refused.
    EXPECT_EQ(write_string_list_atomically("list.json", {}).error(), "保存位置无效。");
    const fs::path list = sandbox.active_dir() / "profiles" / "list.json";
    ASSERT_TRUE(write_string_list_atomically(list, {"a"}).has_value());
    fs::path stopped_at;
    // Returning false stops the write between the temporary file and the rename. The call still
    // reports success, the temporary file stays, and the list keeps its old content ["a"].
    set_string_list_before_rename_for_test([&stopped_at](const fs::path& temp) {
        stopped_at = temp;
        return false;
    });
    ASSERT_TRUE(write_string_list_atomically(list, {"a", "b"}).has_value());
    // Only the part up to the process id is checked, because earlier writes in this process may
    // have moved the counter on.
    EXPECT_TRUE(stopped_at.filename().string().starts_with(".library-" + std::to_string(::getpid()) + "-"));
    EXPECT_TRUE(fs::exists(stopped_at));
    EXPECT_EQ(text_of(list), "[\"a\"]");
}

TEST(RenderQueueItems, RemovalRulesAndPoisonedLock) {
    test::LibrarySandbox sandbox{"blender"};
    const fs::path queue = *preview::render_queue_path_for_workspace("blender");
    // A damaged queue shows whether the file is read: an empty set of ids returns before reading
    // it, while a real id fails on it.
    touch_path(queue, "{damaged");
    EXPECT_TRUE(remove_render_queue_items(base::current_library_context(), {}).has_value());  // no file read
    EXPECT_FALSE(remove_resource_from_render_queue(base::current_library_context(), "a").has_value());
    // A missing queue counts as an empty one, not as an error.
    fs::remove(queue);
    ASSERT_TRUE(remove_resource_from_render_queue(base::current_library_context(), "a").has_value());
    EXPECT_TRUE(fs::exists(queue));  // written although nothing was queued

    // The lock is poisoned in a child process, so it stays usable for other tests here. The child
    // exits with 0 only if the removal is refused with the expected message.
    EXPECT_EXIT(
        {
            preview::render_queue_file_lock().poison_for_test();
            auto result = remove_resource_from_render_queue(base::current_library_context(), "a");
            std::_Exit(!result && result.error() == "渲染队列正在更新，请稍后重试。" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
