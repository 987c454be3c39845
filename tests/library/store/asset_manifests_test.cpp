/*
 * These tests cover how resource records are made from files and manifests, and how a manifest and
 * its folder follow a new title. The first group checks the ids, aliases and fallback paths that
 * turn a meta.json into a record. The next checks that scanning the same file again updates its
 * record in the list instead of adding one. The rest check which folders may be renamed, what they
 * are then called, and that a manifest rewrite either completes or leaves the old file untouched,
 * with errors injected at each stage.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/file_io.hpp"
#include "library/store/asset_folders.hpp"
#include "library/store/asset_manifests.hpp"
#include "library/store/file_records.hpp"
#include "records/json_codec.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel::library {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// The asset.blend and preview.webp passed here are fallback paths and need not exist; a test that
// wants the fallback blend writes it itself.
std::optional<LocalResourceFile> read_meta(const fs::path& folder, std::string_view category = "",
                                           std::string_view subcategory = "") {
    return records_from_asset_manifest(folder / "meta.json", folder, "model", category, subcategory,
                                       folder / "asset.blend", folder / "preview.webp");
}

TEST(ResourceNaming, SlugsAndPathIds) {
    // Each character that does not fit becomes one hyphen, so two spaces give two.
    EXPECT_EQ(slugify_file_name("A  b"), "a--b");
    // Hyphens at the ends are trimmed, and the dot inside becomes one.
    EXPECT_EQ(slugify_file_name("--x.y--"), "x-y");
    // Nothing is left of a name without Latin letters or digits, so a fixed name takes its place.
    EXPECT_EQ(slugify_file_name("木纹"), "local-file");
    // The underscore stays, and 木 counts as one character and not as its three UTF-8 bytes.
    EXPECT_EQ(slugify_file_name("Oak_木1"), "oak_-1");

    ScratchDir dir;
    const auto file = dir.write("dir/f", "x");
    fs::create_symlink(file, dir / "link");
    const std::string id = path_resource_id("p", file);
    // The prefix and its hyphen make 2, the part derived from the path 16.
    EXPECT_EQ(id.size(), 2u + 16u);
    // A detour through "..", a symlink and a relative path all resolve to the same file before the
    // id is made.
    EXPECT_EQ(path_resource_id("p", dir / "dir/../dir/f"), id);
    EXPECT_EQ(path_resource_id("p", dir / "link"), id);
    // The working directory belongs to the whole process, so it is put back before the test goes
    // on.
    const auto cwd = fs::current_path();
    fs::current_path(dir / "dir");
    EXPECT_EQ(path_resource_id("p", "./f"), id);
    fs::current_path(cwd);

    // While the file does not exist, the ".." in its path leads to a different id than afterwards.
    // An id taken before the file is written therefore cannot be used to find it later.
    const auto missing = dir / "dir/../dir/later";
    const std::string before = path_resource_id("p", missing);
    dir.write("dir/later", "x");
    EXPECT_NE(path_resource_id("p", missing), before);

    // Known kinds match in any letter case, an unknown kind is returned unchanged, and a blank one
    // gets a general name.
    EXPECT_EQ(category_for_resource_kind("PLUGIN"), "插件");
    EXPECT_EQ(category_for_resource_kind("audio"), "audio");
    EXPECT_EQ(category_for_resource_kind(" "), "资源");
}

TEST(AssetManifest, AliasesTagsFlagsAndTitles) {
    test::LibrarySandbox sandbox("blender");
    ScratchDir dir;
    // Values of the wrong type are passed over: the number 5 yields to title, and the text "yes"
    // yields to isFavorite. Among the tags the 3 and the blank are dropped, and " wood" and "wood"
    // become one. The id C-1 turns into c-1, which ends both the resource id and the slug.
    dir.write("a/meta.json",
              R"({"name": 5, "title": "Chair", "tags": [" wood", "wood", "", 3, "oak"], "favorite": "yes",
                  "isFavorite": true, "dccCompatible": true, "type": "model", "id": "C-1"})");
    const auto a = read_meta(dir / "a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->title, "Chair");
    EXPECT_EQ(a->tags, (std::vector<std::string>{"wood", "oak"}));
    EXPECT_TRUE(a->favorite);
    EXPECT_TRUE(a->dcc_compatible);
    EXPECT_EQ(a->resource_id, "asset-model-c-1");
    EXPECT_EQ(a->slug, "chair-c-1");
    EXPECT_EQ(a->file_type, "模型");

    // A null counts as absent, so the second spelling decides.
    dir.write("b/meta.json", R"({"favorite": null, "isFavorite": true})");
    EXPECT_TRUE(read_meta(dir / "b")->favorite);
    // The text "true" is not a boolean, and with no second spelling the flag stays off.
    dir.write("c/meta.json", R"({"favorite": "true"})");
    const auto c = read_meta(dir / "c");
    EXPECT_FALSE(c->favorite);
    // Without a name or title the result is "asset", not the folder's name c.
    EXPECT_EQ(c->title, "asset");

    // A missing manifest and one that cannot be parsed both give no record instead of an
    // exception.
    EXPECT_FALSE(read_meta(dir / "missing"));
    dir.write("d/meta.json", "{bad");
    EXPECT_FALSE(read_meta(dir / "d"));
}

TEST(AssetManifest, ChineseIdsHashTheManifestPath) {
    test::LibrarySandbox sandbox("blender");
    ScratchDir dir;
    // Both manifests carry the same id, from which no slug can be made. Eight hex digits take its
    // place, and they have to differ between the two folders.
    dir.write("a/meta.json", R"({"id": "椅子"})");
    dir.write("b/meta.json", R"({"id": "椅子"})");
    const auto a = read_meta(dir / "a");
    const auto b = read_meta(dir / "b");
    ASSERT_TRUE(a && b);
    const std::string part = a->resource_id.substr(std::string("asset-model-").size());
    EXPECT_EQ(part.size(), 8u);
    EXPECT_EQ(part.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a->resource_id, b->resource_id);
}

TEST(AssetManifest, PathsFallBackAndStayInsideTheFolder) {
    test::LibrarySandbox sandbox("blender");
    ScratchDir dir;
    const auto outside = dir.write("outside/x.blend", "outside");
    dir.write("evil/asset.blend", "inside");
    fs::create_symlink(outside, dir / "evil/link.blend");
    // An absolute path, paths that climb out with "..", and a symlink that lies inside but points
    // outside must all be turned down. The target x.blend exists, so "../outside/x.blend" is
    // refused for where it lies and not for being absent.
    for (const std::string& blend : {outside.string(), std::string("../../x.blend"), std::string("../outside/x.blend"),
                                    std::string("link.blend")}) {
        dir.write("evil/meta.json", nlohmann::json{{"blend", blend}}.dump());
        const auto record = read_meta(dir / "evil");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->blend_path, (dir / "evil/asset.blend").string()) << blend;
    }

    // Neither the named blend file nor asset.blend exists, so the record names the manifest itself
    // as its file and takes its size from there. The preview exists and also serves as the
    // thumbnail.
    const auto meta = dir.write("m/meta.json", R"({"blend": "missing.blend", "preview": "p.png"})");
    dir.write("m/p.png", "x");
    const auto record = read_meta(dir / "m");
    EXPECT_EQ(record->file_path, meta.string());
    EXPECT_TRUE(record->blend_path.empty());
    EXPECT_EQ(record->file_size, fs::file_size(meta));
    EXPECT_EQ(record->preview_path, (dir / "m/p.png").string());
    EXPECT_EQ(record->thumbnail_path, record->preview_path);
}

TEST(AssetManifest, CategoryAndSubcategory) {
    test::LibrarySandbox sandbox("blender");
    ScratchDir dir;
    // A known category in the manifest wins over the one passed in, while the passed subcategory
    // is kept.
    dir.write("a/meta.json", R"({"category": "material"})");
    const auto a = read_meta(dir / "a", "模型", "木纹");
    EXPECT_EQ(a->category, "材质");
    EXPECT_EQ(a->subcategory, "木纹");
    // An unknown category does not replace the passed one; it becomes the subcategory, which was
    // passed empty.
    dir.write("b/meta.json", R"({"category": "家具"})");
    const auto b = read_meta(dir / "b", "模型", "");
    EXPECT_EQ(b->category, "模型");
    EXPECT_EQ(b->subcategory, "家具");
}

TEST(RecordBuilders, MergeAndRescans) {
    ScratchDir dir;
    const auto file = dir.write("Oak.blend", "x");
    std::vector<LocalResourceFile> records(1);
    records[0].resource_id = "old";
    // The extra "./" makes the text differ from the incoming path although both name one file, so
    // a plain text comparison would add a second record.
    records[0].file_path = (dir / "./Oak.blend").string();
    records[0].render_preview_path = "r.png";
    records[0].render_thumbnail_path = "t.png";
    LocalResourceFile incoming;
    incoming.resource_id = "new";
    incoming.file_path = file.string();
    merge_record_into_list(records, incoming);
    ASSERT_EQ(records.size(), 1u);
    // The new record takes the old one's place but inherits its rendered images, which the
    // incoming record lacks.
    EXPECT_EQ(records[0].resource_id, "new");
    EXPECT_EQ(records[0].render_preview_path, "r.png");
    EXPECT_EQ(records[0].render_thumbnail_path, "t.png");

    const auto mat = dir.write("材质/木纹/Oak.mat", "m");
    std::vector<LocalResourceFile> materials;
    const auto added = material_file_record(materials, dir / "材质", mat);
    EXPECT_EQ(added.resource_id.substr(0, 23), "asset-material-package-");
    // The subcategory is read from the folder between the category folder and the file.
    EXPECT_EQ(added.subcategory, "木纹");
    EXPECT_EQ(added.file_type, "MAT");
    // These edits stand for work done since the first scan. Scanning again must keep the renderer
    // and the date, while the import state is set back to ready and its issue cleared.
    materials[0].renderer = "vray";
    materials[0].created_at = 7;
    materials[0].import_status = "pending";
    materials[0].import_issue = "x";
    const auto again = material_file_record(materials, dir / "材质", mat);
    EXPECT_EQ(materials.size(), 1u);
    EXPECT_EQ(again.renderer, "vray");
    EXPECT_EQ(again.created_at, 7u);
    EXPECT_EQ(again.import_status, "ready");
    EXPECT_TRUE(again.import_issue.empty());

    const auto bare = dir.write("tex/noext", "x");
    std::vector<LocalResourceFile> images;
    ResourcePathIndex index;
    EXPECT_EQ(category_file_record(images, index, bare, "texture", "", "", "").file_type, "文件");
    EXPECT_EQ(category_file_record(images, index, bare, "texture", "", "", "").file_type, "");

    std::vector<LocalResourceFile> locals;
    const auto local = local_file_record(locals, dir.write("Song.WAV", "x"), "音效", "");
    // The type is lower-cased here, whereas the material record above has MAT in capitals.
    EXPECT_EQ(local.file_type, "wav");
    EXPECT_EQ(local.resource_id.substr(0, 15), "local-resource-");
}

TEST(AssetFolderNames, StampsAndSafeNames) {
    // A stamp of eight digits, a hyphen and six digits stays in front of the new title.
    EXPECT_EQ(*asset_directory_for_title("/lib/20240102-030405-椅子", "桌子"), fs::path("/lib/20240102-030405-桌子"));
    // The date part has seven digits, so it is no stamp and is replaced together with the old
    // title.
    EXPECT_EQ(*asset_directory_for_title("/lib/2024010-030405-椅子", "桌子"), fs::path("/lib/桌子"));
    // Spaces and dots alone leave no usable name, so a standard one is used.
    EXPECT_EQ(*asset_directory_for_title("/lib/a", "  ..."), fs::path("/lib/未命名项目"));
    // Each star becomes an underscore, which does count as a name.
    EXPECT_EQ(*asset_directory_for_title("/lib/a", "***"), fs::path("/lib/___"));
    // The root has no name that could be replaced, and a lone 0xff byte is not valid UTF-8; the
    // two get different messages.
    EXPECT_EQ(asset_directory_for_title("/", "x").error(), "资源目录路径无效");
    EXPECT_EQ(asset_directory_for_title(std::string("/lib/\xff"), "x").error(), "资源目录名称无效");
}

TEST(AssetFolderNames, RenamableFolder) {
    ScratchDir dir;
    const auto meta = dir.write("a/meta.json", "{}");
    dir.write("a/asset.blend", "x");
    LocalResourceFile record;
    record.asset_directory = (dir / "a").string();
    record.metadata_path = meta.string();
    record.blend_path = (dir / "a/asset.blend").string();
    // The folder may be renamed when the record is not linked, its meta.json lies directly inside,
    // and its blend file is inside too. The copies below break one of these conditions each.
    EXPECT_EQ(renamable_asset_directory(record), (dir / "a").string());
    auto linked = record;
    linked.import_mode = "link";
    EXPECT_FALSE(renamable_asset_directory(linked));
    auto elsewhere = record;
    elsewhere.blend_path = (dir / "b.blend").string();
    EXPECT_FALSE(renamable_asset_directory(elsewhere));
    auto nested = record;
    nested.metadata_path = dir.write("a/sub/meta.json", "{}").string();
    EXPECT_FALSE(renamable_asset_directory(nested));
    // A geometry-node manifest lies loose in a folder shared with other resources.
    auto loose = record;
    loose.metadata_path = dir.write("a/Nodes.json", "{}").string();
    EXPECT_FALSE(renamable_asset_directory(loose));
}

TEST(ManifestRewrite, RebasesPathsAndWritesSortedText) {
    ScratchDir dir;
    const std::string old_dir = (dir / "old").string();
    // The manifest already lies in the new folder but still names the old one, as it does right
    // after a folder is renamed. The folder "old" does not have to exist.
    const auto meta = dir.write("new/meta.json",
                                nlohmann::json{{"zeta", old_dir + "/a.blend"},
                                               {"name", "x"},
                                               {"nested", {{"list", {old_dir + "/p.png", "rel/p.png", "/else/p.png"}}}},
                                               {old_dir, 1}}
                                    .dump());
    ASSERT_TRUE(rewrite_asset_metadata(meta, " 桌子 ", std::pair{dir / "old", dir / "new"}));
    const std::string text = ScratchDir::read(meta);
    const std::string new_dir = (dir / "new").string();
    const auto value = nlohmann::json::parse(text);
    // The title is written as given, with its spaces.
    EXPECT_EQ(value["name"], " 桌子 ");
    EXPECT_EQ(value["zeta"], new_dir + "/a.blend");
    // Absolute paths below the old folder are changed at any depth, while relative paths and paths
    // elsewhere stay.
    EXPECT_EQ(value["nested"]["list"], (nlohmann::json{new_dir + "/p.png", "rel/p.png", "/else/p.png"}));
    // The old folder's name used as a key is left alone; only values are changed.
    EXPECT_TRUE(value.contains(old_dir));
    EXPECT_EQ(text.substr(0, 4), "{\n  ");
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(text, vantorel::json::to_pretty(value));
    // Neither a temporary file nor a backup may remain beside the manifest.
    EXPECT_EQ(ScratchDir::names_in(dir / "new"), (std::set<std::string>{"meta.json"}));
}

TEST(ManifestRewrite, BadManifestsLeaveTheFileUnchanged) {
    ScratchDir dir;
    const auto array = dir.write("a/meta.json", "[1]");
    // This is valid JSON but not an object, so the message stands alone. Text that does not parse
    // adds the parser's detail after a colon.
    EXPECT_EQ(rewrite_asset_metadata(array, "t", std::nullopt).error(), "资源元数据格式无效");
    EXPECT_EQ(ScratchDir::read(array), "[1]");
    const auto broken = dir.write("b/meta.json", "{\"a\":");
    EXPECT_TRUE(rewrite_asset_metadata(broken, "t", std::nullopt).error().starts_with("资源元数据格式无效："));
    EXPECT_EQ(ScratchDir::read(broken), "{\"a\":");
    EXPECT_FALSE(rewrite_asset_metadata(dir / "c/meta.json", "t", std::nullopt));
}

TEST(ManifestRewrite, EachFailingStepKeepsTheOldManifest) {
    ScratchDir dir;
    const auto meta = dir.write("a/meta.json", R"({"name": "old"})");
    std::vector<std::string> temp_names;
    const auto fail = std::make_error_code(std::errc::io_error);
    // The five rounds break the rewrite at successive stages: writing the new text, syncing it,
    // making the backup, renaming the old manifest, and renaming the new one into place.
    for (int step = 0; step < 5; ++step) {
        base::FileFaults faults;
        // One byte is less than the new text needs, so the write comes up short.
        if (step == 0) faults.write_capacity = [](const fs::path&) { return std::optional<std::size_t>(1); };
        if (step == 1) faults.fsync = [&](const fs::path&) { return fail; };
        // This hook is not part of FileFaults and outlives the scope below, so it is cleared by
        // hand after the call.
        if (step == 2) vantorel::library::testing::manifest_backup_fault = [&](const fs::path&) { return fail; };
        // The old manifest's rename to its backup fails, then the new one's rename into place.
        if (step == 3) faults.rename = [&](const fs::path& from, const fs::path&) {
            return from == meta ? fail : std::error_code();
        };
        // Renames of other files go through, so that the old manifest can be set aside and brought
        // back.
        if (step == 4) faults.rename = [&](const fs::path& from, const fs::path&) {
            if (!from.filename().string().ends_with(".tmp")) return std::error_code();
            temp_names.push_back(from.filename().string());
            return fail;
        };
        {
            // The faults end with this block, so the checks that follow read the folder
            // undisturbed.
            base::ScopedFileFaults scoped(faults);
            EXPECT_FALSE(rewrite_asset_metadata(meta, "new", std::nullopt)) << step;
        }
        vantorel::library::testing::manifest_backup_fault = nullptr;
        EXPECT_EQ(ScratchDir::read(meta), R"({"name": "old"})") << step;
        EXPECT_EQ(ScratchDir::names_in(dir / "a"), (std::set<std::string>{"meta.json"})) << step;
    }
    ASSERT_TRUE(rewrite_asset_metadata(meta, "new", std::nullopt));
    base::FileFaults faults;
    // This hook notes the temporary name and reports no error, which lets the rename proceed.
    faults.rename = [&](const fs::path& from, const fs::path&) {
        if (from.filename().string().ends_with(".tmp")) temp_names.push_back(from.filename().string());
        return std::error_code();
    };
    base::ScopedFileFaults scoped(faults);
    ASSERT_TRUE(rewrite_asset_metadata(meta, "newer", std::nullopt));
    // One name comes from the last failing round and one from this rewrite; the rewrite in between
    // ran without a hook and was not noted. They must differ, so that a leftover from one attempt
    // cannot collide with the next.
    ASSERT_EQ(temp_names.size(), 2u);
    EXPECT_NE(temp_names[0], temp_names[1]);
    EXPECT_TRUE(temp_names[1].starts_with(".meta.json.") && temp_names[1].ends_with(".tmp"));
}

}  // namespace
}  // namespace vantorel::library
