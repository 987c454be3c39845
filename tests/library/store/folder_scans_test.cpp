/*
 * Checks how files below a category folder become resource records, with section and subcategory
 * derived from the folder position. The tests write small files into a sandboxed workspace or
 * shared library, then compare the records that come back. In the record test the order of calls
 * matters, since the later calls refresh entries that the earlier ones added to the same list. The
 * folder scans fill a record list together with a path index.
 */
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/path_forms.hpp"
#include "base/renderer_ids.hpp"
#include "library/store/category_placement.hpp"
#include "library/store/image_folder_scan.hpp"
#include "library/store/resource_index.hpp"
#include "support/library_sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::library;
using vantorel::test::LibrarySandbox;

// Creates the parent folders first, because an ofstream does not create them and would fail
// without a word. The text sets the file size: "12345" gives the 5 bytes checked in the record
// test.
void touch(const fs::path& file, std::string_view text = "x") {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

TEST(FolderScans, SubcategoryOrUncategorized) {
    struct Case {
        const char* category;
        const char* subcategory;
        const char* expected;
    };
    // A blank subcategory becomes 未分类 for 模型 and HDR but stays empty for 插件 and 音效. The
    // subcategory is trimmed, as " Clips " shows, and the spaces around " HDR " do not keep it
    // from the fallback.
    for (const auto& c : {Case{"模型", "   ", "未分类"}, Case{" HDR ", "", "未分类"}, Case{"插件", "", ""},
                          Case{"灵感", " Clips ", "Clips"}, Case{"音效", "  ", ""}}) {
        EXPECT_EQ(subcategory_or_uncategorized(c.category, c.subcategory), c.expected) << c.category;
    }
}

// The folder position below a category folder.
TEST(FolderScans, SectionAndSubcategoryFromTheFolderPosition) {
    LibrarySandbox sandbox;
    const fs::path workspace = sandbox.make_workspace("blender");
    const fs::path models = workspace / "Library" / "模型";
    const fs::path materials = workspace / "Library" / "材质";
    const fs::path inspiration = workspace / "Library" / "灵感";
    struct Case {
        fs::path category_folder;
        fs::path folder;
        const char* category;
        std::string section;
        std::optional<std::string> subcategory;
    };
    // If the first folder below the category names a section, the next one is the subcategory;
    // otherwise the first folder is the subcategory and the section falls back, to 单体 for models
    // and to empty for materials. So 场景/Props gives 场景 and Props, while Props alone gives 单体 and
    // Props. A folder outside the category folder gives no subcategory.
    const std::vector<Case> cases = {
        {models, models, "模型", "单体", std::nullopt},
        {models, models / "场景" / "Props", "模型", "场景", "Props"},
        {models, models / "Props", "模型", "单体", "Props"},
        {materials, materials / "vray" / "Metal", "材质", base::renderer_family_key("vray"), "Metal"},
        {materials, materials / "Metal", "材质", "", "Metal"},
        {inspiration, inspiration / "视频" / "Clips", "灵感", "视频", "Clips"},
        {inspiration, inspiration / "图片" / "Moods", "灵感", "图片", "Moods"},
        {inspiration, workspace / "elsewhere", "灵感", "", std::nullopt},
        {models, workspace / "elsewhere", "模型", "单体", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = section_and_subcategory_for_folder(c.category_folder, c.folder, c.category);
        EXPECT_EQ(found.section, c.section) << c.folder;
        EXPECT_EQ(found.subcategory, c.subcategory) << c.folder;
    }
}

TEST(FolderScans, ModelFileRecordsNewAndRefreshed) {
    LibrarySandbox sandbox;
    const fs::path models = sandbox.make_workspace("blender") / "Library" / "模型";
    const fs::path loose = models / "chair.zip";
    const fs::path scene = models / "场景" / "Props" / "house.blend";
    // Without an extension there is nothing to upper-case into a file type, so the type falls back
    // to 模型.
    const fs::path bare = models / "Props" / "mesh";
    touch(loose, "12345");
    // Shares the stem of chair.zip, so the record takes it as its preview.
    touch(models / "chair.png");
    touch(scene);
    touch(bare);

    std::vector<LocalResourceFile> records;
    // Lies directly in the category folder, so section and subcategory both come from the
    // fallbacks. The empty import mode is stored as "managed".
    const auto chair = upsert_model_file_record(records, models, loose, std::nullopt, "", "");
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test; the rest of the id is left open.
    EXPECT_EQ(chair.resource_id.rfind("asset-model-file-", 0), 0u);
    EXPECT_EQ(chair.section, "单体");
    EXPECT_EQ(chair.renderer, "单体");
    EXPECT_EQ(chair.subcategory, "未分类");
    EXPECT_EQ(chair.file_type, "ZIP");
    EXPECT_EQ(chair.file_size, 5u);
    EXPECT_EQ(chair.preview_path, (models / "chair.png").string());
    EXPECT_EQ(chair.import_mode, "managed");
    EXPECT_EQ(chair.asset_type, "model");

    // The padded mode and origin must be stored trimmed.
    const auto house = upsert_model_file_record(records, models, scene, std::nullopt, " link ", " /origin ");
    EXPECT_EQ(house.section, "场景");
    EXPECT_EQ(house.subcategory, "Props");
    EXPECT_EQ(house.blend_path, scene.string());
    EXPECT_EQ(house.import_mode, "link");
    EXPECT_EQ(house.origin_path, "/origin");
    const auto mesh = upsert_model_file_record(records, models, bare, std::nullopt, "", "");
    EXPECT_EQ(mesh.file_type, "模型");
    EXPECT_EQ(mesh.subcategory, "Props");
    ASSERT_EQ(records.size(), 3u);

    // A refresh keeps what the user set unless overridden; createdAt only fills a 0; a linked
    // record keeps its section.
    records[0].subcategory = "Mine";
    // Records are appended in call order, so index 0 is the chair and index 1 the house. No clock
    // would give 7, so finding it again shows that the refresh kept it.
    records[0].created_at = 7;
    records[0].section = "stale";
    records[1].section = "kept";
    records[1].created_at = 0;
    // The path is already in the list, so this refreshes the chair. Its "stale" section is worked
    // out again from the folder, because the record is managed.
    auto refreshed = upsert_model_file_record(records, models, loose, std::nullopt, "", "");
    EXPECT_EQ(refreshed.subcategory, "Mine");
    EXPECT_EQ(refreshed.created_at, 7u);
    EXPECT_EQ(refreshed.section, "单体");
    refreshed = upsert_model_file_record(records, models, loose, std::string(" Other "), "", "");
    EXPECT_EQ(refreshed.subcategory, "Other");
    // The mode passed here is empty, yet the section stays "kept" because the record was stored as
    // a link. Its created_at of 0 gets filled.
    refreshed = upsert_model_file_record(records, models, scene, std::nullopt, "", "");
    EXPECT_EQ(refreshed.section, "kept");
    EXPECT_NE(refreshed.created_at, 0u);
    // Six calls on three paths leave three records, so no refresh added a duplicate.
    EXPECT_EQ(records.size(), 3u);
}

TEST(FolderScans, ModelFileInACustomSectionGetsTheSingleRenderer) {
    LibrarySandbox sandbox;
    const fs::path workspace = sandbox.make_workspace("blender");
    LocalResourceCategoryStore store;
    // The custom section has the same name as the folder 场景 but its own id, and the record must
    // carry the id.
    store.sections["模型"] = {LocalResourceSection{"custom-aaaaaaaaaaaaaaaa", "场景", ""}};
    // Must be on disk before the upsert, which is handed no store and has to learn of the custom
    // section by itself.
    vantorel::test::ConfigSandbox::write(workspace / "profiles" / "resource-categories.json",
                                         serialize_local_resource_category_store_pretty(store));
    const fs::path models = workspace / "Library" / "模型";
    touch(models / "场景" / "Sofa" / "sofa.zip");
    std::vector<LocalResourceFile> records;
    const auto sofa = upsert_model_file_record(records, models, models / "场景" / "Sofa" / "sofa.zip", std::nullopt, "", "");
    EXPECT_EQ(sofa.section, "custom-aaaaaaaaaaaaaaaa");
    // The renderer does not follow the custom id; it falls back to 单体.
    EXPECT_EQ(sofa.renderer, "单体");
    EXPECT_EQ(sofa.subcategory, "Sofa");
}

TEST(FolderScans, ImageAndInspirationScans) {
    LibrarySandbox sandbox;
    const fs::path shared = sandbox.make_shared();
    const fs::path textures = shared / "Library" / "贴图";
    touch(textures / "Wood" / "oak.png");
    touch(textures / "Wood" / "oak.preview.jpg");
    touch(textures / "notes.txt");
    // Two folders deep: the first one below the category, Deep, becomes the subcategory, and More
    // is ignored.
    touch(textures / "Deep" / "More" / "rock.jpg");
    // A link back to an ancestor ends; a link to an outside folder is followed.
    fs::create_directory_symlink(textures, textures / "Wood" / "loop");
    touch(shared / "outside" / "linked.png");
    fs::create_directory_symlink(shared / "outside", textures / "Linked");

    std::vector<LocalResourceFile> records;
    ResourcePathIndex index;
    scan_image_folder_into_records(records, index, textures, textures, "贴图", std::nullopt, "managed", "");
    // Keyed by file name, so the check does not depend on the order in which the scan visits
    // folders. The preview sidecar and notes.txt must leave no entry.
    std::map<std::string, std::string> subcategories;
    for (const auto& r : records) subcategories[fs::path(r.file_path).filename().string()] = r.subcategory;
    EXPECT_EQ(subcategories, (std::map<std::string, std::string>{
                                 {"oak.png", "Wood"}, {"rock.jpg", "Deep"}, {"linked.png", "Linked"}}));

    const fs::path inspiration = shared / "Library" / "灵感";
    touch(inspiration / "Clips" / "run.mp4");
    // 视频 is a section folder, so the subcategory is Ads below it. Clips above has no section
    // folder over it and is the subcategory itself.
    touch(inspiration / "视频" / "Ads" / "spot.mov");
    touch(inspiration / "board.jpg");
    touch(inspiration / "board.preview.jpg");
    records.clear();
    // The index describes the record list, so both are emptied before the next scan.
    index.clear();
    scan_inspiration_folder_into_records(records, index, inspiration, inspiration);
    // Four files give three records, since board.preview.jpg is only the sidecar of board.jpg.
    ASSERT_EQ(records.size(), 3u);
    struct Expected {
        const char* asset_type;
        const char* renderer;
        const char* subcategory;
    };
    // The renderer follows the kind of file, not the folder: run.mp4 lies outside 视频 and still
    // gets it.
    const std::map<std::string, Expected> expected = {
        {"run.mp4", {"video", "视频", "Clips"}},
        {"spot.mov", {"video", "视频", "Ads"}},
        {"board.jpg", {"image", "图片", "未分类"}},
    };
    for (const auto& r : records) {
        // at() throws for a name missing from the table, so an unexpected record fails the test
        // instead of being skipped.
        const auto& e = expected.at(fs::path(r.file_path).filename().string());
        EXPECT_EQ(r.category, "灵感") << r.file_path;
        EXPECT_EQ(r.asset_type, e.asset_type) << r.file_path;
        EXPECT_EQ(r.renderer, e.renderer) << r.file_path;
        EXPECT_EQ(r.subcategory, e.subcategory) << r.file_path;
    }
}

}  // namespace
