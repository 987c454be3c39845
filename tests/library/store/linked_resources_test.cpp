/*
 * Tests the steps that turn something outside the library into a library record: normalising link
 * paths into keys, presenting local plugins as linked resources, copying or moving a resource's
 * files under a new name, rebasing the record's paths and merging it into a list. The file
 * operations run on scratch folders, with faults injected to force failures halfway. For merging,
 * the one-record function serves as the reference that the batch function must match exactly. A
 * last test checks the listing built from the category store alone.
 */
#include <algorithm>
#include <cerrno>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "library/store/category_store.hpp"
#include "library/store/linked_resource_keys.hpp"
#include "library/store/linked_resources.hpp"
#include "library/store/resource_listing.hpp"
#include "platform/errno_text.hpp"
#include "preview/files/preview_images.hpp"
#include "records/json_codec.hpp"
#include "support/held_library_lock.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::library;

namespace {

using vantorel::test::library_lock;

// A key has forward slashes and no trailing slash, but keeps letter case and ".." as written.
TEST(LinkPathKey, VerbatimPrefixesAndSlashes) {
    // The UNC form of the verbatim prefix becomes "//" and is recognised in either case; the plain
    // form is dropped. So "\\?\UNC\server\share\addon" and "\\server\share\addon" share the key
    // "//server/share/addon".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(\\?\UNC\server\share\addon)", "//server/share/addon"},
        {R"(\\server\share\addon)", "//server/share/addon"},
        {R"(\\?\unc\Server\Share\Addon\)", "//Server/Share/Addon"},
        {"//?/C:/x/", "C:/x"},
        {R"(\\?\D:\Tools\MyAddon)", "D:/Tools/MyAddon"},
        {"/opt/Tools/MyAddon//", "/opt/Tools/MyAddon"},
        {"/opt/tools/../Tools", "/opt/tools/../Tools"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(link_path_key(input), expected) << input;
}

// A plugin that passes every condition for being linked as long as its folder lies outside the
// plugins folder. The cases below each spoil one condition. No version id is set, so record ids
// end in ":default".
InstalledPlugin local_plugin(std::string install_directory) {
    InstalledPlugin plugin;
    plugin.plugin_id = "local-plugin-abc";
    plugin.slug = "my-addon";
    plugin.name = "My Addon";
    plugin.version = "1.2";
    plugin.platform = "Blender";
    plugin.install_directory = std::move(install_directory);
    plugin.installed_at = 1700000000;
    plugin.local_only = true;
    return plugin;
}

// Three things must hold together: the id prefix, the local-only flag and an install folder that
// is not blank and not at or below the plugins folder.
TEST(LinkedPluginRecord, OnlyLocalPluginsOutsideThePluginsFolder) {
    test::ScratchDir dir;
    const fs::path plugins = dir / "blender" / "plugins";
    fs::create_directories(plugins / "inside");
    // The name starts with "plugins" but it is a sibling. Comparing the paths as plain text
    // prefixes would wrongly take it for a folder inside.
    fs::create_directories(dir / "blender" / "plugins-other");

    struct Case {
        std::string name;
        InstalledPlugin plugin;
        bool linked;
    };
    // Takes the plugin by value, so each change stays within its own case.
    auto with = [](InstalledPlugin plugin, auto change) {
        change(plugin);
        return plugin;
    };
    const std::vector<Case> cases = {
        {"the plug-ins folder itself", local_plugin(plugins.string() + "/"), false},
        {"below the plug-ins folder", local_plugin((plugins / "inside").string()), false},
        {"a sibling sharing the prefix", local_plugin((dir / "blender" / "plugins-other").string()), true},
        {"outside", local_plugin("/opt/tools/MyAddon"), true},
        {"no local prefix", with(local_plugin("/opt/tools/MyAddon"), [](auto& p) { p.plugin_id = "plugin-x"; }), false},
        {"not local only", with(local_plugin("/opt/tools/MyAddon"), [](auto& p) { p.local_only = false; }), false},
        {"blank install folder", local_plugin(" \t"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(linked_plugin_record(c.plugin, plugins).has_value(), c.linked) << c.name;
}

// Walks through missing, existing, file and folder-marked installs, since the asset folder, status
// and size of the record depend on what is on disk.
TEST(LinkedPluginRecord, PresentsTheInstallFolderAsStored) {
    test::ScratchDir dir;
    const fs::path plugins = dir / "plugins";
    const fs::path folder = dir / "tools" / "ReadyAddon";
    fs::create_directories(folder);
    const fs::path archive = dir.write("tools/addon.zip", "12345");

    // Missing folder, stored with blanks around it, no version id.
    auto missing = linked_plugin_record(local_plugin("  /opt/tools/MyAddon "), plugins);
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->resource_id, "legacy-plugin:local-plugin-abc:default");
    // The stored text is kept with its blanks, while the asset folder below is worked out from the
    // trimmed path: "  /opt/tools/MyAddon " gives "/opt/tools".
    EXPECT_EQ(missing->file_path, "  /opt/tools/MyAddon ");
    EXPECT_EQ(missing->origin_path, "  /opt/tools/MyAddon ");
    EXPECT_EQ(missing->asset_directory, "/opt/tools");
    EXPECT_FALSE(missing->favorite);
    EXPECT_EQ(missing->import_mode, "link");
    EXPECT_EQ(missing->import_status, "missing");
    EXPECT_EQ(missing->category, "插件");
    EXPECT_EQ(missing->asset_type, "plugin");
    // The subcategory holds the plugin's platform and the file type its version text, as a plugin
    // has no file extension to show.
    EXPECT_EQ(missing->subcategory, "Blender");
    EXPECT_EQ(missing->file_type, "1.2");
    EXPECT_EQ(missing->title, "My Addon");
    EXPECT_EQ(missing->slug, "my-addon");
    EXPECT_EQ(missing->downloaded_at, 1700000000u);
    EXPECT_EQ(missing->file_size, 0u);

    // An existing folder with a version id: the folder is its own asset folder, link ready.
    auto plugin = local_plugin(folder.string());
    // The blanks must not reach the id, which ends in ":v7".
    plugin.version_id = " v7 ";
    auto ready = linked_plugin_record(plugin, plugins);
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(ready->resource_id, "legacy-plugin:local-plugin-abc:v7");
    EXPECT_EQ(ready->asset_directory, folder.string());
    EXPECT_EQ(ready->import_status, "ready");
    EXPECT_EQ(ready->file_size, 0u);

    // A file: its folder is the asset folder and its length the size.
    auto file = linked_plugin_record(local_plugin(archive.string()), plugins);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->asset_directory, (dir / "tools").string());
    EXPECT_EQ(file->file_size, 5u);

    // A missing install marked as a folder keeps the install text as its asset folder.
    auto marked = local_plugin("/opt/tools/Gone");
    // This version text marks a folder install. Nothing is on disk to show that it is a folder, so
    // the marker decides: without it the parent "/opt/tools" would be used, as in the first case.
    marked.version = "文件夹";
    EXPECT_EQ(linked_plugin_record(marked, plugins)->asset_directory, "/opt/tools/Gone");

    // A missing install stored with a trailing slash and a blank version id.
    auto slashed = local_plugin("/opt/tools/MyAddon/");
    slashed.version_id = "  ";
    auto slashed_record = linked_plugin_record(slashed, plugins);
    ASSERT_TRUE(slashed_record.has_value());
    // The trailing slash has to go before the parent is taken. In std::filesystem the parent of
    // "/opt/tools/MyAddon/" is "/opt/tools/MyAddon", which would be one level too deep.
    EXPECT_EQ(slashed_record->asset_directory, "/opt/tools");
    EXPECT_EQ(slashed_record->resource_id, "legacy-plugin:local-plugin-abc:default");
}

// A linked material Oak.mat with its preview Oak.jpg and texture folder Oak.maps, adopted as
// Elm.mat into a library folder.
struct OakFiles {
    test::ScratchDir dir;
    // These paths are initialised from dir and from each other, so the order of the members
    // matters.
    fs::path outside = dir / "outside";
    fs::path library = dir / "library" / "材质" / "木材";
    fs::path target = library / "Elm.mat";
    LocalResourceFile record;

    OakFiles() {
        dir.write("outside/Oak.mat", "material");
        dir.write("outside/Oak.jpg", "preview");
        dir.write("outside/Oak.maps/albedo.png", "albedo");
        // Shares the letters "Oak" but not the stem followed by a dot, so it is no companion and
        // must stay where it is.
        dir.write("outside/Oakwood.jpg", "unrelated");
        // The folder exists but the target file does not; the adoption has to create that itself.
        fs::create_directories(library);
        record.resource_id = "oak";
        record.title = "Oak";
        record.category = "材质";
        record.asset_type = "material";
        record.file_path = (outside / "Oak.mat").string();
        record.preview_path = (outside / "Oak.jpg").string();
        record.asset_directory = outside.string();
        record.import_mode = "link";
        record.origin_path = record.file_path;
    }
    fs::path source() const { return outside / "Oak.mat"; }
};

// A companion keeps what follows the stem: "Oak.jpg" becomes "Elm.jpg" and "Oak.maps" becomes
// "Elm.maps", with the folder's content unchanged. Copy and move must give the same result in the
// library and differ in what stays outside.
TEST(AdoptionFiles, CopyAndMoveCarryTheCompanionsToTheNewStem) {
    for (const bool move : {false, true}) {
        SCOPED_TRACE(move ? "move" : "copy");
        OakFiles oak;
        const auto done = move ? move_resource_files(library_lock(), oak.record, oak.source(), oak.target)
                               : copy_resource_files(library_lock(), oak.record, oak.source(), oak.target);
        ASSERT_TRUE(done.has_value()) << done.error();
        EXPECT_EQ(test::ScratchDir::read(oak.library / "Elm.mat"), "material");
        EXPECT_EQ(test::ScratchDir::read(oak.library / "Elm.jpg"), "preview");
        EXPECT_EQ(test::ScratchDir::read(oak.library / "Elm.maps" / "albedo.png"), "albedo");
        // The files go directly into the library folder under the new stem, with no extra "Elm"
        // folder around them.
        EXPECT_FALSE(fs::exists(oak.library / "Elm"));
        // After a move the three sources are gone; after a copy they are still there.
        EXPECT_EQ(fs::exists(oak.outside / "Oak.mat"), !move);
        EXPECT_EQ(fs::exists(oak.outside / "Oak.jpg"), !move);
        EXPECT_EQ(fs::exists(oak.outside / "Oak.maps"), !move);
        EXPECT_TRUE(fs::exists(oak.outside / "Oakwood.jpg"));
    }
}

TEST(AdoptionFiles, ATakenCompanionNameRefusesBeforeAnythingChanges) {
    for (const bool move : {false, true}) {
        SCOPED_TRACE(move ? "move" : "copy");
        OakFiles oak;
        // Elm.mat itself is free and just the preview's new name is taken. Checking the main
        // target alone would let the operation start and then fail or overwrite this picture.
        oak.dir.write("library/材质/木材/Elm.jpg", "someone else's picture");
        const auto done = move ? move_resource_files(library_lock(), oak.record, oak.source(), oak.target)
                               : copy_resource_files(library_lock(), oak.record, oak.source(), oak.target);
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), "目标标签中已存在同名文件：" + (oak.library / "Elm.jpg").string());
        EXPECT_EQ(test::ScratchDir::read(oak.library / "Elm.jpg"), "someone else's picture");
        // No Elm.mat next to the picture shows that the main file was not copied before the clash
        // was found.
        EXPECT_EQ(test::ScratchDir::names_in(oak.library), std::set<std::string>{"Elm.jpg"});
        EXPECT_EQ(test::ScratchDir::names_in(oak.outside),
                  (std::set<std::string>{"Oak.mat", "Oak.jpg", "Oak.maps", "Oakwood.jpg"}));
    }
}

// A move is all or nothing: the main file has already been moved when the preview fails, so it
// must be moved back.
TEST(AdoptionFiles, AFailedPreviewMovePutsTheMainFileBack) {
    OakFiles oak;
    const fs::path preview = oak.outside / "Oak.jpg";
    base::FileFaults faults;
    // Fails just the preview's move and lets others through, including the one that takes the main
    // file back.
    faults.rename = [&](const fs::path& from, const fs::path&) {
        return from == preview ? std::error_code(EIO, std::generic_category()) : std::error_code();
    };
    // A move may fall back to copying when a rename fails. Allowing no bytes for Elm.jpg closes
    // that way too, so the preview cannot arrive by either route.
    faults.write_capacity = [&](const fs::path& file) -> std::optional<std::size_t> {
        if (file == oak.library / "Elm.jpg") return 0;
        return std::nullopt;
    };
    // Faults apply until this object goes out of scope. It is declared after the objects its
    // callbacks refer to, so it is destroyed before them.
    base::ScopedFileFaults scoped(faults);

    const auto done = move_resource_files(library_lock(), oak.record, oak.source(), oak.target);
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().starts_with("移动资源文件失败：")) << done.error();
    EXPECT_EQ(test::ScratchDir::read(oak.outside / "Oak.mat"), "material");
    EXPECT_EQ(test::ScratchDir::read(oak.outside / "Oak.jpg"), "preview");
    EXPECT_TRUE(fs::exists(oak.outside / "Oak.maps" / "albedo.png"));
    // An empty folder means that neither the main file nor a started, empty Elm.jpg was left
    // behind.
    EXPECT_TRUE(test::ScratchDir::names_in(oak.library).empty());
}

// Each rename fails with EXDEV, the error for a move across file systems, so every file and the
// texture folder must be copied and the source then removed.
TEST(AdoptionFiles, AMoveBetweenFileSystemsCopiesAndRemovesTheSource) {
    OakFiles oak;
    base::FileFaults faults;
    faults.rename = [](const fs::path&, const fs::path&) { return std::error_code(EXDEV, std::generic_category()); };
    base::ScopedFileFaults scoped(faults);

    const auto done = move_resource_files(library_lock(), oak.record, oak.source(), oak.target);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(test::ScratchDir::read(oak.library / "Elm.maps" / "albedo.png"), "albedo");
    EXPECT_EQ(test::ScratchDir::read(oak.library / "Elm.mat"), "material");
    // The unrelated picture is all that remains, so the fallback removed the companions as well as
    // the main file.
    EXPECT_EQ(test::ScratchDir::names_in(oak.outside), std::set<std::string>{"Oakwood.jpg"});
}

// Unlike a move, a failed copy is not undone: the sources are still complete, so nothing is lost
// by leaving the copies already made.
TEST(AdoptionFiles, AFailedCopyKeepsTheCopiesMade) {
    OakFiles oak;
    base::FileFaults faults;
    // No room for the preview makes its write fail with ENOSPC, whose text must come back as the
    // whole error.
    faults.write_capacity = [&](const fs::path& file) -> std::optional<std::size_t> {
        if (file == oak.library / "Elm.jpg") return 0;
        return std::nullopt;
    };
    base::ScopedFileFaults scoped(faults);

    const auto done = copy_resource_files(library_lock(), oak.record, oak.source(), oak.target);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), platform::errno_text(ENOSPC));
    // The resource's own file is copied first and stays.
    EXPECT_EQ(test::ScratchDir::read(oak.library / "Elm.mat"), "material");
    EXPECT_TRUE(fs::exists(oak.outside / "Oak.mat"));
    EXPECT_TRUE(fs::exists(oak.outside / "Oak.jpg"));
}

// Rebasing changes the paths in the record and does no file work. It runs after the copy or move,
// so the result must be the same whether or not the old file still exists.
TEST(AdoptionFiles, RebasedPathsFollowTheNewFile) {
    struct Case {
        std::string name;
        bool folder_resource;
        bool moved;
    };
    const std::vector<Case> cases = {
        {"file by copy", false, false},
        {"file by move", false, true},
        {"folder by copy", true, false},
        {"folder by move", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScratchDir dir;
        const fs::path outside = dir / "outside";
        const fs::path library = dir / "library" / "模型";
        LocalResourceFile record;
        fs::path old_file, new_file;
        if (c.folder_resource) {
            old_file = outside / "Oak";
            new_file = library / "Oak-2";
            dir.write("outside/Oak/scene.blend", "blend");
            record.file_path = old_file.string();
            record.asset_directory = old_file.string();
            // This preview lies beside the folder and is named after it, so it follows the new
            // name: "Oak.preview.jpg" becomes "Oak-2.preview.jpg".
            record.preview_path = (outside / "Oak.preview.jpg").string();
            record.blend_path = (old_file / "scene.blend").string();
        } else {
            old_file = outside / "Oak.mat";
            new_file = library / "Elm.mat";
            dir.write("outside/Oak.mat", "m");
            // Stored with blanks around it; the rebased path must be the clean new one.
            record.file_path = " " + old_file.string() + " ";
            record.asset_directory = outside.string();
            // Not written to disk, so the path has to follow by its folder and name alone, without
            // a check that the file exists.
            record.preview_path = (outside / "Oak.preview.jpg").string();
            // Right folder, wrong name: "Oakwood" is not "Oak" followed by a dot, so the path
            // stays.
            record.thumbnail_path = (outside / "Oakwood.jpg").string();
            // Right name, wrong folder: a path follows only when it lies beside the old file.
            record.render_preview_path = (dir / "elsewhere" / "Oak.jpg").string();
        }
        // Arbitrary text that must survive, since the origin records where the resource came from
        // and not where it is now.
        record.origin_path = "kept";
        fs::create_directories(library);
        if (c.moved)
            fs::rename(old_file, new_file);
        else
            fs::copy(old_file, new_file, fs::copy_options::recursive);

        rebase_paths_to_new_file(record, old_file, new_file);
        EXPECT_EQ(record.file_path, new_file.string());
        EXPECT_EQ(record.origin_path, "kept");
        if (c.folder_resource) {
            EXPECT_EQ(record.asset_directory, new_file.string());
            EXPECT_EQ(record.preview_path, (library / "Oak-2.preview.jpg").string());
            // Inside the folder nothing follows by name.
            EXPECT_EQ(record.blend_path, (old_file / "scene.blend").string());
        } else {
            EXPECT_EQ(record.asset_directory, library.string());
            EXPECT_EQ(record.preview_path, (library / "Elm.preview.jpg").string());
            EXPECT_EQ(record.thumbnail_path, (outside / "Oakwood.jpg").string());
            EXPECT_EQ(record.render_preview_path, (dir / "elsewhere" / "Oak.jpg").string());
        }
    }
}

// An asset folder is usually replaced by the new file's parent. One named after the stem is a
// companion and is renamed like the others, from "Oak.maps" to "Elm.maps".
TEST(AdoptionFiles, AnAssetFolderNamedAfterTheStemFollowsIt) {
    test::ScratchDir dir;
    dir.write("outside/Oak.mat", "m");
    dir.write("outside/Oak.maps/a.png", "a");
    LocalResourceFile record;
    record.file_path = (dir / "outside" / "Oak.mat").string();
    record.asset_directory = (dir / "outside" / "Oak.maps").string();
    rebase_paths_to_new_file(record, dir / "outside" / "Oak.mat", dir / "library" / "Elm.mat");
    EXPECT_EQ(record.asset_directory, (dir / "library" / "Elm.maps").string());

    record.asset_directory = "  ";
    // The asset folder is blank and the new path is a bare name without a parent, so the file's
    // own path is used instead of an empty text.
    rebase_paths_to_new_file(record, dir / "library" / "Elm.mat", fs::path("Top.mat"));
    EXPECT_EQ(record.asset_directory, "Top.mat");
}

// The undo item needs the record as it was before adoption, since rebasing would replace the paths
// and place it refers to.
TEST(AdoptionFiles, UndoItemComesFromTheRecordAsItWas) {
    LocalResourceFile record;
    record.resource_id = "m1";
    record.category = "模型";
    // A blank subcategory comes out as "未分类" instead of blanks.
    record.subcategory = "  ";
    record.renderer = "scene";
    record.file_path = "/outside/chair.fbx";
    record.origin_path = "/outside/original/chair.fbx";
    const auto item = adoption_undo_item(record);
    EXPECT_EQ(item.resource_id, "m1");
    EXPECT_EQ(item.category, "模型");
    EXPECT_EQ(item.subcategory, "未分类");
    EXPECT_EQ(item.section, "场景");
    EXPECT_EQ(item.kind, "cut");
    // The origin wins over the current file path, which differs here so that a mix-up would show.
    EXPECT_EQ(item.original_file_path, "/outside/original/chair.fbx");
}

// Uses a fake generator, so no HDR is decoded; the test checks the arguments passed on and how the
// answer is handled.
TEST(AdoptionFiles, HdrPreviewIsThePairGeneratedBesideTheFile) {
    std::vector<std::tuple<std::string, std::string, bool>> calls;
    // Captured by reference, so the same fake can succeed on the first call and fail on the
    // second.
    bool fail = false;
    preview::PreviewGeneratorFakes fakes;
    fakes.generate = [&](const fs::path& path, std::string_view kind,
                         bool beside) -> std::expected<preview::PreviewPathTexts, std::string> {
        calls.emplace_back(path.string(), std::string(kind), beside);
        if (fail) return std::unexpected(std::string("无法读取 HDR"));
        return preview::PreviewPathTexts{"/lib/sky.thumb.jpg", "/lib/sky.preview.jpg"};
    };
    preview::ScopedPreviewGeneratorFakes scoped(fakes);

    const auto made = adopted_hdr_preview("/lib/sky.hdr");
    // The generator's pair has the thumbnail first. Checking both fields by name catches a swap.
    EXPECT_EQ(made.preview, "/lib/sky.preview.jpg");
    EXPECT_EQ(made.thumbnail, "/lib/sky.thumb.jpg");
    fail = true;
    // A preview that cannot be made gives two empty texts and no error, so a broken HDR does not
    // have to stop the adoption.
    const auto failed = adopted_hdr_preview("/lib/sky.hdr");
    EXPECT_TRUE(failed.preview.empty());
    EXPECT_TRUE(failed.thumbnail.empty());
    ASSERT_EQ(calls.size(), 2u);
    // The last value asks for the pair beside the file, not in a cache elsewhere.
    EXPECT_EQ(calls[0], std::make_tuple(std::string("/lib/sky.hdr"), std::string("hdr"), true));
}

// A plain record, without Blender asset data. When merged it is matched by id or by file.
LocalResourceFile entry(std::string id, std::string file) {
    LocalResourceFile record;
    record.resource_id = std::move(id);
    record.title = "Title " + record.resource_id;
    record.file_path = std::move(file);
    return record;
}

// An entry for one asset inside a blend file. Several can share the file, so they are told apart
// by file, kind and datablock together.
LocalResourceFile blender_entry(std::string id, std::string file, std::string datablock) {
    LocalResourceFile record = entry(std::move(id), std::move(file));
    record.blender_asset = BlenderLibraryAsset{};
    record.blender_asset->kind = "material";
    record.datablock = std::move(datablock);
    return record;
}

std::vector<std::string> linked_ids(const std::vector<LocalResourceFile>& records) {
    std::vector<std::string> ids;
    for (const auto& record : records) ids.push_back(record.resource_id);
    return ids;
}

// The incoming record has the id of "a" and the file of "b". Both go, it is appended at the end,
// and "c" moves up to the front.
TEST(MergeRelocatedRecord, APlainRecordReplacesItsIdAndItsFile) {
    std::vector<LocalResourceFile> records = {entry("a", "/lib/Oak.mat"), entry("b", "/lib/Elm.mat"),
                                              entry("c", "/lib/Ash.mat")};
    auto relocated = entry("a", "/lib/Elm.mat");
    relocated.title = "moved";
    merge_relocated_record(records, relocated);
    EXPECT_EQ(linked_ids(records), (std::vector<std::string>{"c", "a"}));
    EXPECT_EQ(records.back().title, "moved");
}

// A Blender entry that matches an earlier one by id or by asset keeps the earlier id, title, tags,
// favourite mark and placement, so rescanning a file does not lose what the user set.
TEST(MergeRelocatedRecord, ABlenderEntryTakesOverTheEarlierEntrysUserData) {
    auto earlier = blender_entry("old-id", "/lib/wood.blend", "Wood");
    earlier.title = "My wood";
    earlier.tags = {"warm"};
    earlier.favorite = true;
    earlier.subcategory = "地板";
    earlier.section = "custom-1";
    // These two share the blend file with the incoming entry but are not the same asset. Unlike a
    // plain record, a Blender entry must leave them in the list.
    const auto same_file_other_asset = blender_entry("stone", "/lib/wood.blend", "Stone");
    const auto plain_same_file = entry("plain", "/lib/wood.blend");

    struct Case {
        std::string name;
        LocalResourceFile incoming;
        std::vector<std::string> ids;
        bool takes_over;
    };
    // Both file and datablock differ from the earlier entry, so the id alone has to make the
    // match.
    auto same_id = blender_entry("old-id", "/lib/elsewhere.blend", "Renamed");
    const std::vector<Case> cases = {
        {"same file, kind and datablock", blender_entry("new-id", "/lib/wood.blend", "Wood"),
         {"stone", "plain", "old-id"}, true},
        {"same id", same_id, {"stone", "plain", "old-id"}, true},
        {"no earlier entry", blender_entry("new-id", "/lib/wood.blend", "Metal"),
         {"old-id", "stone", "plain", "new-id"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<LocalResourceFile> records = {earlier, same_file_other_asset, plain_same_file};
        merge_relocated_record(records, c.incoming);
        // The merged entry always ends up last. In the first case "new-id" disappears, because
        // "old-id" is carried over.
        EXPECT_EQ(linked_ids(records), c.ids);
        const auto& merged = records.back();
        // The technical data comes from the incoming record even when the user's data is taken
        // from the earlier one.
        EXPECT_EQ(merged.datablock, c.incoming.datablock);
        if (c.takes_over) {
            EXPECT_EQ(merged.title, "My wood");
            EXPECT_EQ(merged.tags, std::vector<std::string>{"warm"});
            EXPECT_TRUE(merged.favorite);
            EXPECT_EQ(merged.subcategory, "地板");
            EXPECT_EQ(merged.section, "custom-1");
        } else {
            EXPECT_EQ(merged.title, c.incoming.title);
            EXPECT_FALSE(merged.favorite);
        }
    }
}

// Merging many records at once gives what merging them one after the other gives.
TEST(MergeRelocatedRecord, ManyAtOnceEqualOneAfterTheOther) {
    // The incoming records also affect one another, so the batch must see its own earlier results.
    // Working through the list leaves stone, plain, old-id, a, e, x, c: "e" displaces "d", "y" is
    // merged into "x", and "c" moves to the end although nothing in it changed.
    auto earlier = blender_entry("old-id", "/lib/wood.blend", "Wood");
    earlier.title = "My wood";
    const std::vector<LocalResourceFile> list = {earlier, blender_entry("stone", "/lib/wood.blend", "Stone"),
                                                 entry("plain", "/lib/wood.blend"), entry("a", "/lib/Oak.mat"),
                                                 entry("b", "/lib/Elm.mat"), entry("c", "/lib/Ash.mat")};
    auto moved = entry("a", "/lib/Elm.mat");
    moved.title = "moved";
    const std::vector<LocalResourceFile> incoming = {
        blender_entry("new-id", "/lib/wood.blend", "Wood"),  // takes over old-id
        moved,                                               // replaces a and b
        entry("d", "/lib/Fir.mat"),
        entry("e", "/lib/Fir.mat"),                          // replaces d by its file
        blender_entry("x", "/lib/metal.blend", "Metal"),
        blender_entry("y", "/lib/metal.blend", "Metal"),     // takes over x, which came in earlier
        entry("c", "/lib/Ash.mat"),
    };
    // The reference: each merge works on the outcome of the one before.
    std::vector<LocalResourceFile> one_by_one = list;
    for (const auto& record : incoming) merge_relocated_record(one_by_one, record);
    std::vector<LocalResourceFile> at_once = list;
    merge_relocated_records(at_once, incoming);
    EXPECT_EQ(linked_ids(at_once), linked_ids(one_by_one));
    EXPECT_EQ(at_once, one_by_one);
}

// Into an empty list (an import into a new library): records that replace or take over nothing
// come out as they went in, and any that do merge as they would one after the other.
TEST(MergeRelocatedRecord, ManyAtOnceIntoAnEmptyListEqualOneAfterTheOther) {
    struct Case {
        const char* name;
        std::vector<LocalResourceFile> incoming;
        // Spelt out because a comparison of the two functions alone would also pass if both gave
        // the same wrong list.
        std::vector<std::string> ids;
    };
    // The order of arrival matters. A plain record removes an earlier Blender entry of its file
    // ("x" then "p" leaves "p"), but a Blender entry leaves an earlier plain one ("e" then "f"
    // keeps both). Of two plain records with one file the later stays, while two entries for one
    // Blender asset keep the earlier id.
    const std::vector<Case> cases = {
        {"nothing shared",
         {entry("a", "/lib/Oak.mat"), blender_entry("b", "/lib/wood.blend", "Wood"),
          blender_entry("c", "/lib/wood.blend", "Stone"), entry("e", "/lib/metal.blend"),
          blender_entry("f", "/lib/metal.blend", "Metal")},
         {"a", "b", "c", "e", "f"}},
        {"one id twice", {entry("a", "/lib/Oak.mat"), entry("a", "/lib/Elm.mat")}, {"a"}},
        {"one file twice", {entry("d", "/lib/Fir.mat"), entry("e", "/lib/Fir.mat")}, {"e"}},
        {"a plain record after a Blender asset of its file",
         {blender_entry("x", "/lib/wood.blend", "Wood"), entry("p", "/lib/wood.blend")},
         {"p"}},
        {"one Blender asset under two ids",
         {blender_entry("x", "/lib/metal.blend", "Metal"), blender_entry("y", "/lib/metal.blend", "Metal")},
         {"x"}},
        {"a Blender asset with a plain record's id",
         {entry("a", "/lib/Oak.mat"), blender_entry("a", "/lib/wood.blend", "Wood")},
         {"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<LocalResourceFile> one_by_one;
        for (const auto& record : c.incoming) merge_relocated_record(one_by_one, record);
        std::vector<LocalResourceFile> at_once;
        merge_relocated_records(at_once, c.incoming);
        EXPECT_EQ(linked_ids(at_once), c.ids);
        EXPECT_EQ(at_once, one_by_one);
    }
}

// The same on files that exist, spelt through a linked folder, with "..", through a linked
// file, and missing: each entry's file resolved through folders resolved once gives the merge
// that resolving every path whole gives.
TEST(MergeRelocatedRecord, ManyAtOnceEqualOneAfterTheOtherOnRealFiles) {
    const test::ScratchDir dir;
    const fs::path lib = dir / "lib";
    fs::create_directories(lib / "a" / "b");
    for (const char* name : {"one.zip", "two.zip", "three.zip", "wood.blend"})
        std::ofstream(lib / "a" / "b" / name) << name;
    // Gives every file below lib/a a second spelling through "via", which matches only once the
    // folder link is resolved.
    fs::create_directory_symlink(lib / "a", dir / "via");
    // Here the file itself is the link, so resolving just the folders would not reveal that it is
    // two.zip.
    fs::create_symlink(lib / "a" / "b" / "two.zip", lib / "second.zip");
    const std::string b = (lib / "a" / "b").string();
    const std::string via = (dir / "via" / "b").string();
    // Joining paths does not remove "..", so this spelling reaches the merge as it stands.
    const std::string dotted = (lib / "a" / "b" / ".." / "b").string();

    auto earlier = blender_entry("old-id", b + "/wood.blend", "Wood");
    earlier.title = "My wood";
    earlier.favorite = true;
    const std::vector<LocalResourceFile> list = {
        earlier,
        entry("p", via + "/one.zip"),            // the same file as n1 through the linked folder
        entry("q", (lib / "second.zip").string()),  // a link to two.zip
        entry("r", dotted + "/three.zip"),
        entry("s", b + "/gone.zip"),              // missing
        entry("t", via + "/gone.zip"),
        entry("u", b + "/three.zip"),
    };
    // Each of these names its file in another way than the list does, apart from "n4", whose file
    // is missing and spelt as in "s".
    const std::vector<LocalResourceFile> incoming = {
        entry("n1", b + "/one.zip"),
        entry("n2", via + "/two.zip"),
        blender_entry("n3", via + "/wood.blend", "Wood"),  // takes over old-id through the link
        entry("n4", b + "/gone.zip"),
        entry("n5", via + "/three.zip"),
    };
    std::vector<LocalResourceFile> one_by_one = list;
    for (const auto& record : incoming) merge_relocated_record(one_by_one, record);
    std::vector<LocalResourceFile> at_once = list;
    merge_relocated_records(at_once, incoming);
    // "n1" removes "p", "n2" removes "q", "n3" becomes "old-id", "n4" removes "s" and "n5" removes
    // both "r" and "u". "t" stays: its file is missing, and through "via" it does not count as the
    // same file as "n4".
    EXPECT_EQ(linked_ids(at_once), (std::vector<std::string>{"t", "n1", "n2", "old-id", "n4", "n5"}));
    EXPECT_EQ(at_once, one_by_one);
    EXPECT_EQ(at_once[3].title, "My wood");
}

// The listing must hold the sections, categories and subcategories of the stored category data and
// nothing else.
TEST(ResourceListing, NewListingIsTheCategoryStoreWithoutFiles) {
    test::LibrarySandbox sandbox("blender");
    sandbox.make_workspace("blender");
    sandbox.make_shared();
    auto store = load_workspace_category_store();
    store.subcategories["灵感"].push_back("风景");
    store.subcategories["模型"].push_back("家具");
    ASSERT_TRUE(save_normalized_category_store(store).has_value());

    // Read back after saving, because loading may add to or reorder what was saved; the listing is
    // compared with the loaded form.
    const auto merged = load_workspace_category_store();
    // The other fields keep their defaults. Comparing the JSON text of the whole snapshot
    // therefore also catches a listing that contains files.
    LocalResourceSnapshot expected;
    expected.sections = merged.sections;
    expected.categories = merged.categories;
    expected.subcategories = merged.subcategories;
    const auto listing = new_resource_listing();
    EXPECT_EQ(vantorel::json::to_compact(listing), vantorel::json::to_compact(expected));
    // Checks the added name directly, since the comparison above would still hold if saving or
    // loading had dropped it on both sides.
    const auto& inspiration = listing.subcategories.at("灵感");
    EXPECT_NE(std::find(inspiration.begin(), inspiration.end(), "风景"), inspiration.end());
}

}  // namespace
