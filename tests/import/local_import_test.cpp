/*
 * Imports local files and folders into sandboxed libraries and checks the records, the files on
 * disk and the reported progress. The first tests call the import functions directly, item by
 * item; those on ImportRun send whole runs through the import_local_items command and read its
 * JSON answer and the shell's events. Seams replace Blender scans and jobs and device numbers, and
 * hook into the worker threads, while a scoped object keeps them installed. The preview queue, the
 * migration lock and the bulk operation flag are process-wide, so what one test leaves there can
 * reach the next.
 */
#include "import/local_import.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bulk_operation.hpp"
#include "base/file_utils.hpp"
#include "base/path_forms.hpp"
#include "base/resource_ids.hpp"
#include "dcc/blender_library/register_commands.hpp"
#include "extensions/plugins/register_commands.hpp"
#include "extensions/records/installed_plugin_records.hpp"
#include "import/register_commands.hpp"
#include "library/library_db_support.hpp"
#include "library/root/register_commands.hpp"
#include "library/store/library_access.hpp"
#include "library/store/library_database.hpp"
#include "library/store/register_commands.hpp"
#include "library/store/resource_records.hpp"
#include "library/store/resource_rows.hpp"
#include "platform/headless/headless_shell.hpp"
#include "preview/local_preview_queue.hpp"
#include "records/json_codec.hpp"
#include "support/command_runner.hpp"
#include "support/config_sandbox.hpp"
#include "support/library_sandbox.hpp"
#include "support/sample_images.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel::library {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that the bytes compare as they are. A file that cannot be opened yields an
// empty string, so a missing file shows up as a mismatch.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sets up a blender and a max workspace and a shared library for each test. They all exist
// whichever workspace is active, because an item's category decides whether it lands in the shared
// library or in a workspace.
class LocalImport : public ::testing::Test {
protected:
    explicit LocalImport(std::string_view workspace = "blender") : sandbox_(workspace) {
        sandbox_.make_workspace("blender");
        sandbox_.make_workspace("max");
        sandbox_.make_shared();
        sandbox_.mark_layout_prepared();
        fs::create_directories(sources());
    }

    // The device seam in the two-worker test looks for "/sources/" in a path, so the name of this
    // folder matters.
    fs::path sources() const { return sandbox_.config().root() / "sources"; }
    // A source file; a .png without content of its own is a real picture and a .blend starts with
    // Blender's signature, as the import reads both before it takes them.
    fs::path source(const std::string& name, std::string_view content = "data") const {
        // The name may contain folders, as in "deep/wall.png"; they are created first.
        const auto path = sources() / name;
        fs::create_directories(path.parent_path());
        std::string bytes(content);
        // "data" is the default content, so a .png gets real picture bytes unless the test passes
        // something else. An empty string counts as something else and gives an empty file.
        if (path.extension() == ".png" && content == "data") bytes = test::tiny_png();
        // For example, "blend" is written as "BLENDERblend", while text that already starts with
        // the signature stays as it is.
        if (path.extension() == ".blend" && !bytes.starts_with("BLENDER")) bytes = "BLENDER" + bytes;
        test::ConfigSandbox::write(path, bytes);
        return path;
    }
    // Leaves section, subcategory and title at their defaults; the tests that care fill them in on
    // the returned request.
    static LocalImportRequest request(const fs::path& path, std::string category, std::string mode = "copy") {
        LocalImportRequest item;
        item.path = path.string();
        item.category = std::move(category);
        item.import_mode = std::move(mode);
        return item;
    }

    // mutable lets const helpers such as sources() call any of its methods.
    mutable test::LibrarySandbox sandbox_;
};

TEST_F(LocalImport, OrdinaryItemsFollowTheCategoryRules) {
    const auto picture = source("wall.png");
    auto copied = import_item_record(request(picture, "贴图"), "blender");
    ASSERT_TRUE(copied) << copied.error();
    // The id is derived from the path the file has in the library, not from the place it came
    // from.
    EXPECT_EQ(copied->resource_id, base::path_resource_id("imported-resource", copied->file_path));
    // After the prefix and its dash come 16 characters.
    EXPECT_EQ(copied->resource_id.size(), std::string("imported-resource-").size() + 16);
    EXPECT_EQ(copied->origin_path, picture.string());
    EXPECT_EQ(copied->file_type, "png");
    EXPECT_EQ(copied->import_mode, "copy");
    // The request gave no subcategory, so the record carries the default one.
    EXPECT_EQ(copied->subcategory, "未分类");
    EXPECT_TRUE(fs::exists(picture));
    EXPECT_NE(copied->file_path, picture.string());

    // A path with spaces around it imports the trimmed path.
    auto spaced = request(picture, "贴图", " link ");
    // The mode " link " was given blanks as well. Both texts have to be trimmed before the mode is
    // compared and the path is looked up.
    spaced.path = "  " + picture.string() + " ";
    auto linked = import_item_record(spaced, "blender");
    ASSERT_TRUE(linked) << linked.error();
    // A link leaves the file where it is, so the record's path and its origin are the same.
    EXPECT_EQ(linked->file_path, picture.string());
    EXPECT_EQ(linked->origin_path, picture.string());
    EXPECT_EQ(linked->import_mode, "link");

    const auto moved_source = source("rain.wav");
    auto moved = import_item_record(request(moved_source, "音效", "move"), "blender");
    ASSERT_TRUE(moved) << moved.error();
    // Of the three modes tried here, move is the one that takes the source away.
    EXPECT_FALSE(fs::exists(moved_source));
    EXPECT_TRUE(fs::exists(moved->file_path));
    EXPECT_EQ(moved->import_mode, "move");
}

// White space of any kind around an item's category, section, subcategory and mode is read away
// once: the record and the folder the file lands in are those of the clean spelling.
TEST_F(LocalImport, VocabularyTextsAreReadWithoutTheirWhiteSpace) {
    // The fields come in two rows: the texts put into the request, then the same texts as the
    // record should store them. The folder is the one that follows from the stored texts.
    struct Case {
        std::string file;
        std::string category, section, subcategory, mode;
        std::string stored_category, stored_section, stored_subcategory, stored_mode;
        fs::path folder;
    };
    // Spaces such as U+3000 or U+00A0 take several bytes in UTF-8, so trimming single ASCII
    // characters would miss them. The rows also cover derived values: "scene" becomes 场景 for a
    // model but is dropped for 音效, a blank subcategory becomes 未分类, a picture under 灵感 without a
    // section gets 图片, and COPY is stored as copy.
    const std::vector<Case> cases{
        {"wall.png", "\u3000贴图\u3000", "", "\u2003木纹 ", "\u00A0copy\u00A0", "贴图", "", "木纹", "copy",
         sandbox_.shared_dir() / "Library" / "贴图" / "木纹"},
        {"tree.blend", " 模型\t", "\u3000scene\u3000", " 室内 ", "\u3000move", "模型", "场景", "室内", "move",
         sandbox_.active_dir() / "Library" / "模型" / "场景" / "室内"},
        {"idea.png", "灵感\u2028", "", "\u3000", "copy ", "灵感", "图片", "未分类", "copy",
         sandbox_.shared_dir() / "Library" / "灵感" / "图片" / "未分类"},
        {"rain.wav", "\u205F音效", " scene ", "雨声\u3000", "\u3000COPY", "音效", "", "雨声", "copy",
         sandbox_.shared_dir() / "Library" / "音效" / "雨声"},
    };
    for (const auto& c : cases) {
        auto item = request(source(c.file), c.category, c.mode);
        item.section = c.section;
        item.subcategory = c.subcategory;
        auto record = import_item_record(item, "blender");
        ASSERT_TRUE(record) << c.file << ": " << record.error();
        EXPECT_EQ(record->category, c.stored_category) << c.file;
        EXPECT_EQ(record->section, c.stored_section) << c.file;
        EXPECT_EQ(record->subcategory, c.stored_subcategory) << c.file;
        EXPECT_EQ(record->import_mode, c.stored_mode) << c.file;
        // The parent folder is compared rather than the whole path, as the file name is not at
        // issue here.
        EXPECT_EQ(fs::path(record->file_path).parent_path(), c.folder) << c.file;
        EXPECT_TRUE(fs::is_regular_file(record->file_path)) << c.file;
    }
}

TEST_F(LocalImport, RefusalsAndResolvedFields) {
    // One folder serves both sides: two categories refuse it, and further down it is linked as a
    // sound, with preview.webp as its picture.
    const auto folder = sources() / "pack";
    fs::create_directories(folder);
    test::ConfigSandbox::write(folder / "preview.webp", "w");
    const auto text = source("notes.txt");
    const auto blend = source("tree.blend");
    struct Case {
        LocalImportRequest item;
        std::string workspace;
        std::string message;
    };
    // The whole message is compared, not just the failure. The .blend that is refused as 几何节点 in
    // max is accepted as a model in blender below, so category and workspace decide, not the file
    // alone.
    const std::vector<Case> refusals{
        {request(folder, "贴图"), "blender", "资源文件夹必须先按第一层展开；子文件夹及其中内容不会被导入。"},
        {request(folder, "模型"), "blender", "模型文件夹必须先按“场景或单体 / 内容标签 / 资源文件”三级目录展开。"},
        {request(text, "模型"), "max",
         "“notes”无法导入：模型请使用 ZIP、7Z、RAR 等压缩包，并在同一层放置同名 JPG、PNG 或 WebP 预览图。"},
        {request(blend, "几何节点"), "max", "当前工作区不支持 Blender 几何节点资源。"},
        {request(sources() / "gone.png", "贴图"), "blender", "资源路径不存在或已经被移动"},
    };
    for (const auto& c : refusals) {
        auto outcome = import_item_record(c.item, c.workspace);
        ASSERT_FALSE(outcome) << c.item.path;
        EXPECT_EQ(outcome.error(), c.message) << c.item.path;
    }

    // Every section id beginning with "custom-" (7 characters, so longer than 6) must be a
    // custom section of the category, the bare prefix too.
    for (const char* id : {"custom-nothere", "custom-x", "custom-"}) {
        auto custom = request(source("oak.mat"), "材质");
        // An unknown custom section is refused rather than replaced with a default one.
        custom.section = id;
        auto refused = import_item_record(custom, "max");
        ASSERT_FALSE(refused) << id;
        EXPECT_EQ(refused.error(), "子分类不存在，请重新选择。") << id;
    }

    // 音效 accepts a folder as one item. The picture inside becomes its preview, and linking leaves
    // asset_directory at the source folder.
    auto folder_record = import_item_record(request(folder, "音效", "link"), "blender");
    ASSERT_TRUE(folder_record) << folder_record.error();
    EXPECT_EQ(folder_record->file_type, "文件夹");
    EXPECT_EQ(folder_record->preview_path, (folder / "preview.webp").string());
    EXPECT_EQ(folder_record->asset_directory, folder.string());

    auto model = import_item_record(request(blend, "模型", "link"), "blender");
    ASSERT_TRUE(model) << model.error();
    EXPECT_EQ(model->import_status, "ready");
    // The request names no section, so the model falls into 单体.
    EXPECT_EQ(model->section, "单体");
    EXPECT_EQ(model->blend_path, blend.string());

    // A .zip without a category is a plug-in library record, not an installed plug-in.
    auto zip = import_item_record(request(source("tool.zip"), ""), "blender");
    ASSERT_TRUE(zip) << zip.error();
    EXPECT_EQ(zip->category, "插件");
    EXPECT_EQ(zip->asset_type, "plugin");
    // The list of installed plug-ins, which import_plugin_item fills, stays empty.
    EXPECT_TRUE(extensions::load_installed_plugins().empty());
}

// A folder copied into the library keeps a link to a folder inside it as a link; the item does
// not fail on it.
TEST_F(LocalImport, CopiedFolderKeepsItsFolderLinksAsLinks) {
    const auto folder = sources() / "kit";
    test::ConfigSandbox::write(folder / "a.wav", "w");
    fs::create_directories(sources() / "shared-sounds");
    // The link's target lies beside the folder being copied, not in it, so copying the folder does
    // not bring the target along.
    fs::create_directory_symlink(sources() / "shared-sounds", folder / "more");
    auto record = import_item_record(request(folder, "音效", "copy"), "blender");
    ASSERT_TRUE(record) << record.error();
    const fs::path copied(record->file_path);
    EXPECT_NE(copied, folder);
    EXPECT_EQ(read_text(copied / "a.wav"), "w");
    EXPECT_TRUE(fs::is_symlink(copied / "more"));
    // The link still names the original folder; its target is not rewritten to a place in the
    // library.
    EXPECT_EQ(fs::read_symlink(copied / "more"), sources() / "shared-sounds");
}

TEST_F(LocalImport, ModelPictureTakesTheArchivesFreeName) {
    const auto archive = source("Oak.zip", "zip");
    // A picture beside the archive with the same stem is its preview and travels with it.
    source("Oak.jpg", "new picture");
    const auto tag = sandbox_.active_dir() / "Library";
    auto first = import_item_record(request(archive, "模型"), "blender");
    ASSERT_TRUE(first) << first.error();
    // The first import serves to find the folder that the model rules choose, so the test need not
    // spell it out.
    const fs::path folder = fs::path(first->file_path).parent_path();
    EXPECT_EQ(fs::path(first->file_path).filename(), "Oak.zip");

    // Only another picture of that name in the folder: both take the next number.
    fs::remove(first->file_path);
    // Oak.zip is free again, but Oak.jpg is taken by other content. Numbering the picture alone
    // would give Oak.zip with Oak-2.jpg and break the pairing by name, so both become Oak-2.
    test::ConfigSandbox::write(folder / "Oak.jpg", "old picture");
    auto second = import_item_record(request(archive, "模型"), "blender");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(fs::path(second->file_path).filename(), "Oak-2.zip");
    EXPECT_EQ(second->preview_path, (folder / "Oak-2.jpg").string());
    EXPECT_EQ(read_text(folder / "Oak.jpg"), "old picture");
    EXPECT_EQ(read_text(folder / "Oak-2.jpg"), "new picture");
    (void)tag;
}

TEST_F(LocalImport, BlenderAssetsShareOneManagedCopyPerRun) {
    const auto blend = source("kit.blend", "blend");
    int scans = 0;
    int jobs = 0;
    // One .blend holds two assets; the copy made for the first has to serve the second.
    std::vector<BlenderLibraryAsset> listed{{"Chair", "objects", "", "", {"wood"}, "", {}},
                                            {"Table", "objects", "", "", {}, "", {}}};
    LocalImportSeams seams;
    // The stub answers with whatever listed holds when it is called, without reading the file.
    seams.scan_blend = [&](const fs::path&, std::string_view) -> std::expected<BlenderLibraryScan, std::string> {
        ++scans;
        return BlenderLibraryScan{"3.4.1", listed};
    };
    // Replaces the Blender job. It checks that one job names both assets, although the item being
    // imported asks for Chair alone, and writes the output file so that the managed copy exists on
    // disk.
    seams.run_blend_job = [&](const fs::path&, nlohmann::json job) -> std::expected<nlohmann::json, std::string> {
        ++jobs;
        EXPECT_EQ(job["libraryAction"], "reorganize");
        EXPECT_EQ(job["groups"][0]["assets"].size(), 2u);
        // Assets are numbered by their place in the group, as text, so Table is "1".
        EXPECT_EQ(job["groups"][0]["assets"][1]["resourceId"], "1");
        const fs::path output = job["groups"][0]["output"].get<std::string>();
        test::ConfigSandbox::write(output, "BLENDER copy");
        return nlohmann::json::object();
    };
    ScopedLocalImportSeams installed(seams);

    auto item = request(blend, "模型");
    item.asset_type = "model";
    item.title = "Chair";
    item.blender_asset = listed[0];
    // The cache spans the items of one run, here the two calls below.
    BlendCopyCache cache;
    auto chair = import_blender_asset_item(item, cache);
    ASSERT_TRUE(chair) << chair.error();
    item.blender_asset = listed[1];
    auto table = import_blender_asset_item(item, cache);
    ASSERT_TRUE(table) << table.error();
    EXPECT_EQ(jobs, 1);
    // The request said copy, but the record says managed: both assets point at the one file, so
    // neither has a copy to itself.
    EXPECT_EQ(chair->import_mode, "managed");
    EXPECT_EQ(chair->blend_path, table->blend_path);
    EXPECT_NE(chair->blend_path.find("/.blender-assets/imports/"), std::string::npos);
    EXPECT_NE(chair->blend_path.find("/model/kit.blend"), std::string::npos);
    const std::string key = base::canonical_path_key(blend);
    // The id is a hash over the source's path key, "objects" and the name, with zero bytes between
    // them so that text cannot shift from one part to the next: "ab" with "c" and "a" with "bc"
    // stay different. The path of the copy plays no part.
    EXPECT_EQ(chair->resource_id, "blend-" + base::bytes_sha256_hex(key + '\0' + "objects" + '\0' + "Chair"));
    EXPECT_EQ(chair->tags, std::vector<std::string>{"wood"});
    EXPECT_EQ(chair->origin_path, fs::canonical(blend).string());

    // A later run finds the managed copy and runs no job.
    BlendCopyCache later;
    // The new cache knows nothing yet, so the copy made by the first run has to be found on disk.
    ASSERT_TRUE(import_blender_asset_item(item, later));
    EXPECT_EQ(jobs, 1);

    item.import_mode = "link";
    auto linked = import_blender_asset_item(item, later);
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_EQ(linked->import_mode, "link");
    // A linked asset points at the source file itself, with links in its path resolved.
    EXPECT_EQ(linked->file_path, fs::canonical(blend).string());

    // Moving would take away a file that holds other assets too, so it is refused and the source
    // stays.
    item.import_mode = "move";
    auto moved = import_blender_asset_item(item, later);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "已标记资产请使用复制或链接导入，源文件会保留。");
    EXPECT_TRUE(fs::exists(blend));

    item.import_mode = "copy";
    // Lamp is not in the scan's list, which is how the import notices that the file no longer
    // matches the asset chosen.
    item.blender_asset->name = "Lamp";
    auto changed = import_blender_asset_item(item, later);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), "所选资产已经发生变化，请重新导入。");
}

TEST_F(LocalImport, ImportedBlendSourceLeavesTheUnlinkedList) {
    const auto blend = source("kit.blend", "blend");
    const auto list = sandbox_.active_dir() / "profiles" / "blender-unlinked-sources.json";
    const std::string key = base::canonical_path_key(blend);
    // The key is listed twice to show that both occurrences go, not just the first, while the
    // other entry stays.
    test::ConfigSandbox::write(list, nlohmann::json::array({key, "/other", key}).dump());
    ASSERT_TRUE(forget_unlinked_blend_source(blend));
    EXPECT_EQ(nlohmann::json::parse(read_text(list)), nlohmann::json::array({"/other"}));
}

TEST_F(LocalImport, PluginItemsAreInstalledRecords) {
    const auto addon = source("helper.py", "bl_info = {}");
    // The max workspace refuses a file that the blender workspace takes right after.
    auto refused = import_plugin_item(request(addon, "插件", "link"), "max");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "3ds Max 插件导入正在适配中");

    auto linked = import_plugin_item(request(addon, "插件", "link"), "blender");
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_EQ(linked->platform, "其他");
    EXPECT_EQ(linked->version, "Python");
    // Linking the same file a second time leaves a single entry, while the copy that follows
    // counts as a second one.
    ASSERT_TRUE(import_plugin_item(request(addon, "插件", "link"), "blender"));
    EXPECT_EQ(extensions::load_installed_plugins().size(), 1u);
    ASSERT_TRUE(import_plugin_item(request(addon, "插件", "copy"), "blender"));
    EXPECT_EQ(extensions::load_installed_plugins().size(), 2u);
}

TEST_F(LocalImport, DamagedInstalledListIsKeptAside) {
    const auto path = extensions::installed_plugins_path(sandbox_.active_dir());
    // The list on disk is broken JSON. Saving must not simply overwrite what it held, so the old
    // file is set aside under another name.
    test::ConfigSandbox::write(path, "[{broken");
    ASSERT_TRUE(extensions::save_installed_plugins({}));
    EXPECT_EQ(read_text(path), "[]");
    int kept = 0;
    // Just the beginning of the name is compared; whatever follows the dash is left open.
    for (const auto& entry : fs::directory_iterator(path.parent_path()))
        if (entry.path().filename().string().starts_with("installed.json.damaged-")) ++kept;
    EXPECT_EQ(kept, 1);
}

// ---------------------------------------------------------------------------------------------
// The whole run through the command.

class ImportRun : public LocalImport {
protected:
    // Decodes the progress events out of all that the shell has recorded. They pile up over the
    // runs of one test, so tests look at the last ones or compare counts.
    std::vector<LocalImportProgress> events() const {
        std::vector<LocalImportProgress> found;
        for (const auto& event : runner_.shell()->events()) {
            if (event.name != "local-import-progress") continue;
            found.push_back(*vantorel::json::from_text<LocalImportProgress>(event.payload));
        }
        return found;
    }
    // A null context asks for no check of the target. A test that passes one has it compared with
    // the active root and workspace.
    platform::Answer run(nlohmann::json items, std::string run_id = "run-1",
                         nlohmann::json context = nullptr) const {
        return runner_.call("import_local_items", {{"items", items}, {"runId", run_id}, {"context", context}});
    }
    // Builds an item for the command, with the file's stem as its title and the optional texts
    // left empty.
    nlohmann::json item(const fs::path& path, std::string category, std::string mode = "copy") const {
        return {{"path", path.string()}, {"title", path.stem().string()}, {"category", category},
                {"subcategory", ""}, {"assetType", ""}, {"importMode", mode}, {"datablock", ""}};
    }

    // Registers the commands of several modules, since a test may follow the import with a refresh
    // or a query. The runner is destroyed before sandbox_, which belongs to the base class.
    test::CommandRunner runner_{[](vantorel::commands::CommandRegistry& registry) { vantorel::library::register_store_commands(registry); vantorel::library::register_root_commands(registry); vantorel::library::register_import_commands(registry); vantorel::dcc::register_blender_library_commands(registry); vantorel::extensions::register_plugin_commands(registry); }};
};

TEST_F(ImportRun, StagesAndAnswer) {
    const auto good = source("wall.png");
    // The second file does not exist. A failing item becomes an error line and does not fail the
    // run.
    auto answer = run(nlohmann::json::array({item(good, "贴图"), item(sources() / "missing.png", "贴图")}));
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto result = nlohmann::json::parse(answer.text);
    ASSERT_EQ(result["resources"].size(), 1u);
    ASSERT_EQ(result["errors"].size(), 1u);
    EXPECT_EQ(result["errors"][0], (sources() / "missing.png").string() + "：资源路径不存在或已经被移动");

    std::vector<std::string> phases;
    for (const auto& event : events()) phases.push_back(event.phase + ":" + std::to_string(event.percent));
    // The number of indexing events is left open, so the test pins the first event and the last
    // five. Requiring six keeps the first apart from those five and the index arithmetic within
    // range.
    ASSERT_GE(phases.size(), 6u);
    EXPECT_EQ(phases.front(), "indexing:0");
    EXPECT_EQ(phases[phases.size() - 5], "indexing:90");
    EXPECT_EQ(std::vector<std::string>(phases.end() - 4, phases.end()),
              (std::vector<std::string>{"saving:93", "syncing:97", "authorizing:99", "complete:100"}));
    EXPECT_EQ(events().back().message, "资源处理完成，1 项未完成。");
    EXPECT_EQ(events().back().completed, 1u);
    EXPECT_EQ(events().back().failed, 1u);

    // The record is stored in the shared library (贴图 is a shared category).
    const auto stored = list_active_resource_records();
    // The record has to be found through the ordinary listing too, not just in the answer.
    EXPECT_TRUE(std::ranges::any_of(stored, [&](const LocalResourceFile& record) {
        return record.resource_id == result["resources"][0]["resourceId"].get<std::string>();
    }));
    EXPECT_FALSE(base::library_bulk_operation_active().load());
}

// Damaged files ticked by hand reach nothing: no file is placed, no record stored, each is an
// error line with its cause.
TEST_F(ImportRun, DamagedFilesReachNothingThroughTheWindow) {
    const std::string png = test::tiny_png();
    // Content passed to source() replaces the picture it would otherwise make. cut.png is a real
    // picture without its last 12 bytes, so its beginning still looks right; the others are empty
    // or hold plain text under a media extension.
    const std::vector<std::pair<fs::path, std::string>> damaged{
        {source("cut.png", png.substr(0, png.size() - 12)), "贴图"},
        {source("sky.exr", "a text file, not an EXR picture"), "HDR"},
        {source("empty.png", ""), "贴图"},
        {source("empty.fbx", ""), "模型"},
        {source("clip.mp4", "a text file, not a movie"), "灵感"},
    };
    // The library's files outside its record folders (databases and their lock).
    const auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(sandbox_.library_root()))
            if (entry.is_regular_file() && entry.path().parent_path().filename() != "records")
                names.push_back(entry.path().string());
        // Walking a folder gives no fixed order, so the names are sorted before two listings are
        // compared.
        std::ranges::sort(names);
        return names;
    };
    const auto records_before = list_active_resource_records().size();
    // Taken after the source files are written and before the run, so any difference comes from
    // the import.
    const auto files_before = listing();
    nlohmann::json items = nlohmann::json::array();
    for (const auto& [path, category] : damaged) items.push_back(item(path, category));
    const auto answer = run(items);
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto result = nlohmann::json::parse(answer.text);
    EXPECT_TRUE(result["resources"].empty());
    // The errors keep the order of the items, which lets the loop match them by index.
    ASSERT_EQ(result["errors"].size(), damaged.size());
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        // For cut.png the line is its path followed by "：文件已损坏或无法识别：cut（" and the cause. The
        // wording of the cause is not compared.
        const std::string prefix = damaged[i].first.string() + "：文件已损坏或无法识别：" + damaged[i].first.stem().string() + "（";
        EXPECT_TRUE(result["errors"][i].get<std::string>().starts_with(prefix)) << result["errors"][i];
    }
    EXPECT_EQ(listing(), files_before);
    EXPECT_EQ(list_active_resource_records().size(), records_before);
}

TEST_F(ImportRun, EmptyRunsBlankRunIdsAndRefusals) {
    // With nothing to import, the saving and syncing stages are left out, but the run still goes
    // through authorizing and reports that it is complete.
    auto empty = run(nlohmann::json::array());
    ASSERT_TRUE(empty.ok) << empty.text;
    std::vector<std::string> phases;
    for (const auto& event : events()) phases.push_back(event.phase);
    EXPECT_EQ(phases, (std::vector<std::string>{"indexing", "authorizing", "complete"}));
    EXPECT_EQ(events().front().message, "正在准备导入资源。");

    const auto before = runner_.shell()->events().size();
    // A run id of blanks switches the reports off: the import is done, but no event is sent.
    auto quiet = run(nlohmann::json::array({item(source("a.png"), "贴图")}), "  ");
    ASSERT_TRUE(quiet.ok) << quiet.text;
    EXPECT_EQ(runner_.shell()->events().size(), before);

    const auto other = source("b.png");
    // The first context differs from the active one by a capital letter alone, the second by its
    // root folder. The mode is move because a run that went ahead would take the source away.
    for (const auto& context : {nlohmann::json{{"rootDirectory", sandbox_.library_root().string()}, {"workspace", "Blender"}},
                                nlohmann::json{{"rootDirectory", "/elsewhere"}, {"workspace", "blender"}}}) {
        auto changed = run(nlohmann::json::array({item(other, "贴图", "move")}), "run-2", context);
        ASSERT_FALSE(changed.ok);
        EXPECT_EQ(changed.text, "导入目标已改变，请重新选择文件后导入。");
        EXPECT_TRUE(fs::exists(other));
    }

    // Holding the lock plays a migration in progress. The run has to give up instead of waiting
    // for it, and before it sends its first event.
    auto migration = library_migration_lock().try_lock();
    ASSERT_TRUE(migration);
    const auto quiet_before = runner_.shell()->events().size();
    auto refused = run(nlohmann::json::array({item(other, "贴图")}), "run-3");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "资料目录正在迁移，请完成后重试。");
    EXPECT_EQ(runner_.shell()->events().size(), quiet_before);
    EXPECT_FALSE(base::library_bulk_operation_active().load());
}

TEST_F(ImportRun, RelinkedFileReplacesItsRecordAndLinkedFoldersAreAllowed) {
    const auto picture = source("deep/wall.png");
    // An older record of the same file under another id.
    LocalResourceFile older;
    older.resource_id = "asset-texture-file-old";
    older.title = "old";
    older.category = "贴图";
    older.file_path = picture.string();
    {
        // 贴图 records live in the shared library, so the old row is planted there. The block closes
        // the connection before the run starts.
        auto db = open_resource_database(sandbox_.shared_dir());
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(upsert_resource_file_row(db->get(), older, 1));
    }
    ASSERT_TRUE(run(nlohmann::json::array({item(picture, "贴图", "link")})).ok);
    // The second run links the same file again and must not add another row.
    auto again = run(nlohmann::json::array({item(picture, "贴图", "link")}));
    ASSERT_TRUE(again.ok) << again.text;
    const auto stored = list_active_resource_records();
    EXPECT_EQ(std::ranges::count_if(stored, [&](const LocalResourceFile& record) {
                  return record.file_path == picture.string();
              }),
              1);
    // The older row is replaced because it names the same file, even though its id differs.
    EXPECT_FALSE(std::ranges::any_of(stored, [](const LocalResourceFile& record) {
        return record.resource_id == "asset-texture-file-old";
    }));
    // A linked file stays outside the library, so access to its folder has to be granted
    // separately.
    EXPECT_TRUE(runner_.shell()->asset_scope().is_allowed(picture));

    runner_.shell()->asset_scope().refuse_path_for_test(sources() / "other", "refused");
    const auto refused_file = source("other/x.png");
    // Unlike a bad item, a linked folder that cannot be authorized fails the whole run.
    auto refused = run(nlohmann::json::array({item(refused_file, "贴图", "link")}));
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "无法授权链接资源目录 " + base::canonical_slash_path(sources() / "other") + "：refused");
}

// Records of one file spelled differently (through a linked folder, with "..") are one file to
// the merge: each resolved once, they still replace one another.
TEST_F(ImportRun, SpellingsOfOneFileThroughLinksAndDotDotMergeAsOne) {
    const auto picture = source("deep/stone.png");
    const auto other = source("deep/other.png");
    fs::create_directory_symlink(sources() / "deep", sources() / "alias");
    const fs::path through_link = sources() / "alias" / "stone.png";
    // The path steps out of deep and back in, so as text it equals neither through_link nor the
    // plain path.
    const fs::path through_dots = sources() / "deep" / ".." / "deep" / "stone.png";
    {
        auto db = open_resource_database(sandbox_.shared_dir());
        ASSERT_TRUE(db) << db.error();
        // Two rows name stone.png in two spellings; the third names another file in the same
        // folder and must survive.
        for (const auto& [id, file] : {std::pair{"old-by-link", through_link}, std::pair{"old-by-dots", through_dots},
                                       std::pair{"unrelated", other}}) {
            LocalResourceFile older;
            older.resource_id = id;
            older.title = id;
            older.category = "贴图";
            older.file_path = file.string();
            ASSERT_TRUE(upsert_resource_file_row(db->get(), older, 1));
        }
    }
    // Two items of the same run name the file in two more ways.
    auto answer = run(nlohmann::json::array({item(through_dots, "贴图", "link"), item(through_link, "贴图", "link")}));
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto result = nlohmann::json::parse(answer.text);
    ASSERT_EQ(result["resources"].size(), 2u);
    // Both items resolve to one file and so get one id.
    EXPECT_EQ(result["resources"][0]["resourceId"], result["resources"][1]["resourceId"]);
    // Sameness is judged on the resolved path, but the record keeps the path as it was given.
    EXPECT_EQ(result["resources"][1]["filePath"], through_link.string());

    const auto stored = list_active_resource_records();
    std::vector<std::string> ids;
    for (const auto& record : stored) ids.push_back(record.resource_id);
    std::ranges::sort(ids);
    // Three older rows and two items end as two records: the imported one and "unrelated".
    std::vector<std::string> expected = {result["resources"][0]["resourceId"].get<std::string>(), "unrelated"};
    std::ranges::sort(expected);
    EXPECT_EQ(ids, expected);
}

TEST_F(ImportRun, HdrRecordsWithoutPreviewGetQueuedPreviews) {
    {
        // Puts a finished batch into the process-wide queue. The block releases the lock before
        // the run, which needs the queue itself.
        auto queue = preview::local_preview_queue().lock_ignoring_poison();
        preview::clear_preview_write_batch(*queue);
        queue->tasks.push_back({"old", "/old.hdr", "hdr", "completed", "", "", true});
        queue->total = 1;
        queue->completed = 1;
    }
    // A picture of one pixel: 45 bytes of text header and four bytes of pixel data, which make up
    // the length of 49.
    const auto hdr = source("sky.hdr", std::string("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1\n\x80\x80\x80\x80", 49));
    auto answer = run(nlohmann::json::array({item(hdr, "HDR", "link"), item(source("wall.png"), "贴图", "link")}));
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto result = nlohmann::json::parse(answer.text);
    // The HDR record alone is handed to the background; the .png linked in the same run is not.
    ASSERT_EQ(result["backgroundPreviewResourceIds"].size(), 1u);
    EXPECT_EQ(result["backgroundPreviewResourceIds"][0], result["resources"][0]["resourceId"]);
    auto queue = preview::local_preview_queue().lock_ignoring_poison();
    // The finished batch is replaced, not extended: there is one task and a total of 1, with the
    // completed count back at 0.
    ASSERT_EQ(queue->tasks.size(), 1u);
    EXPECT_EQ(queue->tasks[0].status, "queued");
    EXPECT_FALSE(queue->tasks[0].beside_file);
    EXPECT_EQ(queue->total, 1u);
    EXPECT_EQ(queue->completed, 0u);
    EXPECT_TRUE(queue->running);
    // The queue outlives this test, so it is emptied for those that follow in the same process.
    preview::clear_preview_write_batch(*queue);
}

TEST_F(ImportRun, FailingSharedDatabaseKeepsTheCommittedWorkspaceRows) {
    // Inserts into the shared library's resource table are refused.
    ScopedDatabaseOpenObserver observer([](sqlite3* db) {
        // The observer also sees the workspace's database; the path tells the two apart, so that
        // the workspace stays writable.
        const std::string file = sqlite3_db_filename(db, "main");
        if (file.find("/shared/") == std::string::npos) return;
        // SQLite asks the authorizer while it compiles a statement, so the INSERT is refused
        // before it can run.
        sqlite3_set_authorizer(
            db,
            [](void*, int action, const char* table, const char*, const char*, const char*) {
                // For some actions SQLite passes a null table name, and a string_view must not be
                // made from null.
                return action == SQLITE_INSERT && table != nullptr && std::string_view(table) == "resource_files"
                           ? SQLITE_DENY
                           : SQLITE_OK;
            },
            nullptr);
    });
    const auto blend = source("tree.blend");
    // One record belongs in the workspace's database and the other in the shared one, so the two
    // are not covered by a single commit.
    auto answer = run(nlohmann::json::array({item(blend, "模型", "link"), item(source("wall.png"), "贴图", "link")}));
    ASSERT_FALSE(answer.ok);
    EXPECT_TRUE(answer.text.starts_with("写入资源索引失败：")) << answer.text;
    EXPECT_NE(events().back().phase, "complete");
    // The workspace's row was already committed and is not taken back, although the run as a whole
    // failed.
    auto workspace_rows = load_library_records(sandbox_.active_dir());
    ASSERT_TRUE(workspace_rows) << workspace_rows.error();
    ASSERT_EQ(workspace_rows->size(), 1u);
    EXPECT_EQ((*workspace_rows)[0].file_path, blend.string());
    EXPECT_FALSE(base::library_bulk_operation_active().load());
}

// A folder of more files than the library holds rows is written with the library's indexes set
// aside: afterwards the library lists the same indexes as a new one, each holding every row, and
// every record reads back.
TEST_F(ImportRun, ALargeFolderLeavesTheLibrarysIndexesWhole) {
    // Above the limit from which the indexes are set aside; with fewer rows the run would take the
    // ordinary way.
    const std::size_t files = IndexesSetAside::minimum_rows_set_aside + 20;
    test::StatementRecorder recorder;
    // Optional, so that recording can be ended before the test opens databases of its own.
    std::optional<ScopedDatabaseOpenObserver> observer;
    observer.emplace([&](sqlite3* db) { recorder.attach(db); });
    nlohmann::json items = nlohmann::json::array();
    for (std::size_t i = 0; i < files; ++i)
        items.push_back(item(source("large/file" + std::to_string(i) + ".bin", std::to_string(i)), "基准"));
    const auto answer = run(items);
    ASSERT_TRUE(answer.ok) << answer.text;
    ASSERT_EQ(nlohmann::json::parse(answer.text)["resources"].size(), files);
    observer.reset();
    std::size_t drops = 0;
    for (const auto& [connection, statements] : recorder.take())
        drops += std::ranges::count_if(statements, [](const std::string& sql) { return sql.starts_with("DROP INDEX"); });
    // Shows that indexes really were dropped; without this the comparisons below would hold for an
    // ordinary write as well.
    EXPECT_GE(drops, 27u);

    const auto indexes_of = [](sqlite3* db) {
        // ifnull is needed because the indexes SQLite makes for constraints have no sql text, and
        // joining with null would turn the whole line into null.
        return test::query_column(
            db, "SELECT name || ' ' || ifnull(sql, '') FROM sqlite_schema WHERE type = 'index' ORDER BY name");
    };
    // A new library serves as the reference, so the expected list of indexes need not be kept
    // here.
    test::ScratchDir fresh_dir;
    auto fresh = open_resource_database(fresh_dir / "library");
    ASSERT_TRUE(fresh) << fresh.error();
    auto db = open_resource_database(sandbox_.active_dir());
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(indexes_of(db->get()), indexes_of(fresh->get()));
    // integrity_check also compares the entries of an index with the rows of its table, so one
    // that was rebuilt incomplete would be reported.
    EXPECT_EQ(test::query_value(db->get(), "PRAGMA integrity_check"), "ok");
    auto stored = load_library_records(sandbox_.active_dir());
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->size(), files);
}

class MaxImportRun : public ImportRun {
protected:
    // The base class has already set up both workspaces with blender active; this switches to max
    // before the test body runs.
    MaxImportRun() { sandbox_.set_active_workspace("max"); }
    // The material conversion worker that the run may start leaves before the library goes.
    ~MaxImportRun() override { runner_.shell()->runtime().stop_threads(); }
};

TEST_F(MaxImportRun, MaterialsFromAnotherDeviceUseTwoWorkers) {
    std::vector<fs::path> files;
    nlohmann::json items = nlohmann::json::array();
    for (int i = 0; i < 5; ++i) {
        files.push_back(source("m" + std::to_string(i) + ".mat", "material"));
        items.push_back(item(files.back(), "材质"));
    }
    std::mutex mutex;
    // Filled by the hook on the worker threads, hence the mutex around each insert.
    std::set<std::thread::id> threads;
    LocalImportSeams seams;
    // Gives the source files a device number that differs from that of all other paths, so each
    // copy counts as going from one device to another.
    seams.device_of = [&](const fs::path& path) -> std::optional<dev_t> {
        return base::canonical_slash_path(path).find("/sources/") != std::string::npos ? 2 : 1;
    };
    seams.before_parallel_item = [&](const LocalImportRequest&) {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
    };
    ScopedLocalImportSeams installed(seams);
    auto answer = run(items);
    ASSERT_TRUE(answer.ok) << answer.text;
    // Five items are spread over two threads, not one for each item.
    EXPECT_EQ(threads.size(), 2u);
    const auto result = nlohmann::json::parse(answer.text);
    EXPECT_TRUE(result["errors"].empty()) << result["errors"].dump();
    ASSERT_EQ(result["resources"].size(), 5u);
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Results keep the request order.
        EXPECT_EQ(result["resources"][i]["originPath"], files[i].string());
        // The items asked for a copy; these materials are recorded as managed.
        EXPECT_EQ(result["resources"][i]["importMode"], "managed");
    }
    // The loop keeps overwriting last, so it ends up with the final indexing event.
    const auto last_indexing = [&] {
        LocalImportProgress last;
        for (const auto& event : events())
            if (event.phase == "indexing") last = event;
        return last;
    }();
    EXPECT_EQ(last_indexing.current, 5u);
    EXPECT_EQ(last_indexing.completed, 5u - last_indexing.failed);

    // A worker that throws ends the run with its message; the batch flag is cleared.
    seams.before_parallel_item = [](const LocalImportRequest&) { throw std::runtime_error("worker"); };
    // Installed on top of the first set, so the next run meets the throwing hook.
    ScopedLocalImportSeams throwing(seams);
    auto broken = run(items);
    ASSERT_FALSE(broken.ok);
    // The answer is a fixed text; the exception's own "worker" does not appear in it.
    EXPECT_EQ(broken.text, "材质导入工作线程异常中断");
    EXPECT_FALSE(base::library_bulk_operation_active().load());
    // The recording hook is put back so that an empty set below means the parallel way was not
    // taken, rather than that nothing was recording.
    seams.before_parallel_item = [&](const LocalImportRequest&) {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
    };
    ScopedLocalImportSeams restored(seams);

    // A single file goes the sequential way.
    threads.clear();
    ASSERT_TRUE(run(nlohmann::json::array({item(source("one.mat", "material"), "材质")})).ok);
    EXPECT_TRUE(threads.empty());
}

// The max-native section's folder is "Max 原生"; a refresh reads that folder name back as the
// renderer section, never as a subcategory the user did not choose.
TEST_F(MaxImportRun, MaxNativeMaterialKeepsItsSubcategoryAfterARefresh) {
    auto answer = run(nlohmann::json::array({item(source("brick.mat", "material"), "材质")}));
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto imported = nlohmann::json::parse(answer.text)["resources"].at(0);
    // The item named no section and landed in the max-native folder, which is the starting point
    // for the refresh below.
    ASSERT_NE(imported["filePath"].get<std::string>().find("/Max 原生/"), std::string::npos) << imported.dump();
    // The refresh works from the library's folders, and this is the step at which a folder name
    // could be mistaken for a subcategory.
    const auto refreshed = runner_.call("refresh_local_resource_snapshot", nlohmann::json::object());
    ASSERT_TRUE(refreshed.ok) << refreshed.text;
    const auto page = runner_.call("query_local_resources",
                                   {{"request", {{"category", "材质"}, {"offset", 0}, {"limit", 50}}}});
    ASSERT_TRUE(page.ok) << page.text;
    const auto result = nlohmann::json::parse(page.text);
    ASSERT_EQ(result["items"].size(), 1u) << page.text;
    EXPECT_EQ(result["items"][0]["subcategory"], imported["subcategory"]);
    EXPECT_EQ(result["items"][0]["tags"], imported["tags"]);
    // The quotes belong to the search. The folder name may occur inside a file path, but it must
    // not stand alone as a value, such as a subcategory or a tag.
    EXPECT_EQ(page.text.find("\"Max 原生\""), std::string::npos) << page.text;
}

}  // namespace
}  // namespace vantorel::library
