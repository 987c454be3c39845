/*
 * Runs the library refresh against throwaway libraries on disk and checks the records, files and
 * databases it leaves behind. Most tests take one path: a LibrarySandbox supplies the folders,
 * write() lays out files, save_records_by_library() seeds records, refresh_ok() runs the refresh,
 * and stored_records() reads back what was stored. Files and seeds must be in place before the
 * refresh, and the records must be loaded again after it, because the vectors held by a test are
 * copies. Later tests inject failures to see what is rolled back or left alone, and a few call a
 * single step directly, without a whole refresh.
 */
#include "library/store/library_refresh.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/folder_layout.hpp"
#include "base/path_forms.hpp"
#include "library/library_db_support.hpp"
#include "library/store/asset_folders.hpp"
#include "library/store/library_database.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/library_query.hpp"
#include "library/store/link_status.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_delete.hpp"
#include "library/store/resource_records.hpp"
#include "library/store/resource_rows.hpp"
#include "preview/files/preview_paths.hpp"
#include "preview/files/preview_timing.hpp"
#include "support/exfat_volume.hpp"
#include "support/held_library_lock.hpp"
#include "support/library_records_fixture.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace {

using vantorel::test::library_lock;

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::library;
using vantorel::test::LibrarySandbox;
using vantorel::test::save_records_by_library;
using vantorel::test::ScratchDir;

// Creates missing parent folders and replaces any earlier content. The stream is a temporary that
// closes at the end of its statement, so the text is on disk before the path is returned.
// Returning the path lets a caller create a file and name it, or its folder through parent_path(),
// in one expression.
fs::path write(const fs::path& file, const std::string& text = "x") {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    return file;
}

// The records of the active workspace's library followed by those of the shared library.
std::vector<LocalResourceFile> stored_records() {
    std::vector<LocalResourceFile> all;
    for (const auto& dir : {base::active_workspace_dir(), base::shared_library_dir()}) {
        auto records = load_library_records(dir);
        // A library that fails to load is reported without ending the helper, so the other library
        // is still read. The returned list is then partial and later checks in the test may fail
        // as a consequence.
        EXPECT_TRUE(records) << records.error();
        if (records) all.insert(all.end(), records->begin(), records->end());
    }
    return all;
}

// Compares plain text with no normalisation, so the argument must be spelled as the refresh stores
// it. The result is a copy, which lets callers pass a temporary such as stored_records() and go on
// using the answer.
std::optional<LocalResourceFile> with_path(const std::vector<LocalResourceFile>& records, const fs::path& file) {
    for (const auto& record : records)
        if (record.file_path == file.string()) return record;
    return std::nullopt;
}

std::optional<LocalResourceFile> with_id(const std::vector<LocalResourceFile>& records, const std::string& id) {
    for (const auto& record : records)
        if (record.resource_id == id) return record;
    return std::nullopt;
}

// Used where a duplicate would be an error: with_path() stops at the first match and would hide a
// second record of the same file.
std::size_t count_path(const std::vector<LocalResourceFile>& records, const fs::path& file) {
    return static_cast<std::size_t>(
        std::ranges::count_if(records, [&](const LocalResourceFile& r) { return r.file_path == file.string(); }));
}

// A failed ASSERT here ends only this helper, and the calling test carries on. A successful run is
// expected to answer with an empty file list, which is why the tests take their records from
// stored_records() instead of the snapshot.
void refresh_ok() {
    auto snapshot = run_library_refresh();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_TRUE(snapshot->files.empty());
}

// Builds a record in memory without touching the disk, so the file may be absent. The id doubles
// as slug and title. Tests that need a managed record overwrite import_mode afterwards.
LocalResourceFile linked(std::string id, const fs::path& file, std::string category, std::string asset_type) {
    LocalResourceFile record;
    record.resource_id = std::move(id);
    record.slug = record.resource_id;
    record.title = record.resource_id;
    record.category = std::move(category);
    record.asset_type = std::move(asset_type);
    record.file_path = file.string();
    record.import_mode = "link";
    record.import_status = "ready";
    return record;
}

// Every row of a library database as (id, data_json), read with a plain connection.
std::vector<std::vector<std::string>> raw_rows(const fs::path& library) {
    // The fixed row order and the raw JSON text make two calls comparable with ==, so a rewrite
    // that alters a single byte of one row shows up. The database must already exist, so callers
    // load or refresh the library first.
    auto db = test::open_raw(resource_database_path(library));
    return test::query_rows(db.get(), "SELECT resource_id, data_json FROM resource_files ORDER BY resource_id");
}

// ---------------------------------------------------------------------------------------------

TEST(LibraryRefresh, EmptyRootInBothWorkspaces) {
    for (const char* workspace : {"blender", "max"}) {
        SCOPED_TRACE(workspace);
        // Declared inside the loop so that each workspace starts with its own library and nothing
        // carries over from the previous pass.
        LibrarySandbox sandbox{workspace};
        refresh_ok();
        const fs::path w = sandbox.active_dir();
        const fs::path s = sandbox.shared_dir();
        // Materials and models are looked for in the workspace, textures and HDR images in the
        // shared library.
        for (const fs::path& folder : {w / "resources", w / "Library", w / "Library" / "材质", w / "Library" / "模型",
                                       s / "Library" / "贴图", s / "Library" / "HDR"})
            EXPECT_TRUE(fs::is_directory(folder)) << folder;
        // Goes through string_view because workspace is a const char*, and == between two of those
        // would compare addresses instead of text.
        const bool max = std::string_view(workspace) == "max";
        if (max) {
            EXPECT_TRUE(fs::is_directory(w / "plugins"));  // (the library layout makes it in blender too)
        }
        EXPECT_EQ(fs::is_directory(w / "Library" / "几何节点"), !max);
        EXPECT_TRUE(stored_records().empty());
    }
}

// The first folder below resources names the category and the second the subcategory, while deeper
// levels are dropped: 图纸/立面/详图/b.pdf gives 图纸 and 立面. A file lying directly in resources has no
// folder to take a name from and gets the category 资源.
TEST(LibraryRefresh, ResourceFolderGivesCategoryAndSubcategory) {
    for (const char* workspace : {"blender", "max"}) {
        SCOPED_TRACE(workspace);
        LibrarySandbox sandbox{workspace};
        const fs::path resources = sandbox.active_dir() / "resources";
        const fs::path a = write(resources / "a.txt");
        const fs::path b = write(resources / "图纸" / "立面" / "详图" / "b.pdf");
        write(resources / ".hidden.txt");
        write(resources / "图纸" / "c.preview.jpg");
        write(resources / "图纸" / "c.preview-thumb.jpg");
        // A link to a folder outside is not entered.
        const fs::path outside = write(sandbox.library_root().parent_path() / "outside" / "d.txt").parent_path();
        fs::create_directory_symlink(outside, resources / "link");
        refresh_ok();
        const auto records = stored_records();
        // Six files were written and two may be listed: the dot file, the two preview side files
        // of c and the file behind the symlink must all stay out.
        ASSERT_EQ(records.size(), 2u);
        const auto first = with_path(records, a);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->category, "资源");
        EXPECT_EQ(first->subcategory, "");
        const auto second = with_path(records, b);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->category, "图纸");
        EXPECT_EQ(second->subcategory, "立面");
    }
}

// Covers both ways a material is listed. A folder with a manifest becomes one record, titled from
// the manifest. Loose files are judged singly: b.mat and d.zip count because an image with the
// same stem lies beside them, c.mat and e.zip have none and are skipped, and f.sbsar needs no
// image. The .sbsar inside b.maps shows that a texture folder is not searched for materials.
TEST(LibraryRefresh, MaterialFolderManifestsAndLooseFiles) {
    for (const char* workspace : {"blender", "max"}) {
        SCOPED_TRACE(workspace);
        LibrarySandbox sandbox{workspace};
        const fs::path materials = sandbox.active_dir() / "Library" / "材质";
        const fs::path oak = materials / "Oak";
        write(oak / "meta.json", R"({"name": "Oak"})");
        const fs::path oak_mat = write(oak / "Oak.mat");
        write(oak / "Oak.jpg");
        // An older record of the file inside the asset folder, from before it had a manifest.
        LocalResourceFile older = linked("older-oak", oak_mat, "材质", "material");
        older.import_mode = "managed";
        // Names the same file the manifest's folder covers but has no metadata_path. If the
        // refresh kept it, the asset would be listed twice.
        save_records_by_library({older});

        const fs::path loose = materials / "Loose";
        const fs::path with_preview = write(loose / "b.mat");
        write(loose / "b.jpg");
        const fs::path without_preview = write(loose / "c.mat");
        const fs::path zip_with_preview = write(loose / "d.zip");
        write(loose / "d.png");
        const fs::path zip_without_preview = write(loose / "e.zip");
        const fs::path sbsar = write(loose / "f.sbsar");
        const fs::path in_texture_folder = write(loose / "b.maps" / "g.sbsar");

        refresh_ok();
        const auto records = stored_records();
        // Gathers whatever lies below the Oak folder, under any id, so both a leftover of the
        // older record and a separate record for Oak.mat would raise the count above one.
        std::vector<LocalResourceFile> in_oak;
        for (const auto& r : records)
            if (r.file_path.starts_with(oak.string())) in_oak.push_back(r);
        ASSERT_EQ(in_oak.size(), 1u);
        EXPECT_EQ(in_oak[0].metadata_path, (oak / "meta.json").string());
        EXPECT_EQ(in_oak[0].title, "Oak");
        EXPECT_FALSE(with_id(records, "older-oak"));
        for (const auto& file : {with_preview, zip_with_preview, sbsar}) EXPECT_EQ(count_path(records, file), 1u) << file;
        for (const auto& file : {without_preview, zip_without_preview, in_texture_folder})
            EXPECT_EQ(count_path(records, file), 0u) << file;
    }
}

TEST(LibraryRefresh, PluginScanAndPruningOnlyInMaxGeometryNodesOnlyInBlender) {
    for (const char* workspace : {"blender", "max"}) {
        SCOPED_TRACE(workspace);
        const bool max = std::string_view(workspace) == "max";
        LibrarySandbox sandbox{workspace};
        const fs::path w = sandbox.active_dir();
        // A model file under Library that no 3ds Max rescan can rebuild.
        const fs::path fbx = write(w / "Library" / "模型" / "x.fbx");
        LocalResourceFile model = linked("plain-model", fbx, "模型", "model");
        // Managed, not linked, so the record depends on what the refresh makes of the library
        // folder itself. x.fbx also has no image beside it. Blender is expected to keep the record
        // and 3ds Max to drop it.
        model.import_mode = "managed";
        save_records_by_library({model});
        // Manifest and .blend share a stem, and the record is expected under the .blend. Where a
        // manifest has no such partner, as in the loose manifest test further down, the record's
        // path is the manifest's own.
        const fs::path tree = write(w / "Library" / "几何节点" / "Tree.json", R"({"name": "Tree"})");
        write(w / "Library" / "几何节点" / "Tree.blend");
        const fs::path plugin = write(w / "plugins" / "tool.py");

        refresh_ok();
        const auto records = stored_records();
        EXPECT_EQ(with_id(records, "plain-model").has_value(), !max);
        EXPECT_EQ(with_path(records, tree.parent_path() / "Tree.blend").has_value(), !max);
        const auto found = with_path(records, plugin);
        // An ASSERT, because the block below dereferences found and must not run when the plugin
        // is unexpectedly missing.
        ASSERT_EQ(found.has_value(), max);
        if (max) {
            EXPECT_EQ(found->category, "插件");
        }
    }
}

// A linked folder is itself a record, and files found inside it take their place in the library
// from it: subcategory, link mode and origin. The two folders differ in one point: the texture
// folder states an origin_path and the model folder does not.
TEST(LibraryRefresh, LinkedFoldersGiveNewFilesTheirRecordsPlace) {
    LibrarySandbox sandbox{"blender"};
    const fs::path outside = sandbox.library_root().parent_path() / "outside";
    const fs::path textures = write(outside / "textures" / "a.png").parent_path();
    const fs::path models = write(outside / "models" / "chair.zip").parent_path();
    write(models / "chair.jpg");
    LocalResourceFile texture_folder = linked("linked-textures", textures, "贴图", "texture");
    texture_folder.subcategory = "Outdoor";
    texture_folder.origin_path = "/origin/textures";
    LocalResourceFile model_folder = linked("linked-models", models, "模型", "model");
    model_folder.subcategory = "Props";
    save_records_by_library({texture_folder, model_folder});
    refresh_ok();

    // Written only after the first refresh, so the second one has to discover it without any
    // record of its own and fill the fields from the folder's record.
    const fs::path gained = write(textures / "b.png");
    refresh_ok();
    const auto records = stored_records();
    const auto image = with_path(records, gained);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->subcategory, "Outdoor");
    EXPECT_EQ(image->import_mode, "link");
    EXPECT_EQ(image->origin_path, "/origin/textures");
    EXPECT_EQ(image->category, "贴图");
    const auto archive = with_path(records, models / "chair.zip");
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->subcategory, "Props");
    EXPECT_EQ(archive->import_mode, "link");
    // The model folder's record has no origin, so the folder's own path is expected here, in
    // contrast to /origin/textures above.
    EXPECT_EQ(archive->origin_path, models.string());
}

// Five records share two files. On a.blend, the record with a blender_asset pushes out the plain
// one. On b.blend, whose key is in the unlinked list, only the record whose mode is exactly "link"
// is dropped, while the spaced mode and the managed record stay.
TEST(LibraryRefresh, BlenderEntriesShadowFilesAndUnlinkedSourcesStayOut) {
    LibrarySandbox sandbox{"blender"};
    const fs::path outside = sandbox.library_root().parent_path() / "outside";
    const fs::path a = write(outside / "a.blend");
    const fs::path b = write(outside / "b.blend");
    LocalResourceFile entry = linked("entry", a, "模型", "model");
    // Apart from the id and the fields derived from it, this is the one difference from the plain
    // record on the same file, so it alone decides which of the two survives.
    entry.blender_asset = BlenderLibraryAsset{};
    entry.blender_asset->name = "Chair";
    LocalResourceFile plain = linked("plain", a, "模型", "model");
    LocalResourceFile unlinked = linked("unlinked", b, "模型", "model");
    LocalResourceFile spaced = linked("spaced", b, "模型", "model");
    spaced.import_mode = " link ";  // the list names linked sources exactly
    LocalResourceFile managed = linked("managed", b, "模型", "model");
    managed.import_mode = "managed";
    save_records_by_library({entry, plain, unlinked, spaced, managed});
    const fs::path list = sandbox.active_dir() / "profiles" / "blender-unlinked-sources.json";
    // The list holds canonical path keys. A path written in another form might not match what the
    // refresh compares with, and the unlinked record would then stay for the wrong reason.
    write(list, nlohmann::json::array({base::canonical_path_key(b)}).dump());

    refresh_ok();
    auto records = stored_records();
    EXPECT_TRUE(with_id(records, "entry"));
    EXPECT_FALSE(with_id(records, "plain"));
    EXPECT_FALSE(with_id(records, "unlinked"));
    EXPECT_TRUE(with_id(records, "spaced"));
    EXPECT_TRUE(with_id(records, "managed"));

    // A list that does not read counts as empty.
    write(list, "{not json");
    // Puts back the record that the first refresh dropped, since otherwise there would be nothing
    // for the unreadable list to let through.
    save_records_by_library({unlinked});
    refresh_ok();
    EXPECT_TRUE(with_id(stored_records(), "unlinked"));
}

// The order is by byte value, not by alphabet: B (0x42) comes before a (0x61), so category Beta
// leads, and within b/x Zeta comes before alpha. Alpha, which has no subcategory, precedes the
// files in b/x.
TEST(LibraryRefresh, ListSortedByCategorySubcategoryAndTitleBytes) {
    LibrarySandbox sandbox{"blender"};
    const fs::path resources = sandbox.active_dir() / "resources";
    write(resources / "b" / "x" / "alpha.txt");
    write(resources / "b" / "x" / "Zeta.txt");
    write(resources / "b" / "Alpha.txt");
    write(resources / "a" / "Beta.txt");
    write(resources / "Beta" / "x" / "Gamma.txt");
    // Calls the inner step instead of run_library_refresh() because the order can only be seen in
    // the returned list. The step takes the library lock as an argument.
    auto records = refresh_library_records(library_lock(), base::current_library_context());
    ASSERT_TRUE(records) << records.error();
    std::vector<std::string> order;
    // Joins the three sort keys into one string so that a wrong order prints readably. A missing
    // subcategory shows up as a double slash, as in a//Beta.
    for (const auto& r : *records) order.push_back(r.category + "/" + r.subcategory + "/" + r.title);
    EXPECT_EQ(order, (std::vector<std::string>{"Beta/x/Gamma", "a//Beta", "b//Alpha", "b/x/Zeta", "b/x/alpha"}));
}

// ---------------------------------------------------------------------------------------------
// Render previews.

// Gives the stored record of `file` render preview paths and stores it again.
void set_render_previews(const fs::path& file, const fs::path& thumbnail, const fs::path& preview) {
    auto records = stored_records();
    auto found = std::ranges::find_if(records, [&](const auto& r) { return r.file_path == file.string(); });
    // The record must already be stored, so a test has to refresh once after creating the file and
    // before calling this.
    ASSERT_NE(found, records.end()) << file;
    found->render_thumbnail_path = thumbnail.string();
    found->render_preview_path = preview.string();
    save_records_by_library({*found});
}

TEST(LibraryRefresh, RenderPreviewsMoveBesideTheirResourceOnlyTogether) {
    LibrarySandbox sandbox{"blender"};
    const fs::path w = sandbox.active_dir();
    const fs::path render = w / "temp" / "render-previews";
    const fs::path folder = w / "Library" / "模型" / "单体" / "家具";
    const fs::path chair = write(folder / "chair.zip");
    write(folder / "chair.jpg");
    const fs::path stool = write(folder / "stool.zip");
    write(folder / "stool.jpg");
    const fs::path desk = write(folder / "desk.zip");
    write(folder / "desk.jpg");
    // This first refresh only creates the three records that set_render_previews() looks up. Each
    // zip needs the .jpg beside it to be listed at all.
    refresh_ok();

    // Both move.
    set_render_previews(chair, write(render / "c-thumb.jpg", "ct"), write(render / "c-preview.jpg", "cp"));
    // The preview's target is taken by a folder: the thumbnail moves, the record keeps both old paths.
    const fs::path stool_thumb = write(render / "s-thumb.jpg", "st");
    const fs::path stool_preview = write(render / "s-preview.jpg", "sp");
    set_render_previews(stool, stool_thumb, stool_preview);
    // A folder holding the name makes the move of the preview fail, while the thumbnail's target
    // stays free. That yields a half-finished move without relying on file permissions.
    fs::create_directories(folder / "stool.preview.jpg");
    // Outside the render folder nothing moves.
    const fs::path elsewhere = sandbox.library_root().parent_path() / "elsewhere";
    set_render_previews(desk, write(elsewhere / "d-thumb.jpg"), write(elsewhere / "d-preview.jpg"));
    refresh_ok();

    auto records = stored_records();
    auto record = with_path(records, chair);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->render_thumbnail_path, (folder / "chair.preview-thumb.jpg").string());
    EXPECT_EQ(record->render_preview_path, (folder / "chair.preview.jpg").string());
    EXPECT_EQ(ScratchDir::read(folder / "chair.preview-thumb.jpg"), "ct");
    EXPECT_EQ(ScratchDir::read(folder / "chair.preview.jpg"), "cp");
    EXPECT_FALSE(fs::exists(render / "c-thumb.jpg"));
    record = with_path(records, stool);
    ASSERT_TRUE(record);
    // Both old paths stay even though the thumbnail has left that place. A record pointing one
    // path to the new place and one to the old would be a mix of the two states, and switching is
    // allowed only when both targets hold.
    EXPECT_EQ(record->render_thumbnail_path, stool_thumb.string());
    EXPECT_EQ(record->render_preview_path, stool_preview.string());
    EXPECT_EQ(ScratchDir::read(folder / "stool.preview-thumb.jpg"), "st");
    record = with_path(records, desk);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->render_thumbnail_path, (elsewhere / "d-thumb.jpg").string());
    EXPECT_TRUE(fs::exists(elsewhere / "d-preview.jpg"));
    EXPECT_FALSE(fs::exists(folder / "desk.preview.jpg"));

    // The next refresh completes the stool: its thumbnail target counts as moved.
    fs::remove(folder / "stool.preview.jpg");
    // The desk takes the side files once both exist; its outside files stay where they are.
    write(folder / "desk.preview-thumb.jpg");
    write(folder / "desk.preview.jpg");
    refresh_ok();
    records = stored_records();
    record = with_path(records, stool);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->render_thumbnail_path, (folder / "stool.preview-thumb.jpg").string());
    EXPECT_EQ(record->render_preview_path, (folder / "stool.preview.jpg").string());
    // The content shows that the preview came from the render folder once the blocking folder was
    // gone, even though its thumbnail had been moved a whole refresh earlier.
    EXPECT_EQ(ScratchDir::read(folder / "stool.preview.jpg"), "sp");
    record = with_path(records, desk);
    ASSERT_TRUE(record);
    // The desk's record changes to the side files that now exist, but its previous preview is
    // neither moved nor deleted, because it never lay in the render folder.
    EXPECT_EQ(record->render_preview_path, (folder / "desk.preview.jpg").string());
    EXPECT_TRUE(fs::exists(elsewhere / "d-preview.jpg"));
}

// Both resources are zips with an image and previews in the render folder, so the category is what
// separates them: the material's previews move and the model's stay where they were.
TEST(LibraryRefresh, RenderPreviewsMoveOnlyForMaterialsInMax) {
    LibrarySandbox sandbox{"max"};
    const fs::path w = sandbox.active_dir();
    const fs::path render = w / "temp" / "render-previews";
    const fs::path oak = write(w / "Library" / "材质" / "Oak.zip");
    write(w / "Library" / "材质" / "Oak.jpg");
    const fs::path chair = write(w / "Library" / "模型" / "chair.zip");
    write(w / "Library" / "模型" / "chair.jpg");
    refresh_ok();
    set_render_previews(oak, write(render / "o-thumb.jpg"), write(render / "o-preview.jpg"));
    set_render_previews(chair, write(render / "c-thumb.jpg"), write(render / "c-preview.jpg"));
    refresh_ok();
    const auto records = stored_records();
    const auto material = with_path(records, oak);
    ASSERT_TRUE(material);
    EXPECT_EQ(material->render_preview_path, (oak.parent_path() / "Oak.preview.jpg").string());
    const auto model = with_path(records, chair);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->render_preview_path, (render / "c-preview.jpg").string());
    EXPECT_TRUE(fs::exists(render / "c-thumb.jpg"));
}

// The answer says whether the target can be used from now on, not whether something was moved: an
// existing target file gives true with the source untouched. A source outside the render folder, a
// missing source and a folder at the target give false.
TEST(MoveRenderPreviewBeside, Cases) {
    ScratchDir dir;
    const fs::path render = dir / "temp" / "render-previews";
    struct Case {
        const char* name;
        fs::path source;
        fs::path target;
        bool answer;
        // Means that the source exists afterwards. It is false after a real move and also for the
        // missing source, which was never there.
        bool source_stays;
    };
    const fs::path in_render = render / "a.jpg";
    const Case cases[] = {
        {"moved", in_render, dir / "out" / "new" / "a.preview.jpg", true, false},
        {"target exists", in_render, dir / "taken.jpg", true, true},
        {"same path, a file", in_render, in_render, true, true},
        {"outside the render folder", dir / "loose.jpg", dir / "out" / "b.jpg", false, true},
        {"source missing", render / "missing.jpg", dir / "out" / "c.jpg", false, false},
        {"a folder at the target", in_render, dir / "folder.jpg", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set up again on each pass because the first case moves this file away and the following
        // cases need it as their source.
        write(in_render, "render");
        write(dir / "loose.jpg");
        write(dir / "taken.jpg", "taken");
        fs::create_directories(dir / "folder.jpg");
        EXPECT_EQ(move_render_preview_beside(c.source, c.target, render), c.answer);
        EXPECT_EQ(fs::exists(c.source), c.source_stays);
    }
    // out/new did not exist before the first case, so this also shows that missing parent folders
    // of the target are created.
    EXPECT_EQ(ScratchDir::read(dir / "out" / "new" / "a.preview.jpg"), "render");
    EXPECT_EQ(ScratchDir::read(dir / "taken.jpg"), "taken");
    EXPECT_TRUE(fs::is_directory(dir / "folder.jpg"));
}

// ---------------------------------------------------------------------------------------------
// Asset folder names.

// An asset folder of a model titled 新椅子 below 模型/单体/<tag>, with an absolute path inside it in
// its manifest.
fs::path chair_asset(const fs::path& workspace, const std::string& tag, const std::string& folder_name) {
    // The folder name is the caller's choice while the manifest's title is fixed, so a mismatch
    // between the two gives the refresh a reason to rename. The absolute preview path then goes
    // stale unless the manifest is rewritten along with the folder.
    const fs::path dir = workspace / "Library" / "模型" / "单体" / tag / folder_name;
    write(dir / "asset.blend");
    write(dir / "preview.webp");
    write(dir / "meta.json", nlohmann::json{{"name", "新椅子"}, {"preview", (dir / "preview.webp").string()}}.dump());
    return dir;
}

// Compares by JSON value, so formatting and spacing do not matter. Text that does not parse
// throws, which gtest reports as a failure of the running test.
nlohmann::json read_json(const fs::path& file) { return nlohmann::json::parse(ScratchDir::read(file)); }

// An asset folder whose name differs from its manifest's title is renamed to that title, and the
// record and the paths inside the manifest follow. A leading timestamp survives:
// 20240101-120000-旧椅子 becomes 20240101-120000-新椅子. If another folder already has the name, the
// asset keeps its old one and stays listed.
TEST(LibraryRefresh, AssetFoldersTakeTheirTitlesName) {
    LibrarySandbox sandbox{"blender"};
    const fs::path w = sandbox.active_dir();
    // Each of the three assets lies below its own tag folder. As siblings, the plain and the
    // blocked one would compete for the same new name.
    const fs::path stamped = chair_asset(w, "家具", "20240101-120000-旧椅子");
    const fs::path plain = chair_asset(w, "桌子", "旧椅子");
    const fs::path blocked = chair_asset(w, "灯", "旧椅子");
    fs::create_directories(blocked.parent_path() / "新椅子");
    refresh_ok();

    const auto records = stored_records();
    const fs::path renamed = stamped.parent_path() / "20240101-120000-新椅子";
    EXPECT_FALSE(fs::exists(stamped));
    ASSERT_TRUE(fs::exists(renamed / "asset.blend"));
    const auto record = with_path(records, renamed / "asset.blend");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->metadata_path, (renamed / "meta.json").string());
    EXPECT_EQ(record->asset_directory, renamed.string());
    // The manifest stored an absolute path into the old folder, so a rename alone would leave it
    // pointing at a place that no longer exists.
    EXPECT_EQ(read_json(renamed / "meta.json")["preview"], (renamed / "preview.webp").string());

    EXPECT_TRUE(fs::exists(plain.parent_path() / "新椅子" / "asset.blend"));
    EXPECT_FALSE(fs::exists(plain));
    EXPECT_TRUE(fs::exists(blocked / "asset.blend"));  // another folder has the name
    EXPECT_TRUE(with_path(records, blocked / "asset.blend"));
}

// Several manifests share the folder 植物, and none of their titles speaks for the whole folder.
// Renaming it to Tree or Bush would move the other's files too. Rock.json lies directly in 几何节点, a
// folder the library layout itself needs.
TEST(LibraryRefresh, FoldersOfLooseGeometryNodeManifestsKeepTheirNames) {
    LibrarySandbox sandbox{"blender"};
    const fs::path folder = sandbox.active_dir() / "Library" / "几何节点" / "植物";
    const fs::path tree = write(folder / "Tree.json", R"({"name": "Tree"})");
    const fs::path bush = write(folder / "Bush.json", R"({"name": "Bush"})");
    const fs::path top = write(folder.parent_path() / "Rock.json", R"({"name": "Rock"})");
    refresh_ok();
    // The second run meets records that are already stored, so it would reveal a rename or a
    // duplicate that appears only once the manifests are known.
    refresh_ok();
    const auto records = stored_records();
    for (const auto& file : {tree, bush, top}) {
        EXPECT_TRUE(fs::exists(file)) << file;
        EXPECT_EQ(count_path(records, file), 1u) << file;
    }
}

// Fails the rename at two different points in one library. After each failure the folder name, the
// manifest and the stored rows must equal the state taken at the start, and the final refresh must
// still be able to do the rename.
TEST(LibraryRefresh, AssetFolderRenameIsUndoneWhenItsManifestOrQueueFails) {
    LibrarySandbox sandbox{"blender"};
    const fs::path w = sandbox.active_dir();
    const fs::path dir = chair_asset(w, "家具", "旧椅子");
    const fs::path target = dir.parent_path() / "新椅子";
    const auto manifest_before = read_json(dir / "meta.json");
    ASSERT_TRUE(load_library_records(w));  // prepares the database the rows are read from
    // Taken once before either failure, so both are measured against the same untouched rows.
    const auto stored_before = raw_rows(w);

    const std::error_code fault = std::make_error_code(std::errc::io_error);
    vantorel::library::testing::manifest_backup_fault = [&](const fs::path&) { return fault; };
    auto failed = run_library_refresh();
    // The hook is global and its lambda holds a reference to a local variable. It is cleared
    // straight after the call so that the following refreshes do not hit the same fault and the
    // reference cannot outlive the test.
    vantorel::library::testing::manifest_backup_fault = nullptr;
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), fault.message());
    EXPECT_TRUE(fs::exists(dir / "meta.json"));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(read_json(dir / "meta.json"), manifest_before);
    EXPECT_EQ(raw_rows(w), stored_before);

    // A damaged render queue: renamed back, manifest paths moved back, the queue's message.
    const fs::path queue = base::render_queue_file_path(w);
    write(queue, "{damaged");
    failed = run_library_refresh();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("渲染队列文件已损坏")) << failed.error();
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(read_json(dir / "meta.json"), manifest_before);
    // The refresh must not replace a queue it cannot read with a new one: the damaged text stays
    // as it was.
    EXPECT_EQ(ScratchDir::read(queue), "{damaged");
    EXPECT_EQ(raw_rows(w), stored_before);

    // With the damaged queue gone the same asset is renamed, so the two undone attempts left
    // nothing that blocks a later one.
    fs::remove(queue);
    refresh_ok();
    EXPECT_TRUE(fs::exists(target / "meta.json"));
}

// exFAT (a common file system of the external drives libraries live on) has no hard links: the
// manifest swap works by renames alone, so the folder takes its title and the manifest follows.
TEST(LibraryRefresh, AssetFolderOnExfatTakesItsTitleAndItsManifestFollows) {
    vantorel::test::ExfatVolume volume;
    // A machine that cannot provide such a volume skips the test with the reason given, instead of
    // reporting a failure that has nothing to do with the refresh.
    if (!volume.unavailable().empty()) GTEST_SKIP() << "no exFAT volume: " << volume.unavailable();
    LibrarySandbox sandbox{"blender"};
    const fs::path root = volume.mount_point() / "library";
    fs::create_directories(root);
    // Points the workspace at the exFAT volume. From here on the library lies below this root, so
    // w is built from it by hand.
    sandbox.name_other_root(root, "blender");
    const fs::path w = root / "vantorel" / "blender";
    const fs::path dir = chair_asset(w, "家具", "旧椅子");
    const fs::path target = dir.parent_path() / "新椅子";

    refresh_ok();
    EXPECT_FALSE(fs::exists(dir));
    ASSERT_TRUE(fs::exists(target / "meta.json"));
    EXPECT_EQ(read_json(target / "meta.json")["preview"], (target / "preview.webp").string());
    // Compares the complete set of names, so a backup or temporary file left behind by the
    // manifest swap fails the test as well.
    EXPECT_EQ(ScratchDir::names_in(target), (std::set<std::string>{"asset.blend", "meta.json", "preview.webp"}));
    const auto record = with_path(stored_records(), target / "asset.blend");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->metadata_path, (target / "meta.json").string());

    // A later rewrite in place (a new title) swaps the manifest again and leaves no side files.
    ASSERT_TRUE(rewrite_asset_metadata(target / "meta.json", "新椅子二", std::nullopt));
    // No refresh follows the rewrite, so the folder still has its former name and the manifest is
    // read from the same target path.
    EXPECT_EQ(read_json(target / "meta.json")["name"], "新椅子二");
    EXPECT_EQ(ScratchDir::names_in(target), (std::set<std::string>{"asset.blend", "meta.json", "preview.webp"}));
}

// ---------------------------------------------------------------------------------------------
// The library lock and the timing samples.

TEST(LibraryRefresh, WaitsForTheLibraryLockAndSamplesTheStoredCount) {
    LibrarySandbox sandbox{"blender"};
    const fs::path resources = sandbox.active_dir() / "resources";
    write(resources / "early.txt");
    // Declared outside the block that holds the lock. A future from std::async waits in its
    // destructor, so if it were destroyed while the lock was still held, the refresh would wait
    // for the lock and the test for the refresh.
    std::future<std::expected<LocalResourceSnapshot, std::string>> refresh;
    {
        auto held = library::resource_library_lock().lock();
        ASSERT_TRUE(held);
        // Lets the test continue only once the other thread is running and about to call the
        // refresh, so the late file is not written before that thread has started.
        std::latch started(1);
        refresh = std::async(std::launch::async, [&started] {
            started.count_down();
            return run_library_refresh();
        });
        started.wait();
        // Written after the refresh started, while the lock is held: only a refresh that waited for
        // the lock can list it.
        write(resources / "late.txt");
    }
    // The lock was released at the end of the block above, so this wait can finish.
    auto answered = refresh.get();
    ASSERT_TRUE(answered) << answered.error();
    const auto records = stored_records();
    EXPECT_TRUE(with_path(records, resources / "late.txt"));
    ASSERT_EQ(records.size(), 2u);

    // A sample of the test's own, placed directly before the next refresh. Finding it second to
    // last afterwards shows that the refresh added exactly one sample behind it.
    preview::record_preview_timing("marker", std::chrono::steady_clock::now(), 0, 0);
    refresh_ok();
    const auto samples = read_recent_performance_samples();
    ASSERT_GE(samples.size(), 2u);
    EXPECT_EQ(samples[samples.size() - 2].operation, "marker");
    EXPECT_EQ(samples.back().operation, "local-resource-refresh");
    // Both counts refer to the two text files, early.txt and late.txt.
    EXPECT_EQ(samples.back().item_count, 2u);
    EXPECT_EQ(samples.back().total_count, 2u);
}

TEST(LibraryRefresh, PoisonedLockAnswersBusy) {
    // The child reports its verdict through the exit code, 0 for the expected message and 1
    // otherwise. It leaves with _Exit, which runs no destructors or exit handlers, so the child
    // does not tear down the sandbox it shares on disk with the parent.
    LibrarySandbox sandbox{"blender"};
    // In a child process, so that the poisoned process-wide lock stays there.
    EXPECT_EXIT(
        {
            library::resource_library_lock().poison_for_test();
            const auto answered = run_library_refresh();
            std::_Exit(!answered && answered.error() == "本地资源缓存正在更新" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------------
// Sound forms.

TEST(LibraryRefresh, LinksToAncestorsEndTheScans) {
    // A scan that followed these links without noticing where they lead would descend through the
    // same folders again and again. That the refresh comes back at all is therefore part of the
    // check, besides the real files being listed under their own paths.
    LibrarySandbox sandbox{"blender"};
    const fs::path w = sandbox.active_dir();
    const fs::path s = sandbox.shared_dir();
    const fs::path chair = write(w / "Library" / "模型" / "chair.zip");
    write(w / "Library" / "模型" / "chair.jpg");
    const fs::path oak = write(w / "Library" / "材质" / "Oak.sbsar");
    const fs::path tree = write(w / "Library" / "几何节点" / "Tree.json", R"({"name": "Tree"})");
    const fs::path texture = write(s / "Library" / "贴图" / "oak.png");
    const fs::path outside = sandbox.library_root().parent_path() / "outside";
    const fs::path linked_image = write(outside / "textures" / "a.png");
    // Most links point at the top of the tree they lie in. The last one points one level higher,
    // at the parent of the linked folder, so the scan would meet textures again by way of
    // loop/textures.
    for (const auto& [link, ancestor] : {std::pair(w / "Library" / "模型" / "loop", w / "Library" / "模型"),
                                         std::pair(w / "Library" / "材质" / "deep" / "loop", w / "Library" / "材质"),
                                         std::pair(w / "Library" / "几何节点" / "deep" / "loop", w / "Library" / "几何节点"),
                                         std::pair(s / "Library" / "贴图" / "loop", s / "Library" / "贴图"),
                                         std::pair(w / "resources" / "loop", w / "resources"),
                                         std::pair(outside / "textures" / "loop", outside)}) {
        // Some links lie in a folder named deep that nothing has created yet, and creating a
        // symlink does not make its parent.
        fs::create_directories(link.parent_path());
        fs::create_directory_symlink(ancestor, link);
    }
    // The folder outside the library is scanned only because a record links to it, so its loop
    // would go untested without this seed.
    save_records_by_library({linked("linked-textures", outside / "textures", "贴图", "texture")});
    refresh_ok();
    const auto records = stored_records();
    for (const auto& file : {chair, oak, texture, linked_image}) EXPECT_EQ(count_path(records, file), 1u) << file;
    EXPECT_TRUE(with_path(records, tree));
}

TEST(LibraryRefresh, UnreadableDatabaseFailsWithoutWriting) {
    // Damages each of the two databases in turn, so that neither library can be rewritten when
    // only the other one fails to load.
    for (const bool shared_damaged : {false, true}) {
        SCOPED_TRACE(shared_damaged ? "shared" : "workspace");
        LibrarySandbox sandbox{"blender"};
        const fs::path w = sandbox.make_workspace("blender");
        const fs::path s = sandbox.make_shared();
        const fs::path model = write(w / "Library" / "模型" / "chair.zip");
        write(w / "Library" / "模型" / "chair.jpg");
        const fs::path texture = write(s / "Library" / "贴图" / "oak.png");
        // Gives each library one stored record, the chair in the workspace and the texture in the
        // shared library, so the intact side has a row that could be lost.
        refresh_ok();
        const fs::path damaged = shared_damaged ? s : w;
        const fs::path intact = shared_damaged ? w : s;
        // The -wal and -shm files hold SQLite's working state for the old database. Left beside
        // the new file they would belong to something that no longer exists.
        for (const char* name : {"library.db", "library.db-wal", "library.db-shm"})
            fs::remove(resource_database_path(damaged).parent_path() / name);
        // Plain text without an SQLite header, so it cannot be opened as a database. It is kept in
        // a variable to check later that the file was neither repaired nor replaced.
        const std::string garbage(4096, 'x');
        write(resource_database_path(damaged), garbage);
        // Has to come after the file is swapped, so that the following reads reach the damaged
        // file and not records kept from the refresh above.
        invalidate_library_caches(damaged);
        const auto intact_before = raw_rows(intact);
        ASSERT_EQ(intact_before.size(), 1u);
        // A refresh that went on would store this file and drop the unreadable library's records.
        write(w / "resources" / "new.txt");

        auto failed = run_library_refresh();
        ASSERT_FALSE(failed);
        // Loads the damaged library directly to learn the message, so the test demands that the
        // refresh passes the loader's error on unchanged without fixing its wording here.
        const auto expected = load_library_records(damaged);
        ASSERT_FALSE(expected);
        EXPECT_EQ(failed.error(), expected.error());
        EXPECT_EQ(raw_rows(intact), intact_before);
        EXPECT_EQ(ScratchDir::read(resource_database_path(damaged)), garbage);
    }
}

// Two files vanish, with different outcomes. The linked scene may be on a drive that comes back,
// so its record stays, marked missing, with its tags, favourite mark and title. The managed file
// belonged to the library, so its record goes and its path is remembered in the unlinked list.
TEST(LibraryRefresh, LinkedSourceOnARemovedMountStaysMissingUntilItReturns) {
    LibrarySandbox sandbox{"blender"};
    const fs::path mount = sandbox.library_root().parent_path() / "mount";
    const fs::path scene = write(mount / "scene.blend");
    LocalResourceFile record = linked("linked-scene", scene, "模型", "model");
    record.tags = {"keep"};
    record.favorite = true;
    record.title = "我的场景";
    const fs::path gone = write(sandbox.active_dir() / "Library" / "模型" / "gone.blend");
    LocalResourceFile managed = linked("managed-gone", gone, "模型", "model");
    managed.import_mode = "managed";
    save_records_by_library({record, managed});
    refresh_ok();

    // Renaming the folder makes the path vanish as an unplugged drive would, while the content
    // survives for the return further down.
    fs::rename(mount, mount.parent_path() / "unplugged");
    fs::remove(gone);
    refresh_ok();
    auto records = stored_records();
    auto kept = with_id(records, "linked-scene");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->import_status, "missing");
    EXPECT_EQ(kept->import_issue, missing_link_issue);
    EXPECT_EQ(kept->tags, std::vector<std::string>{"keep"});
    EXPECT_TRUE(kept->favorite);
    EXPECT_EQ(kept->title, "我的场景");
    EXPECT_FALSE(with_id(records, "managed-gone"));
    const auto unlinked = ScratchDir::read(blender_unlinked_sources_path());
    // If the missing scene were in this list, a later refresh would treat it as unlinked by the
    // user's list and drop the record, so it could not return.
    EXPECT_EQ(unlinked.find(base::canonical_path_key(scene)), std::string::npos) << unlinked;
    EXPECT_NE(unlinked.find(base::canonical_path_key(gone)), std::string::npos) << unlinked;

    fs::rename(mount.parent_path() / "unplugged", mount);
    refresh_ok();
    kept = with_id(stored_records(), "linked-scene");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->import_status, "ready");
    // The status alone is not enough: the issue text set while the file was missing must be
    // cleared too.
    EXPECT_EQ(kept->import_issue, "");
}

// Two steps follow each other here: the records are stored, then the removed Blender files are
// added to the unlinked list. The second is made to fail, which shows that the first has already
// taken effect.
TEST(LibraryRefresh, RecordsAreStoredBeforeTheirBlenderFilesAreRemembered) {
    LibrarySandbox sandbox{"blender"};
    const fs::path gone = write(sandbox.active_dir() / "Library" / "模型" / "gone.blend");
    LocalResourceFile managed = linked("managed-gone", gone, "模型", "model");
    managed.import_mode = "managed";
    save_records_by_library({managed});
    fs::remove(gone);
    // The refresh itself reads a list that does not parse as empty; remembering cannot extend it.
    write(blender_unlinked_sources_path(), "{damaged");
    // The call answers with an error although the stored records have changed, so a failed refresh
    // does not always mean that nothing was written.
    auto failed = run_library_refresh();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("读取 ")) << failed.error();
    EXPECT_FALSE(with_id(stored_records(), "managed-gone"));
    // The list that could not be read is left as it was and not overwritten with a fresh one
    // holding only the new path.
    EXPECT_EQ(ScratchDir::read(blender_unlinked_sources_path()), "{damaged");
}

// ---------------------------------------------------------------------------------------------
// The linked half on its own.

TEST(RefreshLinkedRecords, RescansKeepsMissingSourcesAndLetsALaterDuplicateWin) {
    // Works on a vector in memory: the function changes it in place and returns the records it
    // removed. No record is stored or loaded here.
    LibrarySandbox sandbox{"blender"};
    const fs::path outside = sandbox.library_root().parent_path() / "outside";
    const fs::path textures = write(outside / "textures" / "a.png").parent_path();
    const fs::path first = write(outside / "first.png");
    const fs::path second = write(outside / "second.png");
    LocalResourceFile folder = linked("folder", textures, "贴图", "texture");
    folder.subcategory = "Walls";
    LocalResourceFile missing = linked("missing", outside / "unplugged" / "b.png", "贴图", "texture");
    missing.tags = {"keep"};
    LocalResourceFile managed_gone = linked("managed-gone", outside / "deleted.png", "贴图", "texture");
    managed_gone.import_mode = "managed";
    LocalResourceFile blank = linked("blank", "", "贴图", "texture");
    LocalResourceFile duplicate_first = linked("dup", first, "贴图", "texture");
    LocalResourceFile duplicate_second = linked("dup", second, "贴图", "texture");
    // The order matters in this list: the two records named dup share an id but name different
    // files, and the one placed later must win.
    std::vector<LocalResourceFile> records{folder, missing, managed_gone, blank, duplicate_first, duplicate_second};

    const auto removed = refresh_linked_records(records);
    std::vector<std::string> removed_ids;
    for (const auto& r : removed) removed_ids.push_back(r.resource_id);
    // Removed records come back in input order. The losing duplicate is not among them, since its
    // id is still in use.
    EXPECT_EQ(removed_ids, (std::vector<std::string>{"managed-gone", "blank"}));
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].resource_id, "folder");
    EXPECT_EQ(records[1].resource_id, "missing");
    EXPECT_EQ(records[1].import_status, "missing");
    EXPECT_EQ(records[1].tags, std::vector<std::string>{"keep"});
    EXPECT_EQ(records[2].file_path, second.string());  // the later record of the id wins
    // The image found in the linked folder comes after the records that were passed in, and it
    // takes the folder's subcategory and link mode.
    EXPECT_EQ(records[4].file_path, (textures / "a.png").string());
    EXPECT_EQ(records[4].subcategory, "Walls");
    EXPECT_EQ(records[4].import_mode, "link");
}

// Refreshes one record at a time from its file. Sizes follow from the bytes written at the start:
// 5 for a.png alone, and 5 + 3 = 8 for the folder holding both images.
TEST(RefreshLinkedRecordMetadata, SizesTimesAndStalePreviewPaths) {
    ScratchDir dir;
    const fs::path image = dir.write("textures/a.png", "12345");
    dir.write("textures/b.png", "123");
    const auto generated = preview::texture_preview_cache_paths(image);

    LocalResourceFile record = linked("image", image, "贴图", "texture");
    // This path is the one the preview cache would use for the image, while the preview path on
    // the next line is a foreign one. The first is expected to stay and the second to be cleared.
    record.thumbnail_path = generated.thumbnail.string();
    record.preview_path = (dir / "old-preview.jpg").string();
    refresh_linked_record_metadata(record);
    EXPECT_EQ(record.file_size, 5u);
    EXPECT_GT(record.downloaded_at, 0u);
    EXPECT_EQ(record.thumbnail_path, generated.thumbnail.string());
    EXPECT_EQ(record.preview_path, "");

    LocalResourceFile folder = linked("folder", image.parent_path(), "贴图", "texture");
    folder.preview_path = "kept";
    refresh_linked_record_metadata(folder);
    EXPECT_EQ(folder.file_size, 8u);
    // For a folder only the size is brought up to date. Its preview path stays even though it
    // matches no generated path, unlike that of the single image above.
    EXPECT_EQ(folder.preview_path, "kept");

    // Two reasons to leave a record alone: in the first pass it is managed although its file
    // exists, in the second it is a link whose file is missing.
    for (const char* mode : {"managed", "link"}) {
        LocalResourceFile other = linked("other", mode == std::string("link") ? dir / "gone.png" : image, "贴图", "texture");
        other.import_mode = mode;
        other.preview_path = "unchanged";
        // The full copy makes the comparison cover the whole record, so a change to the size or
        // the time would fail as well as one to the preview path.
        const auto before = other;
        refresh_linked_record_metadata(other);
        EXPECT_EQ(other, before) << mode;
    }
}

}  // namespace
