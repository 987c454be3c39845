/*
 * Checks the two ways records come from outside the database: reading the older JSON index of a
 * library, and scanning a folder of images or HDR files into a list of records. The index tests
 * write texts to the expected path and look at what the load returns, which is an empty list for
 * unusable content. The scan tests pass a list that is changed in place: files already listed keep
 * their identity and the user's values while facts about the file are refreshed, and new files are
 * appended.
 */
#include "library/store/legacy_records.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/folder_layout.hpp"
#include "base/path_forms.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel::base;
using namespace vantorel::library;
using vantorel::LocalResourceFile;
using vantorel::test::ScratchDir;

// Damage never shows as an error, only as an empty list: no index at all, no files key, cut-off
// JSON, an array at the top, a record without its required keys, and a stray byte after otherwise
// complete JSON.
TEST(LegacyResourceFiles, UnreadableOrEmptyIndexGivesNoRecords) {
    ScratchDir dir;
    const auto library = dir / "vantorel/max";
    EXPECT_TRUE(load_legacy_resource_files(library).empty());

    const auto index = legacy_resource_files_path(library);
    for (const std::string& text : {std::string("{}"), std::string("{\"files\": ["), std::string("[]"),
                                   std::string("{\"files\": [{\"resourceId\": \"x\"}]}"),
                                   std::string("{\"files\": []}\xff")}) {
        dir.write(index.lexically_relative(dir.root()), text);
        EXPECT_TRUE(load_legacy_resource_files(library).empty()) << text;
    }

    // A well-formed index at the same path shows that the empty answers above came from the
    // content and not from a wrong location.
    dir.write(index.lexically_relative(dir.root()),
              R"({"files": [{"resourceId": "r1", "slug": "oak", "title": "Oak", "category": "材质",
                             "fileType": "MAT", "fileSize": 3, "filePath": "/lib/oak.mat",
                             "sourceUrl": "", "downloadedAt": 7}]})");
    const auto files = load_legacy_resource_files(library);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].resource_id, "r1");
    EXPECT_EQ(files[0].downloaded_at, 7u);
}

TEST(ScanFolderIntoRecords, RefreshesListedRecordsAndAddsNewImages) {
    ScratchDir dir;
    const auto folder = dir / "shared/Library/贴图";
    dir.write("shared/Library/贴图/wood.png", "png-bytes");
    // The upper-case extension must still be taken as an image.
    const auto steel = dir.write("shared/Library/贴图/Metal/steel.JPG", "jpeg");
    // Previews carry an image extension too, so the scan has to leave them out by the rest of
    // their names.
    dir.write("shared/Library/贴图/wood.preview.jpg", "side preview");
    dir.write("shared/Library/贴图/Metal/steel.preview-thumb.jpg", "side thumbnail");
    dir.write("shared/Library/贴图/notes.txt", "not an image");
    dir.write("shared/Library/贴图/env.hdr", "an hdr is not a texture");

    LocalResourceFile listed;
    listed.resource_id = "kept-id";
    listed.title = "My steel";
    listed.slug = "my-steel";
    // The old category and the blank subcategory must both be replaced, by the given category and
    // by the folder Metal that holds the file.
    listed.category = "旧分类";
    listed.subcategory = "";
    listed.created_at = 42;
    listed.import_mode = "link";
    listed.tags = {"metal"};
    // Another written form of the same file: the index matches canonical forms.
    listed.file_path = (folder / "Metal/../Metal/steel.JPG").string();
    // Lies outside the scanned folder and has to come through unchanged.
    LocalResourceFile unrelated;
    unrelated.resource_id = "other";
    unrelated.file_path = "/nowhere/else.png";
    std::vector<LocalResourceFile> records{listed, unrelated};

    // Without a subcategory override, the scan derives the subcategory from the folders.
    scan_folder_into_records(records, folder, "贴图", std::nullopt, "", "");

    // Two listed records plus wood.png: steel.JPG is refreshed in its place, and the previews, the
    // text and the hdr add nothing.
    ASSERT_EQ(records.size(), 3u);
    const auto& refreshed = records[0];
    EXPECT_EQ(refreshed.resource_id, "kept-id");
    EXPECT_EQ(refreshed.title, "My steel");
    EXPECT_EQ(refreshed.tags, std::vector<std::string>{"metal"});
    EXPECT_EQ(refreshed.category, "贴图");
    EXPECT_EQ(refreshed.subcategory, "Metal");
    EXPECT_EQ(refreshed.file_type, "JPG");
    EXPECT_EQ(refreshed.file_size, 4u);
    EXPECT_EQ(refreshed.file_path, steel.string());
    EXPECT_EQ(refreshed.asset_type, "texture");
    EXPECT_EQ(refreshed.asset_directory, (folder / "Metal").string());
    EXPECT_EQ(refreshed.created_at, 42u);
    EXPECT_EQ(refreshed.import_mode, "link");  // a blank mode leaves it alone
    EXPECT_EQ(records[1], unrelated);

    const auto& added = records[2];
    EXPECT_EQ(added.title, "wood");
    EXPECT_EQ(added.slug, "wood");
    // Finding the prefix at position 0 makes this a starts-with test; sixteen characters of the id
    // must follow it.
    EXPECT_EQ(added.resource_id.rfind("asset-texture-file-", 0), 0u);
    EXPECT_EQ(added.resource_id.size(), std::string("asset-texture-file-").size() + 16);
    EXPECT_EQ(added.category, "贴图");
    // The image lies directly in the scanned folder, so no subfolder can name its subcategory.
    EXPECT_EQ(added.subcategory, "未分类");
    EXPECT_EQ(added.file_type, "PNG");
    EXPECT_EQ(added.file_size, 9u);
    EXPECT_EQ(added.file_path, (folder / "wood.png").string());
    EXPECT_EQ(added.import_mode, "managed");
    EXPECT_EQ(added.import_status, "ready");
    EXPECT_GT(added.created_at, 0u);
}

TEST(ScanFolderIntoRecords, SubcategoryOverrideAndUnlistableFolder) {
    ScratchDir dir;
    dir.write("hdr/Sky/noon.exr", "e");
    dir.write("hdr/Sky/noon.png", "not taken for HDR");
    std::vector<LocalResourceFile> records;
    // The override wins over the folder name Sky, and the blanks around all three values are
    // trimmed.
    scan_folder_into_records(records, dir / "hdr", "HDR", std::string("  Outdoor "), " link ", " /from/here ");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].category, "HDR");
    EXPECT_EQ(records[0].asset_type, "hdr");
    EXPECT_EQ(records[0].subcategory, "Outdoor");
    EXPECT_EQ(records[0].import_mode, "link");
    EXPECT_EQ(records[0].origin_path, "/from/here");

    // A folder that does not exist leaves the list as it was, without an error.
    scan_folder_into_records(records, dir / "missing", "贴图", std::nullopt, "", "");
    EXPECT_EQ(records.size(), 1u);
}

}  // namespace
