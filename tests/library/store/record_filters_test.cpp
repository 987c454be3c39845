/*
 * Exercises the rules that decide what happens to a library record on import, preview, conversion,
 * merge, rescan, move and selection. The tests build records in memory with small helpers, set the
 * fields a rule reads, and compare the returned optional, flag or set. Rules that look at the disk
 * get real files, folders and links in a scratch directory, while rules that read whole libraries
 * get a fake loader. Where many inputs share one rule, a table of labelled cases is looped over,
 * and the label is printed on failure to name the row.
 */
#include "library/store/record_filters.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/config_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::library;
using vantorel::test::ConfigSandbox;
using vantorel::test::ScratchDir;

BlenderLibraryAsset asset_of_kind(std::string name, std::string kind) {
    BlenderLibraryAsset asset;
    asset.name = std::move(name);
    asset.kind = std::move(kind);
    return asset;
}

// Sets only the id and path, so the other fields keep their defaults and a test shows in its own
// lines which further fields matter to the rule. Without a second argument the path is empty.
LocalResourceFile filter_record(std::string id, std::string file_path = {}) {
    LocalResourceFile r;
    r.resource_id = std::move(id);
    r.file_path = std::move(file_path);
    return r;
}

// Both lookup routes are kept apart: the first query shares only the id with a stored record, the
// later ones carry an unknown id and can match only by file, kind and datablock. Comparing whole
// records, title included, shows that the stored record comes back and not the query.
TEST(RecordRules, StoredRecordForImport) {
    auto stored_a = filter_record("a", "/lib/a.blend");
    stored_a.title = "stored a";
    auto stored_asset = filter_record("old-id", "/lib/scene.blend");
    stored_asset.blender_asset = asset_of_kind("Chair", "objects");
    stored_asset.datablock = "Chair";
    const std::vector<LocalResourceFile> stored{stored_a, stored_asset};

    // Same id.
    EXPECT_EQ(find_stored_record_for_import(stored, filter_record("a")), stored_a);
    // Same file, asset kind and datablock (the asset's name does not matter).
    auto imported = filter_record("new-id", "/lib/scene.blend");
    imported.blender_asset = asset_of_kind("Renamed", "objects");
    imported.datablock = "Chair";
    EXPECT_EQ(find_stored_record_for_import(stored, imported), stored_asset);
    // Another kind, or an imported record without asset entry: no match.
    imported.blender_asset->kind = "collections";
    EXPECT_FALSE(find_stored_record_for_import(stored, imported));
    // This record agrees with the stored one on file and datablock, so the absent asset entry
    // alone prevents the match.
    auto plain = filter_record("new-id", "/lib/scene.blend");
    plain.datablock = "Chair";
    EXPECT_FALSE(find_stored_record_for_import(stored, plain));
}

TEST(RecordRules, LocalPreviewJobForImport) {
    ScratchDir dir;
    const auto jpeg = dir.write("wood.jpg", "jpeg");
    const auto mp4 = dir.write("clip.MP4", "video");
    const auto hdr = dir.write("sky.hdr", "hdr");
    // A directory with an .hdr name passes a test of the extension, so the "a folder" row gets no
    // job only if the rule also checks what the path is.
    std::filesystem::create_directories(dir / "folder.hdr");

    struct Case {
        const char* label;
        std::string file;
        std::string asset_type;
        std::string preview;
        std::string thumbnail;
        std::string import_mode;
        bool job;
        // Compared only in rows that expect a job. The linked HDR is the one row that sets it to
        // false; its mode is padded as " link ", so the mode has to be trimmed before it is
        // compared.
        bool beside = true;
    };
    // The MP4 rows get a job whatever their type, and the upper-case .MP4 shows that extension
    // case is ignored. An HDR gets one unless both preview and thumbnail are filled: "/p.jpg" with
    // "  " still queues, because a blank path counts as none. "HDRI" and "environment" are handled
    // like "hdr".
    const Case cases[] = {
        {"a JPEG texture", jpeg, "texture", "", "", "managed", false},
        {"a JPEG without kind", jpeg, "", "", "", "managed", false},
        {"an MP4 texture", mp4, "texture", "", "", "managed", true},
        {"an MP4 model", mp4, "model", "", "", "copy", true},
        {"an MP4 of an unknown kind", mp4, "whatever", "", "", "", true},
        {"an HDR with both previews", hdr, "hdr", "/p.jpg", "/t.jpg", "managed", false},
        {"an HDR with only a preview", hdr, "hdr", "/p.jpg", "  ", "managed", true},
        {"an HDR with only a thumbnail", hdr, "HDRI", "", "/t.jpg", "managed", true},
        {"a linked HDR", hdr, "environment", "", "", " link ", true, false},
        {"a folder", (dir / "folder.hdr").string(), "hdr", "", "", "managed", false},
        {"a missing file", (dir / "gone.hdr").string(), "hdr", "", "", "managed", false},
    };
    for (const auto& c : cases) {
        auto r = filter_record("id-1", c.file);
        r.asset_type = c.asset_type;
        r.preview_path = c.preview;
        r.thumbnail_path = c.thumbnail;
        r.import_mode = c.import_mode;
        const auto job = local_preview_job_for_import(r);
        // An ASSERT, since the lines below dereference the job; a mismatch ends the whole test, so
        // later rows are not run.
        ASSERT_EQ(job.has_value(), c.job) << c.label;
        if (!job) continue;
        EXPECT_EQ(job->resource_id, "id-1") << c.label;
        EXPECT_EQ(job->file_path, c.file) << c.label;
        // The type is passed on as written: "HDRI" stays "HDRI" in the job even though the rule
        // treats it as an HDR.
        EXPECT_EQ(job->asset_type, c.asset_type) << c.label;
        EXPECT_EQ(job->status, "queued") << c.label;
        // Both output paths start empty even when the record already had one of them, as in the
        // row with only "/p.jpg".
        EXPECT_EQ(job->thumbnail_path, "") << c.label;
        EXPECT_EQ(job->preview_path, "") << c.label;
        EXPECT_EQ(job->beside_file, c.beside) << c.label;
    }
}

TEST(RecordRules, MaterialConversionJobForRecord) {
    ScratchDir dir;
    const auto file = dir.write("asset/source/oak.mat", "m");
    const auto asset = dir / "asset";
    dir.write("asset/meta.json", R"({"schema": "vantorel-dcc-material-asset-v1", "name": "Oak"})");
    // Only a path at this point. The directory is created near the end of the test, so the jobs
    // requested before then do not depend on it existing.
    const std::filesystem::path workspace_folder = dir / "vantorel" / "max";

    // Path, category, mode and asset folder are all padded with blanks or a tab. The job must
    // still be made, and its paths must equal the unpadded ones.
    LocalResourceFile good = filter_record("m-1", " " + file.string() + " ");
    good.category = " 材质 ";
    good.import_mode = "managed ";
    good.asset_directory = "\t" + asset.string();
    good.title = "Oak";

    const auto job = material_conversion_job_for_record("max", workspace_folder, good);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->resource_id, "m-1");
    EXPECT_EQ(job->workspace, "max");
    EXPECT_EQ(job->workspace_folder, workspace_folder);
    EXPECT_EQ(job->asset_directory, asset);
    EXPECT_EQ(job->file_path, file);
    EXPECT_EQ(job->title, "Oak");

    struct Case {
        const char* label;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*spoil)(LocalResourceFile&);
    };
    // Each row breaks one field of a record that is otherwise accepted, so a failure points at a
    // single condition. Appending "-gone" works because the asset folder is padded only in front:
    // ".../asset" becomes ".../asset-gone".
    const Case cases[] = {
        {"another category", [](LocalResourceFile& r) { r.category = "模型"; }},
        {"linked", [](LocalResourceFile& r) { r.import_mode = "link"; }},
        {"copied", [](LocalResourceFile& r) { r.import_mode = "copy"; }},
        {"no asset folder", [](LocalResourceFile& r) { r.asset_directory = "  "; }},
        {"no file", [](LocalResourceFile& r) { r.file_path = ""; }},
        {"the asset folder is missing", [](LocalResourceFile& r) { r.asset_directory += "-gone"; }},
        {"the asset folder is a file", [](LocalResourceFile& r) { r.asset_directory = r.file_path; }},
        {"the file is missing", [](LocalResourceFile& r) { r.file_path += ".gone"; }},
        {"the file is a folder", [](LocalResourceFile& r) { r.file_path = r.asset_directory; }},
    };
    for (const auto& c : cases) {
        // A fresh copy per row keeps one row's damage from reaching the next.
        auto spoiled = good;
        c.spoil(spoiled);
        EXPECT_FALSE(material_conversion_job_for_record("max", workspace_folder, spoiled)) << c.label;
    }

    // A managed material whose folder is no DCC material asset (a Blender material asset beside
    // its shared .blend, a manifest of another schema, a damaged one) is never queued.
    const std::pair<const char*, const char*> manifests[] = {
        {"blender", R"({"name": "Oak", "type": "material", "blendPath": "x.blend"})"},
        {"other-schema", R"({"schema": "vantorel-dcc-material-asset-v2"})"},
        {"array", R"(["vantorel-dcc-material-asset-v1"])"},
        {"damaged", R"({"schema": "vantorel-dcc-material-asset-v1")"},
        {"none", nullptr},
    };
    for (const auto& [name, manifest] : manifests) {
        auto other = good;
        other.file_path = dir.write(std::string(name) + "/oak.mat", "m").string();
        other.asset_directory = (dir / name).string();
        // For "none" no manifest is written, but the folder exists because oak.mat was just put
        // there. The refusal then comes from the absent meta.json and not from a missing folder.
        if (manifest) dir.write(std::string(name) + "/meta.json", manifest);
        EXPECT_FALSE(material_conversion_job_for_record("max", workspace_folder, other)) << name;
    }

    // Queued jobs are matched by id and by the canonical form of the workspace folder.
    std::filesystem::create_directories(workspace_folder);
    // The link gives the same folder a second spelling. The job still holds the direct path, so
    // the two match only after links are resolved, not by comparing text.
    std::filesystem::create_directory_symlink(workspace_folder, dir / "ws-link");
    EXPECT_TRUE(is_queued_conversion_job("m-1", dir / "ws-link", *job));
    EXPECT_TRUE(is_queued_conversion_job("m-1", workspace_folder.string() + "/", *job));
    EXPECT_FALSE(is_queued_conversion_job("m-2", workspace_folder, *job));
    EXPECT_FALSE(is_queued_conversion_job("m-1", dir / "vantorel" / "blender", *job));
}

TEST(RecordRules, PathsOfOtherRecords) {
    ConfigSandbox sandbox;
    ScratchDir dir;
    const auto real = dir.write("real/oak.mat", "m");
    std::filesystem::create_directory_symlink(dir / "real", dir / "alias");
    const auto sky = dir.write("hdr/sky.hdr", "h");
    const auto other_preview = dir.write("previews/other.jpg", "j");
    const std::filesystem::path workspace = dir / "workspace";
    const std::filesystem::path shared = dir / "shared";

    // This record sits in both libraries and is the one being excluded. Neither of its paths may
    // appear in the result, so it has to be skipped in each library.
    auto own = filter_record("own", (dir / "own/only-mine.mat").string());
    own.preview_path = (dir / "own/only-mine.jpg").string();
    auto model = filter_record("model", (dir / "alias/oak.mat").string());  // an existing file through a link
    model.preview_path = other_preview.string();                       // a model keeps any preview
    model.metadata_path = "  ";                                         // blank: not collected
    model.blend_path = " /nowhere\\scene.blend ";                       // untrimmed text, slashes turned
    auto hdr = filter_record("hdr", sky.string());
    hdr.asset_type = "hdr";
    // The file exists on disk, so its absence from the result is due to its name not belonging to
    // sky.hdr. The thumbnail below is the reverse: never written, yet kept because its name
    // derives from the HDR's.
    hdr.preview_path = dir.write("previews/not-its-own.jpg", "j").string();  // cleaned away
    hdr.thumbnail_path = (dir / "hdr/sky.preview-thumb.jpg").string();  // its own side file: kept
    const std::map<std::filesystem::path, std::vector<LocalResourceFile>> libraries{
        {workspace, {own, model}}, {shared, {hdr, own}}};
    std::vector<std::filesystem::path> loaded;
    // Notes each folder it is asked for, which lets the test check that every library is loaded
    // once and in the order given. A folder outside the map makes at() throw.
    const LibraryRecordLoader fake = [&](const std::filesystem::path& folder) {
        loaded.push_back(folder);
        return libraries.at(folder);
    };

    TextSet paths;
    collect_paths_of_other_records({workspace, shared}, "own", paths, fake);
    EXPECT_EQ(loaded, (std::vector<std::filesystem::path>{workspace, shared}));
    const TextSet expected{real.string(), other_preview.string(), " /nowhere/scene.blend ", sky.string(),
                           (dir / "hdr/sky.preview-thumb.jpg").string()};
    EXPECT_EQ(paths, expected);
}

TEST(RecordRules, LinkedSourceKeysAndMergeKeys) {
    ScratchDir dir;
    const auto source = dir.write("outside/tex.png", "p");
    auto linked = filter_record("l", " " + source.string() + " ");
    linked.import_mode = " link ";
    auto managed = filter_record("m", source.string());
    managed.import_mode = "managed";
    auto blank = filter_record("b", "   ");
    blank.import_mode = "link";
    // Ignores the folder and returns the same three records. The linked one yields its trimmed
    // path as key, and the blank one yields nothing although its mode is "link".
    const LibraryRecordLoader fake = [&](const std::filesystem::path&) {
        return std::vector<LocalResourceFile>{linked, managed, blank};
    };
    TextSet keys;
    collect_linked_source_keys({dir / "one"}, keys, fake);
    EXPECT_EQ(keys, (TextSet{source.string()}));

    const std::filesystem::path source_folder = dir / "old-root";
    const TextSet known_ids{"known"};
    // Merge keys are paths relative to the source folder: old-root/max/Library/材质/oak.mat becomes
    // "max/Library/材质/oak.mat" and is already known, while pine.mat in the same folder is new.
    const TextSet known_keys{"max/Library/材质/oak.mat"};
    EXPECT_TRUE(is_new_record_for_merge(known_ids, known_keys, source_folder,
                                        filter_record("new", (source_folder / "max/Library/材质/pine.mat").string())));
    EXPECT_FALSE(is_new_record_for_merge(known_ids, known_keys, source_folder,
                                         filter_record("new", (source_folder / "max/Library/材质/oak.mat").string())));
    // A known id is enough to reject the record, even though its path lies outside the source
    // folder and matches no known key.
    EXPECT_FALSE(is_new_record_for_merge(known_ids, known_keys, source_folder, filter_record("known", "/elsewhere/x.mat")));
}

TEST(RecordRules, LinkedFolderRescanItem) {
    ScratchDir dir;
    std::filesystem::create_directories(dir / "Rocks Pack");
    const auto file = dir.write("single.png", "p");
    const std::string folder = (dir / "Rocks Pack").string();

    struct Case {
        const char* label;
        std::string file;
        std::string asset_type;
        std::string category;
        std::string import_mode;
        std::string subcategory;
        // Empty means that no rescan item is expected; otherwise it holds the expected kind and
        // name.
        std::optional<std::pair<std::string, std::string>> kind_and_name;
    };
    // The kind comes from the asset type or, when that is empty, from the category, so "HDR" gives
    // "hdr". The name is the trimmed subcategory, " Skies " giving "Skies", or the folder's own
    // name when that is blank. A texture folder qualifies while managed, a model folder only when
    // linked.
    const Case cases[] = {
        {"a texture folder named after the folder", folder, "texture", "", "managed", " ", {{"texture", "Rocks Pack"}}},
        {"the kind from the category", folder, "", "HDR", "managed", " Skies ", {{"hdr", "Skies"}}},
        {"a linked model folder", folder, "model", "", " link", "", {{"model", "Rocks Pack"}}},
        {"a managed model folder", folder, "model", "", "managed", "", std::nullopt},
        {"a material folder", folder, "", "材质", "link", "", std::nullopt},
        {"a file", file.string(), "texture", "", "link", "", std::nullopt},
        {"a missing folder", folder + "-gone", "texture", "", "link", "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = filter_record("r", c.file);
        r.asset_type = c.asset_type;
        r.category = c.category;
        r.import_mode = c.import_mode;
        r.subcategory = c.subcategory;
        r.origin_path = "/origin";
        const auto item = linked_folder_rescan_item(r);
        ASSERT_EQ(item.has_value(), c.kind_and_name.has_value()) << c.label;
        if (!item) continue;
        EXPECT_EQ(item->folder, std::filesystem::path(c.file)) << c.label;
        EXPECT_EQ(item->kind, c.kind_and_name->first) << c.label;
        EXPECT_EQ(item->name, c.kind_and_name->second) << c.label;
        // The mode is handed on untouched, so " link" keeps its space although the rule reads it
        // as linked.
        EXPECT_EQ(item->import_mode, c.import_mode) << c.label;
        EXPECT_EQ(item->origin_path, "/origin") << c.label;
    }
}

TEST(RecordRules, UndoItemIfRecordChanged) {
    auto stored = filter_record("r", "/lib/old/oak.mat");
    stored.category = "材质";
    stored.section = "vray";
    stored.subcategory = "木材";
    stored.renderer = "vray";
    stored.asset_directory = "/lib/old";
    stored.title = "Oak";
    const RecordsById by_id{{"r", stored}};

    auto renamed = stored;
    // Title and tags say nothing about where a record is filed, so changing them leaves no move to
    // undo. An unknown id gives none either, as there is no stored state to return to.
    renamed.title = "Oak 2";
    renamed.tags = {"new"};
    EXPECT_FALSE(undo_item_if_record_changed(by_id, renamed));
    EXPECT_FALSE(undo_item_if_record_changed(by_id, filter_record("unknown", "/x")));

    auto moved = stored;
    moved.subcategory = "石材";
    moved.file_path = "/lib/new/oak.mat";
    const auto undo = undo_item_if_record_changed(by_id, moved);
    // The item must carry the stored values, not the incoming ones: 木材 and /lib/old/oak.mat, where
    // the moved record has 石材 and /lib/new/oak.mat.
    ASSERT_TRUE(undo.has_value());
    EXPECT_EQ(undo->resource_id, "r");
    EXPECT_EQ(undo->category, "材质");
    EXPECT_EQ(undo->section, "vray");
    EXPECT_EQ(undo->subcategory, "木材");
    EXPECT_EQ(undo->kind, "move");
    EXPECT_EQ(undo->original_file_path, "/lib/old/oak.mat");

    // Pointers to members let one loop change one field at a time, for example "vray" to "vrayx".
    // Each of the three has to count as a move by itself, with the file path unchanged.
    for (auto change : {&LocalResourceFile::section, &LocalResourceFile::renderer, &LocalResourceFile::asset_directory}) {
        auto changed = stored;
        changed.*change += "x";
        EXPECT_TRUE(undo_item_if_record_changed(by_id, changed));
    }
}

// A record is selected when its id is in the set and its trimmed mode is "link"; either condition
// alone fails. Category keys are split at "::" and only the first part is compared, whole and
// untrimmed, so a leading space or "材质x" does not match. An empty category matches "::x", whose
// first part is empty.
TEST(RecordRules, SelectionsAndCategoryKeys) {
    auto linked = filter_record("a");
    linked.import_mode = " link\n";
    auto managed = filter_record("b");
    managed.import_mode = "managed";
    const TextSet ids{"a", "b"};
    EXPECT_TRUE(is_linked_record_in_set(ids, linked));
    EXPECT_FALSE(is_linked_record_in_set(ids, managed));
    EXPECT_FALSE(is_linked_record_in_set(TextSet{"b"}, linked));

    EXPECT_TRUE(is_material_category_key("材质::vray"));
    EXPECT_TRUE(is_material_category_key("材质"));
    EXPECT_FALSE(is_material_category_key(" 材质::vray"));
    EXPECT_FALSE(is_material_category_key("材质x::vray"));
    EXPECT_TRUE(key_has_category("模型", "模型::单体::a::b"));
    EXPECT_FALSE(key_has_category("模型", "贴图::模型"));
    EXPECT_TRUE(key_has_category("", "::x"));
}

}  // namespace
