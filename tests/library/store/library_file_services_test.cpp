/*
 * Runs the record index, the slug, id and label helpers and the image folder scan on fixed strings
 * and on real files in a scratch folder. The index maps a path to a position in the records
 * vector, so the scan test passes the same vector and index to each call and checks that they
 * still agree.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/path_forms.hpp"
#include "library/store/file_records.hpp"
#include "library/store/image_folder_scan.hpp"
#include "library/store/resource_index.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel::library;
using namespace vantorel::base;
using vantorel::LocalResourceFile;
using vantorel::test::ScratchDir;

TEST(ResourceIndex, CanonicalKeysAndTheLaterRecordWins) {
    ScratchDir dir;
    const auto file = dir.write("textures/a.png", "x");
    std::vector<LocalResourceFile> records(3);
    records[0].file_path = file.string();
    records[1].file_path = "/missing\\b.png";
    records[2].file_path = (dir / "textures/../textures/a.png").string();
    // Records 0 and 2 reach the same key once the ".." is resolved, so three records give two keys
    // and position 2 replaces 0. The backslash becomes a slash even though that file does not
    // exist.
    const auto index = index_resources_by_path(records);
    EXPECT_EQ(index.size(), 2u);
    EXPECT_EQ(index.at(file.string()), 2u);
    EXPECT_EQ(index.at("/missing/b.png"), 1u);
}

TEST(FileRecords, SlugsIdsAndCategoryLabels) {
    // Each space becomes its own dash, so two spaces give "a--b", while dashes at the ends are
    // trimmed. A name with nothing left falls back to "local-file".
    const std::pair<std::string, std::string> slugs[] = {
        {"A  b", "a--b"}, {"--x.y--", "x-y"}, {"木纹", "local-file"}, {"Oak_2 木", "oak_2"}, {"", "local-file"},
    };
    for (const auto& [name, slug] : slugs) EXPECT_EQ(slugify_file_name(name), slug) << name;

    ScratchDir dir;
    const auto file = dir.write("f.png", "x");
    fs::create_symlink(file, dir / "link.png");
    const auto id = path_resource_id("asset-texture-file", file);
    EXPECT_EQ(id.size(), std::string("asset-texture-file-").size() + 16);
    // The id follows the link to its target, so both names give one id. A missing path still gets
    // an id of its own.
    EXPECT_EQ(path_resource_id("asset-texture-file", dir / "link.png"), id);
    EXPECT_NE(path_resource_id("asset-texture-file", dir / "other.png"), id);

    // Kinds match without regard to case; an unknown kind such as "audio" comes back unchanged,
    // and an empty one gets the general label.
    const std::pair<std::string, std::string> labels[] = {
        {"PLUGIN", "插件"}, {"audio", "audio"}, {"", "资源"}, {"image", "贴图"}, {"hdri", "HDR"}, {"geometry", "几何节点"},
    };
    for (const auto& [kind, label] : labels) EXPECT_EQ(category_for_resource_kind(kind), label) << kind;
}

TEST(ImageFolderScan, FolderRulesAndSidePreviews) {
    EXPECT_EQ(subcategory_or_uncategorized("模型", "   "), "未分类");
    EXPECT_EQ(subcategory_or_uncategorized(" HDR ", ""), "未分类");
    // A blank subcategory stays blank for this category, unlike the two above.
    EXPECT_EQ(subcategory_or_uncategorized("插件", ""), "");
    EXPECT_EQ(subcategory_or_uncategorized("贴图", " Wood "), "Wood");

    // Only the first folder below the root counts, so Oak is ignored. A file directly in the root,
    // or outside it, gives an empty string.
    EXPECT_EQ(subcategory_from_folder("/lib/贴图", "/lib/贴图/Wood/Oak/a.png"), "Wood");
    EXPECT_EQ(subcategory_from_folder("/lib/贴图", "/lib/贴图/a.png"), "");
    EXPECT_EQ(subcategory_from_folder("/lib/贴图", "/elsewhere/x/a.png"), "");

    EXPECT_TRUE(is_sidecar_preview_name("/x/a.preview.JPG"));
    EXPECT_TRUE(is_sidecar_preview_name("/x/a.PREVIEW-thumb.jpg"));
    EXPECT_TRUE(is_sidecar_preview_name("/x/.preview.png"));
    // The marker needs its leading dot, and the next case shows that ".jpeg" is not accepted
    // although ".JPG" is.
    EXPECT_FALSE(is_sidecar_preview_name("/x/preview.jpg"));
    EXPECT_FALSE(is_sidecar_preview_name("/x/a.preview.jpeg"));
}

TEST(ImageFolderScan, LinksToFoldersAreNotEntered) {
    ScratchDir dir;
    dir.write("textures/Wood/oak.png", "o");
    // The link leads back to its own ancestor; entering it would reach oak.png again by a longer
    // path.
    fs::create_directory_symlink(dir / "textures", dir / "textures/Wood/back-up");
    std::vector<LocalResourceFile> records;
    ResourcePathIndex index;
    scan_image_folder_into_records(records, index, dir / "textures", dir / "textures", "贴图", std::nullopt, "", "");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].subcategory, "Wood");
    EXPECT_EQ(index.at((dir / "textures/Wood/oak.png").string()), 0u);

    // A second scan refreshes instead of adding.
    scan_image_folder_into_records(records, index, dir / "textures", dir / "textures", "贴图", std::nullopt, "", "");
    EXPECT_EQ(records.size(), 1u);

    // A category of another kind takes no files.
    scan_image_folder_into_records(records, index, dir / "textures", dir / "textures", "模型", std::nullopt, "", "");
    EXPECT_EQ(records.size(), 1u);
}

}  // namespace
