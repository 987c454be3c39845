/*
 * Prepares library roots in scratch folders and compares what then lies on disk and in the
 * databases with what is expected. The layout tests write old content, call
 * ensure_library_layout_cached and check which files moved, merged, stayed or vanished. The
 * preparation remembers the last root in process-wide state, so each test needs a root of its own.
 * Failures are forced with scoped file faults or with content that stands in the way. Later tests
 * call the move and merge functions directly, and the last one asks a headless shell for access to
 * the data folder.
 */
#include "library/root/library_layout.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "library/library_db_support.hpp"
#include "library/root/legacy_library_merge.hpp"
#include "library/store/library_database.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_rows.hpp"
#include "platform/headless/headless_shell.hpp"
#include "records/comfyui_records.hpp"
#include "records/json_codec.hpp"
#include "support/config_sandbox.hpp"
#include "support/scratch_dir.hpp"
#include "update/native_core_migration.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::library;
using vantorel::test::ConfigSandbox;
using vantorel::test::ScratchDir;

// Every path below `root` (folders with a trailing "/"), links not followed.
std::set<std::string> layout_tree(const fs::path& root) {
    // A sorted set makes the comparison independent of the order in which the folder is walked.
    std::set<std::string> paths;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string relative = fs::relative(it->path(), root).string();
        // is_directory() looks through a link at its target, so the second test keeps a link to a
        // folder from getting the slash that marks a real one.
        if (it->is_directory() && !it->is_symlink()) relative += "/";
        paths.insert(relative);
    }
    return paths;
}

// Builds a record that differs from the test default in id, category and path. No file is created,
// so a test that needs one on disk writes it separately.
LocalResourceFile record_at(const std::string& id, const fs::path& file, std::string category = "模型") {
    auto record = test::make_record(id, std::move(category));
    record.file_path = file.string();
    return record;
}

// Reads the paths back from the database rather than from the folder tree. A failed load marks the
// test as failed and yields an empty list. Callers sort the result, since the load order is not
// what they check.
std::vector<std::string> stored_paths(const fs::path& library_dir) {
    std::vector<std::string> paths;
    auto records = load_library_records(library_dir);
    EXPECT_TRUE(records.has_value()) << (records ? "" : records.error());
    if (records) {
        for (const auto& record : *records) paths.push_back(record.file_path);
    }
    return paths;
}

// googletest builds a new fixture object for each test, so no test sees the folders of another.
// The migration has to be registered before the first preparation, because the whole-tree test
// expects the native component it installs.
class LibraryLayout : public ::testing::Test {
protected:
    // The program fills the layout's migration of the shared native component when it starts.
    LibraryLayout() { set_native_core_migration(update::migrate_shared_native_core); }

    // A root of its own for every test: the process remembers the last root prepared.
    fs::path root() const { return scratch_ / "root"; }
    // The folder that the preparation fills below the root. Like root(), this computes a path and
    // creates nothing.
    fs::path data() const { return root() / "vantorel"; }

    // Held for its lifetime alone: the tests of this fixture do not name it. Being declared first,
    // it is set up before scratch_ and taken down after it.
    ConfigSandbox sandbox_;
    ScratchDir scratch_;
};

// Compares the complete tree, so an entry too many fails the test just as a missing one does. A
// folder added to the layout has to be added here as well, along with every folder on the way to
// it.
TEST_F(LibraryLayout, ANewRootGetsTheWholeTree) {
    ASSERT_TRUE(ensure_library_layout_cached(root()).has_value());
    const std::set<std::string> expected{
        "vantorel/", "vantorel/.layout-v4-ready", "vantorel/updates/",
        "vantorel/shared/", "vantorel/shared/profiles/", "vantorel/shared/Library/", "vantorel/shared/Library/贴图/",
        "vantorel/shared/Library/HDR/", "vantorel/shared/temp/",
        "vantorel/blender/", "vantorel/blender/temp/", "vantorel/blender/records/", "vantorel/blender/profiles/",
        "vantorel/blender/Library/", "vantorel/blender/Library/材质/", "vantorel/blender/Library/模型/",
        "vantorel/blender/Library/几何节点/", "vantorel/blender/Library/.Trash/", "vantorel/blender/plugins/",
        "vantorel/blender/resources/",
        "vantorel/max/", "vantorel/max/temp/", "vantorel/max/records/", "vantorel/max/profiles/",
        "vantorel/max/Library/", "vantorel/max/Library/材质/", "vantorel/max/Library/模型/",
        "vantorel/max/Library/.Trash/", "vantorel/max/plugins/", "vantorel/max/resources/",
        // the consolidation of the shared library rewrites every library's records and tags, and
        // creates the shared inspiration folder it scans
        "vantorel/shared/records/", "vantorel/shared/records/library.db", "vantorel/shared/Library/灵感/",
        "vantorel/shared/profiles/resource-categories.json", "vantorel/blender/records/library.db",
        "vantorel/blender/profiles/resource-categories.json", "vantorel/max/records/library.db",
        "vantorel/max/profiles/resource-categories.json",
        // the shared native material core, installed by the layout's migration step
        "vantorel/bridge/", "vantorel/bridge/native/", "vantorel/bridge/native/VantorelMaterialCoreNative.dll"};
    EXPECT_EQ(layout_tree(root()), expected);
    // The marker holds the layout number as text, the same 4 that its file name carries.
    EXPECT_EQ(ScratchDir::read(layout_marker_path(root())), "4");
    // This checks the computed path only; the file is not among the expected entries above, so the
    // preparation does not create it.
    EXPECT_EQ(blender_export_names_path(data() / "max"), data() / "max" / "profiles" / "blender-export-names.json");
}

// Uses deleted folders as probes: if a call brings them back, the preparation ran; if they stay
// away, the call was answered from the remembered root.
TEST_F(LibraryLayout, ARootIsPreparedOncePerProcessUntilAnotherRootComesBetween) {
    ASSERT_TRUE(ensure_library_layout_cached(root()).has_value());
    fs::remove_all(data() / "shared" / "Library" / "HDR");
    fs::remove_all(data() / "updates");

    ASSERT_TRUE(ensure_library_layout_cached(root()).has_value());
    EXPECT_FALSE(fs::exists(data() / "shared" / "Library" / "HDR")) << "the same root is not prepared again";
    // The same root written another way has the same key.
    fs::create_directories(root() / "sub");
    // The path root/sub/.. leads back to the root. A key made from the plain text would differ and
    // bring the updates folder back.
    ASSERT_TRUE(ensure_library_layout_cached(root() / "sub" / "..").has_value());
    EXPECT_FALSE(fs::exists(data() / "updates"));

    // A single root is remembered, so preparing another one displaces the first, and the call
    // after it does the work again.
    ASSERT_TRUE(ensure_library_layout_cached(scratch_ / "other").has_value());
    ASSERT_TRUE(ensure_library_layout_cached(root()).has_value());
    // The marker written by the first run is still there at this point, so it does not stop
    // missing folders from being made again.
    EXPECT_TRUE(fs::is_directory(data() / "shared" / "Library" / "HDR"));
    EXPECT_TRUE(fs::is_directory(data() / "updates"));
}

TEST_F(LibraryLayout, APoisonedLayoutStatePreparesNothing) {
    // The death test runs the block in a child process, which keeps the poisoned state away from
    // the other tests. The child reports through its exit code: 0 if the call failed with the
    // expected text and created nothing, otherwise 1. _exit leaves at once, without exit handlers
    // or static destructors.
    EXPECT_EXIT(
        {
            library::library_layout_root_cache().poison_for_test();
            const auto prepared = ensure_library_layout_cached(root());
            _exit(!prepared && prepared.error() == "管理器目录状态不可用" && !fs::exists(root()) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LibraryLayout, AMarkedRootKeepsItsOlderContent) {
    // With the marker in place beforehand the root counts as upgraded, so the old content written
    // below is neither moved nor merged.
    scratch_.write("root/vantorel/.layout-v4-ready", "4");
    scratch_.write("root/records/library.db", "");
    scratch_.write("root/temp/t.txt", "t");
    scratch_.write("root/Library/材质/m.txt", "m");
    scratch_.write("root/vantorel/blender/Library/Materials/x.txt", "x");
    ASSERT_TRUE(ensure_library_layout_cached(root()).has_value());
    EXPECT_EQ(ScratchDir::read(root() / "temp" / "t.txt"), "t");
    EXPECT_EQ(ScratchDir::read(root() / "Library" / "材质" / "m.txt"), "m");
    // Without the marker this folder would be merged into 材质, as the next test shows.
    EXPECT_TRUE(fs::exists(data() / "blender" / "Library" / "Materials" / "x.txt"));
    // The marker skips the upgrade, not the creation of missing folders.
    EXPECT_TRUE(fs::is_directory(data() / "max" / "temp"));
}

// Covers the outcomes of merging one folder into another: a name that is free in the target, equal
// content on both sides, different content under one name, and a subfolder.
TEST_F(LibraryLayout, EnglishCategoryFoldersAreMergedIntoTheirChineseNames) {
    const fs::path library = data() / "blender" / "Library";
    scratch_.write("root/vantorel/blender/Library/Materials/a.txt", "a");
    // The contents are equal on both sides, so one file remains and no same-2.txt appears.
    scratch_.write("root/vantorel/blender/Library/Materials/same.txt", "same");
    // Here the contents differ: the target's clash.txt keeps its name and text, and the old file
    // arrives beside it as clash-2.txt.
    scratch_.write("root/vantorel/blender/Library/Materials/clash.txt", "old");
    scratch_.write("root/vantorel/blender/Library/Materials/wood/w.txt", "w");
    scratch_.write("root/vantorel/blender/Library/材质/same.txt", "same");
    scratch_.write("root/vantorel/blender/Library/材质/clash.txt", "new");
    scratch_.write("root/vantorel/blender/Library/Models/m.zip", "m");
    scratch_.write("root/vantorel/max/Library/GeometryNodes/g.blend", "g");
    scratch_.write("root/vantorel/max/Library/Models/old.zip", "o");

    ASSERT_TRUE(ensure_library_layout_cached(root()).has_value());
    // The old folder has to go as a whole, including same.txt, whose content the target already
    // had.
    EXPECT_FALSE(fs::exists(library / "Materials"));
    EXPECT_EQ(ScratchDir::names_in(library / "材质"),
              (std::set<std::string>{"a.txt", "same.txt", "clash.txt", "clash-2.txt", "wood"}));
    EXPECT_EQ(ScratchDir::read(library / "材质" / "clash.txt"), "new");
    EXPECT_EQ(ScratchDir::read(library / "材质" / "clash-2.txt"), "old");
    EXPECT_EQ(ScratchDir::read(library / "材质" / "wood" / "w.txt"), "w");
    EXPECT_EQ(ScratchDir::read(library / "模型" / "m.zip"), "m");
    // 3ds Max keeps its geometry-node folder where it is and gets no 几何节点.
    EXPECT_TRUE(fs::exists(data() / "max" / "Library" / "GeometryNodes" / "g.blend"));
    EXPECT_FALSE(fs::exists(data() / "max" / "Library" / "几何节点"));
    EXPECT_EQ(ScratchDir::read(data() / "max" / "Library" / "模型" / "old.zip"), "o");
    EXPECT_EQ(ScratchDir::read(layout_marker_path(root())), "4");
}

// The preparation stops on a plain file where an old category folder is expected, and names its
// full path in a message that asks the user to deal with it.
TEST_F(LibraryLayout, AnEnglishFolderThatIsAFileStopsThePreparation) {
    scratch_.write("root/vantorel/blender/Library/Textures", "not a folder");
    const auto failed = ensure_library_layout_cached(root());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(),
              "旧版资产路径不是文件夹，请手动处理：" + (data() / "blender" / "Library" / "Textures").string());
    // A failed run must leave no marker behind, since it would make the next run skip the upgrade.
    EXPECT_FALSE(fs::exists(layout_marker_path(root())));

    // The failure did not remember the root: the next call tries again.
    fs::remove(data() / "blender" / "Library" / "Textures");
    ASSERT_TRUE(ensure_library_layout_cached(root()).has_value());
    EXPECT_TRUE(fs::exists(layout_marker_path(root())));
}

// The two sides hold different files named a.zip, so the old one has to be placed under a new
// name, and that is the write made to fail.
TEST_F(LibraryLayout, AFailedMergeOfAnEnglishFolderNamesIt) {
    scratch_.write("root/vantorel/blender/Library/Models/a.zip", "a");
    scratch_.write("root/vantorel/blender/Library/模型/a.zip", "different");
    base::FileFaults faults;
    // A capacity of 0 makes writing fail as on a full disk, while nullopt leaves a file unlimited.
    // Neither a.zip nor a-2.zip contains ".zip.", because nothing follows the extension; a
    // temporary name with a further suffix does.
    faults.write_capacity = [](const fs::path& file) -> std::optional<std::size_t> {
        if (file.filename().string().find(".zip.") != std::string::npos) return 0;  // the copy's temporary file
        return std::nullopt;
    };
    // The faults stay in force until this object goes at the end of the test.
    base::ScopedFileFaults scoped(std::move(faults));
    EXPECT_EQ(ensure_library_layout_cached(root()).error(),
              "迁移旧版资产目录 " + (data() / "blender" / "Library" / "Models").string() + " 失败：No space left on device");
    // The failure must cost no data: the old file is still in its old folder, and the target shows
    // neither a second archive nor a leftover temporary file.
    EXPECT_EQ(ScratchDir::read(data() / "blender" / "Library" / "Models" / "a.zip"), "a");
    EXPECT_EQ(ScratchDir::names_in(data() / "blender" / "Library" / "模型"), std::set<std::string>{"a.zip"});
}

// The two workspaces show both cases. blender has no list in its records folder and gets a copy;
// max already has one there, and its "[3]" wins over the "[2]" outside.
TEST_F(LibraryLayout, ThePluginListIsCopiedOnlyWhenTheCopyIsMissing) {
    scratch_.write("root/vantorel/blender/installed.json", "[1]");
    scratch_.write("root/vantorel/max/installed.json", "[2]");
    scratch_.write("root/vantorel/max/records/installed.json", "[3]");
    ASSERT_TRUE(ensure_library_layout_cached(root()).has_value());
    EXPECT_EQ(ScratchDir::read(data() / "blender" / "records" / "installed.json"), "[1]");
    // The original stays where it was, so this step copies where other old content is moved.
    EXPECT_EQ(ScratchDir::read(data() / "blender" / "installed.json"), "[1]");
    EXPECT_EQ(ScratchDir::read(data() / "max" / "records" / "installed.json"), "[3]");
    EXPECT_EQ(ScratchDir::read(data() / "max" / "installed.json"), "[2]");
}

// The obsolete name is removed from the root, the data folder, a workspace and a workspace's
// profiles folder. The one in the root goes because of the index written first; the next test has
// no index and keeps it.
TEST_F(LibraryLayout, ObsoleteProfilesFilesAreDeleted) {
    scratch_.write("root/records/installed.json", "[]");  // the root holds this system's index
    scratch_.write("root/profiles.json", "{}");
    scratch_.write("root/vantorel/max/profiles/profiles.json", "{}");
    scratch_.write("root/vantorel/profiles.json", "{}");
    scratch_.write("root/vantorel/blender/profiles.json", "{}");
    ASSERT_TRUE(ensure_library_layout_cached(root()).has_value());
    EXPECT_FALSE(fs::exists(root() / "profiles.json"));
    EXPECT_FALSE(fs::exists(data() / "max" / "profiles" / "profiles.json"));
    EXPECT_FALSE(fs::exists(data() / "profiles.json"));
    EXPECT_FALSE(fs::exists(data() / "blender" / "profiles.json"));
}

// The root has no records folder, so nothing shows that its blender, projects, temp or downloads
// folders belong to the library. Such common names have to stay as they are.
TEST_F(LibraryLayout, AHomeLikeRootWithoutAnIndexKeepsItsOwnFolders) {
    scratch_.write("root/blender/blender", "a Blender build");
    scratch_.write("root/blender/profiles.json", "{}");
    scratch_.write("root/projects/p.txt", "p");
    scratch_.write("root/temp/t.txt", "t");
    scratch_.write("root/downloads/d.txt", "d");
    scratch_.write("root/profiles.json", "{}");
    scratch_.write("root/profiles/profiles.json", "{}");
    // Taken before the preparation, to compare with what lies outside the data folder afterwards.
    const auto before = layout_tree(root());

    ASSERT_TRUE(ensure_library_layout_cached(root()).has_value());
    std::set<std::string> outside;
    for (const auto& path : layout_tree(root())) {
        // The prefix drops the data folder itself and all that is in it; nothing the test wrote
        // begins that way.
        if (!path.starts_with("vantorel")) outside.insert(path);
    }
    // Equality works both ways: nothing outside was lost, and nothing was added there.
    EXPECT_EQ(outside, before);
    // A root with nothing to bring in is marked as well.
    EXPECT_EQ(ScratchDir::read(layout_marker_path(root())), "4");
}

// The installed.json in the records folder marks this root as an old library, so its general names
// are taken over. projects, temp, Library and records go into the blender workspace, and
// downloads/updates becomes the data folder's own updates.
TEST_F(LibraryLayout, ARootWithAnIndexIsBroughtIntoTheDataFolder) {
    scratch_.write("root/records/installed.json", "[]");
    scratch_.write("root/profiles.json", "{}");
    scratch_.write("root/projects/p.txt", "p");
    scratch_.write("root/temp/t.txt", "t");
    scratch_.write("root/downloads/updates/u.msi", "u");
    scratch_.write("root/Library/模型/m.zip", "m");
    ASSERT_TRUE(ensure_library_layout_cached(root()).has_value());
    EXPECT_FALSE(fs::exists(root() / "profiles.json"));
    // The old folders must be gone themselves, not merely emptied.
    for (const char* gone : {"records", "projects", "temp", "downloads", "Library"})
        EXPECT_FALSE(fs::exists(root() / gone)) << gone;
    EXPECT_EQ(ScratchDir::read(data() / "blender" / "projects" / "p.txt"), "p");
    EXPECT_EQ(ScratchDir::read(data() / "blender" / "temp" / "t.txt"), "t");
    EXPECT_EQ(ScratchDir::read(data() / "updates" / "u.msi"), "u");
    EXPECT_EQ(ScratchDir::read(data() / "blender" / "Library" / "模型" / "m.zip"), "m");
    EXPECT_EQ(ScratchDir::read(data() / "blender" / "records" / "installed.json"), "[]");
}

// Even with an index, names such as temp and downloads directly below a file system's top folder
// are left alone.
TEST_F(LibraryLayout, TheTopFolderOfAFileSystemKeepsItsRootLevelNames) {
    scratch_.write("root/records/installed.json", "[]");
    scratch_.write("root/temp/t.txt", "t");
    scratch_.write("root/downloads/d.txt", "d");
    scratch_.write("root/vantorel/temp/x.txt", "x");
    // Makes root() count as a top folder for as long as this object lives.
    ScopedTopFolderForTest top(root());
    ASSERT_TRUE(ensure_library_layout_cached(root()).has_value());
    EXPECT_EQ(ScratchDir::read(root() / "temp" / "t.txt"), "t");
    EXPECT_EQ(ScratchDir::read(root() / "downloads" / "d.txt"), "d");
    EXPECT_EQ(ScratchDir::read(root() / "records" / "installed.json"), "[]");
    // The data folder's own older content is still brought in.
    EXPECT_EQ(ScratchDir::read(data() / "blender" / "temp" / "x.txt"), "x");
}

// The database stores absolute paths, so moving the workspace folder would leave them pointing at
// nothing. The path below the old folder is rewritten, and the linked picture outside it keeps its
// path.
TEST_F(LibraryLayout, ARelocatedWorkspaceHasItsPathsRebased) {
    const fs::path old_dir = root() / "blender";
    const fs::path linked = scratch_ / "elsewhere" / "linked.png";
    // Storing the records first creates old_dir/records/library.db, the one index in this root.
    ASSERT_TRUE(store_resource_records(old_dir, {record_at("a", old_dir / "Library" / "模型" / "a.zip"),
                                                 record_at("l", linked)})
                    .has_value());
    scratch_.write("root/blender/Library/模型/a.zip", "a");
    ASSERT_TRUE(ensure_library_layout_cached(root()).has_value());
    EXPECT_FALSE(fs::exists(old_dir));
    EXPECT_EQ(ScratchDir::read(data() / "blender" / "Library" / "模型" / "a.zip"), "a");
    auto paths = stored_paths(data() / "blender");
    std::sort(paths.begin(), paths.end());
    // root/blender/Library/模型/a.zip has become root/vantorel/blender/Library/模型/a.zip. Both lists
    // are sorted, as the order of the rows does not matter.
    std::vector<std::string> expected{(data() / "blender" / "Library" / "模型" / "a.zip").string(), linked.string()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(paths, expected);
}

// The new path still lies below the old folder: data/Library/... becomes data/blender/Library/...,
// and a second rebase from data to data/blender would yield data/blender/blender/Library/.... The
// run is broken off after some files have moved and before the records have, and is then repeated.
TEST_F(LibraryLayout, AnInterruptedUpgradeResumesWithoutRebasingTwice) {
    // A data folder without workspaces, as older versions kept it; its records point into it.
    const fs::path model = data() / "Library" / "模型" / "a.zip";
    // This path is below the data folder too, but in a folder that is not moved, so it must not
    // change.
    const fs::path linked = data() / "kept-by-hand" / "b.png";
    ASSERT_TRUE(store_resource_records(data(), {record_at("a", model), record_at("b", linked)}).has_value());
    scratch_.write("root/vantorel/Library/模型/a.zip", "a");
    scratch_.write("root/vantorel/projects/p.txt", "p");

    {
        // Library moves into the workspace; then moving projects fails (rename and copy both
        // refused), before the records have moved.
        base::FileFaults faults;
        // Refusing the rename alone would not be enough, because the move then falls back to
        // copying. An empty error code lets any other rename through.
        faults.rename = [](const fs::path& from, const fs::path&) {
            return from.filename() == "projects" ? std::make_error_code(std::errc::permission_denied) : std::error_code();
        };
        // This closes the fallback: the copy of p.txt cannot write a single byte.
        faults.write_capacity = [](const fs::path& file) -> std::optional<std::size_t> {
            if (file.filename() == "p.txt") return 0;
            return std::nullopt;
        };
        base::ScopedFileFaults scoped(std::move(faults));
        const auto failed = ensure_library_layout_cached(root());
        ASSERT_FALSE(failed.has_value());
        EXPECT_TRUE(failed.error().starts_with("移动失败：")) << failed.error();
    }
    // The records are still in their old place and the marker is missing, so the next call has to
    // take up the upgrade again.
    EXPECT_TRUE(fs::exists(data() / "records" / "library.db"));
    EXPECT_FALSE(fs::exists(layout_marker_path(root())));

    // The faults ended with the block, so this run can move what remains, while Library has
    // already been moved.
    ASSERT_TRUE(ensure_library_layout_cached(root()).has_value());
    EXPECT_EQ(ScratchDir::read(data() / "blender" / "Library" / "模型" / "a.zip"), "a");
    auto paths = stored_paths(data() / "blender");
    std::sort(paths.begin(), paths.end());
    // Written in sorted order: both paths share the data folder, and "blender" comes before
    // "kept-by-hand".
    EXPECT_EQ(paths, (std::vector<std::string>{(data() / "blender" / "Library" / "模型" / "a.zip").string(),
                                               linked.string()}));
}

// ---------------------------------------------------------------------------------------------
// The move primitives

TEST_F(LibraryLayout, RelocationMovesOrMerges) {
    // A missing source is no error; false tells the caller that nothing was moved.
    EXPECT_EQ(relocate_legacy_path(scratch_ / "missing", scratch_ / "to").value(), false);

    scratch_.write("a/x.txt", "x");
    // The parent folder deep does not exist yet and is created on the way.
    EXPECT_EQ(relocate_legacy_path(scratch_ / "a", scratch_ / "deep" / "b").value(), true);
    EXPECT_EQ(ScratchDir::read(scratch_ / "deep" / "b" / "x.txt"), "x");
    EXPECT_FALSE(fs::exists(scratch_ / "a"));

    // The target now holds an x.txt with other content, so this call merges: the old file becomes
    // x-2.txt, y.txt keeps its free name, and the source folder goes.
    scratch_.write("c/x.txt", "other");
    scratch_.write("c/y.txt", "y");
    EXPECT_EQ(relocate_legacy_path(scratch_ / "c", scratch_ / "deep" / "b").value(), true);
    EXPECT_EQ(ScratchDir::names_in(scratch_ / "deep" / "b"), (std::set<std::string>{"x.txt", "x-2.txt", "y.txt"}));
    EXPECT_FALSE(fs::exists(scratch_ / "c"));
}

// Both links lead out of the source folder. If either were followed, its name would turn up in the
// target.
TEST_F(LibraryLayout, MergingNeverFollowsLinks) {
    scratch_.write("outside/secret.txt", "s");
    scratch_.write("src/real.txt", "r");
    fs::create_directory_symlink(scratch_ / "outside", scratch_ / "src" / "folder-link");
    fs::create_symlink(scratch_ / "outside" / "secret.txt", scratch_ / "src" / "file-link");
    scratch_.write("dst", "a file in the way");

    ASSERT_TRUE(merge_folder_into(scratch_ / "src", scratch_ / "dst").has_value());
    // The target was a file, so the folder went beside it; the links were neither entered nor copied.
    EXPECT_EQ(ScratchDir::names_in(scratch_ / "dst-2"), std::set<std::string>{"real.txt"});
    EXPECT_EQ(ScratchDir::read(scratch_ / "dst"), "a file in the way");
    // Merging copies and leaves the source in place, whereas relocate_legacy_path above removed
    // it.
    EXPECT_TRUE(fs::exists(scratch_ / "src" / "real.txt")) << "the source stays";
}

// A database whose last transaction is still in its write-ahead log, as an unclean exit leaves it:
// the database file and its -wal copied while the writer had not checkpointed.
void write_database_with_pending_log(const fs::path& library_dir, const std::vector<LocalResourceFile>& records) {
    // An ASSERT that fails here ends this helper but not the test that called it.
    ASSERT_TRUE(store_resource_records(library_dir, records).has_value());
    const fs::path db_file = library_dir / "records" / "library.db";
    // The pending change is made in a second file, so the library's own database is not opened for
    // it.
    const fs::path staging = library_dir.parent_path() / "staging.db";
    fs::copy_file(db_file, staging);
    {
        auto db = test::open_raw(staging);
        // Without automatic checkpoints the update below stays in the log instead of reaching the
        // database file.
        ASSERT_EQ(test::exec_sql(db.get(), "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"), "");
        ASSERT_EQ(test::exec_sql(db.get(), "UPDATE resource_files SET title = 'from the log'"), "");
        // Both copies have to be made while db is open: when the last connection closes, SQLite
        // writes the log back and deletes it.
        fs::copy_file(staging, db_file, fs::copy_options::overwrite_existing);
        fs::copy_file(fs::path(staging.string() + "-wal"), fs::path(db_file.string() + "-wal"),
                      fs::copy_options::overwrite_existing);
    }
    // The -shm file is SQLite's index of the log and is rebuilt on opening; one left from earlier
    // use would not match the new log.
    fs::remove(fs::path(db_file.string() + "-shm"));
}

TEST_F(LibraryLayout, ALegacyDatabaseCopiedAsAFileKeepsWhatItsLogHolds) {
    const fs::path old_dir = scratch_ / "old";
    write_database_with_pending_log(old_dir, {record_at("a", old_dir / "a.zip")});
    // The target has no database yet, so there are no rows to merge with and the file is taken
    // over whole.
    ASSERT_TRUE(merge_folder_into(old_dir / "records", scratch_ / "new" / "records").has_value());
    // No -wal comes along, so the content of the log has to be inside library.db itself.
    EXPECT_EQ(ScratchDir::names_in(scratch_ / "new" / "records"), std::set<std::string>{"library.db"});
    auto db = test::open_raw(scratch_ / "new" / "records" / "library.db");
    EXPECT_EQ(test::query_value(db.get(), "SELECT title FROM resource_files"), "from the log");
}

// Three rows, three outcomes: same-id is already known by its id; p points at Library/taken.zip,
// which t already holds below the target's own folder; fresh matches neither and is added.
TEST_F(LibraryLayout, ALegacyDatabaseIsMergedRowByRow) {
    const fs::path old_dir = scratch_ / "old";
    const fs::path new_dir = scratch_ / "new";
    ASSERT_TRUE(store_resource_records(new_dir, {record_at("same-id", new_dir / "x.zip"),
                                                 record_at("t", new_dir / "Library" / "taken.zip")})
                    .has_value());
    ASSERT_TRUE(store_resource_records(old_dir, {record_at("same-id", old_dir / "other.zip"),
                                                 record_at("p", old_dir / "Library" / "taken.zip"),
                                                 record_at("fresh", old_dir / "Library" / "fresh.zip")})
                    .has_value());
    ASSERT_TRUE(merge_legacy_library_file(old_dir / "records" / "library.db", new_dir / "records" / "library.db")
                    .has_value());
    auto records = load_library_records(new_dir);
    ASSERT_TRUE(records.has_value());
    std::set<std::string> ids;
    for (const auto& record : *records) ids.insert(record.resource_id);
    EXPECT_EQ(ids, (std::set<std::string>{"same-id", "t", "fresh"}));
}

// Both old records are already covered, so the merge should end without opening a transaction, let
// alone inserting.
TEST_F(LibraryLayout, ALegacyDatabaseWhoseRecordsTheTargetHoldsWritesNothing) {
    const fs::path old_dir = scratch_ / "old";
    const fs::path new_dir = scratch_ / "new";
    ASSERT_TRUE(store_resource_records(new_dir, {record_at("a", new_dir / "x.zip"),
                                                 record_at("t", new_dir / "Library" / "taken.zip")})
                    .has_value());
    // One by id, one by its path below its own library folder.
    ASSERT_TRUE(store_resource_records(old_dir, {record_at("a", old_dir / "elsewhere.zip"),
                                                 record_at("p", old_dir / "Library" / "taken.zip")})
                    .has_value());
    test::StatementRecorder recorder;
    {
        // The observer sees the databases opened inside this block. It goes before the records are
        // loaded below, so those statements are not recorded.
        ScopedDatabaseOpenObserver observer([&](sqlite3* db) { recorder.attach(db); });
        ASSERT_TRUE(merge_legacy_library_file(old_dir / "records" / "library.db", new_dir / "records" / "library.db")
                        .has_value());
    }
    for (const auto& [db, statements] : recorder.take())
        for (const auto& sql : statements) {
            // A single BEGIN on any connection would already mean that the merge had started to
            // write.
            EXPECT_EQ(sql.find("BEGIN"), std::string::npos) << sql;
            EXPECT_EQ(sql.find("INSERT"), std::string::npos) << sql;
        }
    std::set<std::string> ids;
    const auto loaded = load_library_records(new_dir);  // kept: value() of a temporary would dangle in the loop
    ASSERT_TRUE(loaded) << loaded.error();
    for (const auto& record : *loaded) ids.insert(record.resource_id);
    EXPECT_EQ(ids, (std::set<std::string>{"a", "t"}));
}

TEST_F(LibraryLayout, LegacyStateFilesBothSidesHoldAreMergedEntryByEntry) {
    // Writes a list with one plug-in through the program's own JSON codec, so that the merge can
    // read the file.
    const auto plugins = [](const std::string& id) {
        InstalledPlugin plugin;
        plugin.plugin_id = id;
        plugin.install_directory = "/p/" + id;
        return vantorel::json::to_pretty(std::vector<InstalledPlugin>{plugin});
    };
    scratch_.write("old/records/installed.json", plugins("old"));
    scratch_.write("new/records/installed.json", plugins("new"));
    scratch_.write("old/profiles/resource-categories.json", R"({"categories":["模型","贴图"]})");
    // A folder stands where the categories file should go, which rules out merging the two.
    fs::create_directories(scratch_ / "new" / "profiles" / "resource-categories.json");
    scratch_.write("old/profiles/notes.json", "mine");
    scratch_.write("new/profiles/notes.json", "theirs");
    const auto merged = merge_folder_into(scratch_ / "old", scratch_ / "new");
    ASSERT_TRUE(merged.has_value()) << merged.error();

    // The lists became one file; an ordinary name clash would have left an installed-2.json.
    EXPECT_EQ(ScratchDir::names_in(scratch_ / "new" / "records"), std::set<std::string>{"installed.json"});
    const std::string installed = ScratchDir::read(scratch_ / "new" / "records" / "installed.json");
    // Entries already in the target come before those brought in.
    EXPECT_LT(installed.find("\"pluginId\": \"new\""), installed.find("\"pluginId\": \"old\"")) << installed;
    // A state file whose destination is a folder goes beside it; other files are not merged.
    EXPECT_EQ(ScratchDir::names_in(scratch_ / "new" / "profiles"),
              (std::set<std::string>{"resource-categories.json", "resource-categories-2.json", "notes.json",
                                     "notes-2.json"}));
    EXPECT_EQ(ScratchDir::read(scratch_ / "new" / "profiles" / "resource-categories-2.json"),
              R"({"categories":["模型","贴图"]})");
}

// Text that does not parse cannot be merged entry by entry, and passing over it would lose the old
// list. The whole merge fails and the target's file keeps its content.
TEST_F(LibraryLayout, AnUnreadableLegacyStateFileStopsTheMerge) {
    scratch_.write("old/records/installed.json", "[{broken");
    scratch_.write("new/records/installed.json", "[]");
    const auto merged = merge_folder_into(scratch_ / "old", scratch_ / "new");
    ASSERT_FALSE(merged.has_value());
    EXPECT_TRUE(merged.error().starts_with("读取 ")) << merged.error();
    EXPECT_EQ(ScratchDir::read(scratch_ / "new" / "records" / "installed.json"), "[]");
}

// ---------------------------------------------------------------------------------------------
// The front end's permission

TEST(LibraryDataFolderPermission, IsGrantedOrAnswersTheShellsText) {
    ConfigSandbox sandbox;
    ScratchDir scratch;
    const fs::path root = scratch / "lib";
    // After JSON decoding the setting reads as a blank, a quote, the path, a quote and a blank.
    // The folder returned below shows that blanks and quotes are stripped.
    ConfigSandbox::write(sandbox.config_dir() / "settings.json", R"({"rootDirectory":" \")" + root.string() + R"(\" "})");
    fs::create_directories(root / "vantorel");

    auto shell = platform::headless::HeadlessShell::create(1);
    const auto allowed = allow_manager_data_dir_for_webview(*shell);
    ASSERT_TRUE(allowed.has_value()) << allowed.error();
    EXPECT_EQ(*allowed, root / "vantorel");
    // The data folder alone is opened to the front end, not the whole root.
    EXPECT_EQ(shell->asset_scope().allowed_directories(), std::vector<fs::path>{root / "vantorel"});
    scratch.write("lib/vantorel/shared/temp/p.jpg", "jpg");
    // The file is written after the grant and lies two folders down, so the permission covers new
    // files in subfolders too.
    EXPECT_TRUE(shell->asset_scope().is_allowed(root / "vantorel" / "shared" / "temp" / "p.jpg"));

    // From here on the scope turns requests down, and its text has to reach the caller unchanged.
    shell->asset_scope().refuse_for_test("asset scope refused");
    EXPECT_EQ(allow_manager_data_dir_for_webview(*shell).error(), "asset scope refused");
    shell->shutdown();
}

}  // namespace
