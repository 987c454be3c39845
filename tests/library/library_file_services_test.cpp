#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/copy_path.hpp"
#include "base/path_forms.hpp"
#include "base/resource_kinds.hpp"
#include "library/file_records.hpp"
#include "library/image_folder_scan.hpp"
#include "library/resource_index.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel::library;
using namespace vantorel::base;
using vantorel::LocalResourceFile;
using vantorel::test::ScratchDir;

TEST(CopyPath, FilesFoldersAndNothing) {
    ScratchDir dir;
    const auto source = dir.write("a.png", "new-bytes");
    const auto existing = dir.write("out/a.png", "old");
    EXPECT_EQ(copy_path(source, existing).value(), 9u);
    EXPECT_EQ(ScratchDir::read(existing), "new-bytes");

    EXPECT_EQ(copy_path(source, dir / "fresh/parents/a.png").value(), 9u);
    EXPECT_EQ(ScratchDir::read(dir / "fresh/parents/a.png"), "new-bytes");

    dir.write("tree/x/y.txt", "12");
    dir.write("tree/z.txt", "345");
    EXPECT_EQ(copy_path(dir / "tree", dir / "tree-copy").value(), 5u);
    EXPECT_EQ(ScratchDir::read(dir / "tree-copy/x/y.txt"), "12");

    EXPECT_EQ(copy_path(dir / "missing", dir / "t").error(), "路径不存在或不可读取");
    fs::create_symlink("dangling-target", dir / "dangling");
    EXPECT_EQ(copy_path(dir / "dangling", dir / "t").error(), "路径不存在或不可读取");

    dir.write("blocker", "b");
    EXPECT_EQ(copy_path(source, dir / "blocker/sub/a.png").error(), "Not a directory");
}

TEST(ResourceKinds, NormalizeResourceKind) {
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"Geometry Nodes", "x", "geometry_node"},
        {"material_node", "x", "geometry_node"},  // the node row comes before the material row
        {"HDR Texture", "x", "texture"},          // the texture row comes before the hdr row
        {"plugin model", "x", "plugin"},
        {" 材质 ", "x", "material"},
        {"环境贴图", "x", "texture"},
        {"HDRI", "x", "hdr"},
        {"Collection", "x", "model"},
        {"sound", "Fall Back ", "Fall Back "},  // the fallback comes back as given
        {"", "resource", "resource"},
    };
    for (const auto& [word, fallback, kind] : cases) EXPECT_EQ(normalize_resource_kind(word, fallback), kind) << word;
}

TEST(ResourceKinds, ResourceKindForCategory) {
    const std::pair<std::string, std::string> cases[] = {
        {"HDR", "hdr"},       {"HDRI", "hdr"},        {"hdr", "hdr"},      {"模型", "model"},
        {"材质", "material"}, {"贴图", "texture"},    {"音效", "audio"},   {"灵感", "image"},
        {"插件", "plugin"},   {"几何节点", "geometry_node"}, {" 音效 ", "audio"},
        {"我的收藏", "resource"}, {"我的材质", "material"},
    };
    for (const auto& [category, kind] : cases) EXPECT_EQ(resource_kind_for_category(category), kind) << category;
}

TEST(ResourceIndex, CanonicalKeysAndTheLaterRecordWins) {
    ScratchDir dir;
    const auto file = dir.write("textures/a.png", "x");
    std::vector<LocalResourceFile> records(3);
    records[0].file_path = file.string();
    records[1].file_path = "/missing\\b.png";
    records[2].file_path = (dir / "textures/../textures/a.png").string();
    const auto index = index_resources_by_path(records);
    EXPECT_EQ(index.size(), 2u);
    EXPECT_EQ(index.at(file.string()), 2u);
    EXPECT_EQ(index.at("/missing/b.png"), 1u);
}

TEST(FileRecords, SlugsIdsAndCategoryLabels) {
    const std::pair<std::string, std::string> slugs[] = {
        {"A  b", "a--b"}, {"--x.y--", "x-y"}, {"木纹", "local-file"}, {"Oak_2 木", "oak_2"}, {"", "local-file"},
    };
    for (const auto& [name, slug] : slugs) EXPECT_EQ(slugify_file_name(name), slug) << name;

    ScratchDir dir;
    const auto file = dir.write("f.png", "x");
    fs::create_symlink(file, dir / "link.png");
    const auto id = path_resource_id("asset-texture-file", file);
    EXPECT_EQ(id.size(), std::string("asset-texture-file-").size() + 16);
    EXPECT_EQ(path_resource_id("asset-texture-file", dir / "link.png"), id);
    EXPECT_NE(path_resource_id("asset-texture-file", dir / "other.png"), id);

    const std::pair<std::string, std::string> labels[] = {
        {"PLUGIN", "插件"}, {"audio", "audio"}, {"", "资源"}, {"image", "贴图"}, {"hdri", "HDR"}, {"geometry", "几何节点"},
    };
    for (const auto& [kind, label] : labels) EXPECT_EQ(category_for_resource_kind(kind), label) << kind;
}

TEST(ImageFolderScan, FolderRulesAndSidePreviews) {
    EXPECT_EQ(subcategory_or_uncategorized("模型", "   "), "未分类");
    EXPECT_EQ(subcategory_or_uncategorized(" HDR ", ""), "未分类");
    EXPECT_EQ(subcategory_or_uncategorized("插件", ""), "");
    EXPECT_EQ(subcategory_or_uncategorized("贴图", " Wood "), "Wood");

    EXPECT_EQ(subcategory_from_folder("/lib/贴图", "/lib/贴图/Wood/Oak/a.png"), "Wood");
    EXPECT_EQ(subcategory_from_folder("/lib/贴图", "/lib/贴图/a.png"), "");
    EXPECT_EQ(subcategory_from_folder("/lib/贴图", "/elsewhere/x/a.png"), "");

    EXPECT_TRUE(is_sidecar_preview_name("/x/a.preview.JPG"));
    EXPECT_TRUE(is_sidecar_preview_name("/x/a.PREVIEW-thumb.jpg"));
    EXPECT_TRUE(is_sidecar_preview_name("/x/.preview.png"));
    EXPECT_FALSE(is_sidecar_preview_name("/x/preview.jpg"));
    EXPECT_FALSE(is_sidecar_preview_name("/x/a.preview.jpeg"));
}

TEST(ImageFolderScan, LinksToFoldersAreNotEntered) {
    ScratchDir dir;
    dir.write("textures/Wood/oak.png", "o");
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
