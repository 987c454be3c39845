/*
 * Checks the decisions taken when a path is imported: the status it gets in a category, the
 * preview found beside it, the destination it is given and the disk size recorded for it. The
 * tests write small files into a scratch folder, and the destination test adds a sandbox for the
 * library folders. A preview beside the file matters in several places: it makes a model archive
 * ready, and it counts towards the size of a material.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "library/store/file_records.hpp"
#include "library/store/image_folder_scan.hpp"
#include "library/store/import_acceptance.hpp"
#include "library/store/import_status.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel::library {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

TEST(ImportItemStatus, TableOfPathKindsAndCategories) {
    ScratchDir dir;
    const auto png = dir.write("a.png", "x");
    const auto folder = dir / "folder";
    fs::create_directories(folder);
    const auto with_meta = dir / "with_meta";
    dir.write("with_meta/meta.json", "{}");
    // The upper-case extension must be accepted like .py.
    const auto py = dir.write("tool.PY", "x");
    const auto rar = dir.write("tool.rar", "x");
    const auto archive = dir.write("m/chair.7z", "x");
    // Same stem as the archive, which makes m/chair.7z ready. The archive in n/ has no such image
    // and stays pending.
    dir.write("m/chair.webp", "x");
    const auto lonely = dir.write("n/chair.7z", "x");
    const auto blend = dir.write("nodes.blend", "x");
    const auto missing = dir / "gone.hdr";

    const std::string model_message =
        "模型资源请拖入包含模型压缩包和同名预览图的文件夹，或直接拖入 ZIP、7Z、RAR 等压缩包及同名 JPG/PNG 预览图。";
    struct Case {
        fs::path path;
        std::string category;
        ImportItemStatus expected;
    };
    // The closing flag does not follow from the state: a PNG in HDRI is pending with true, a
    // missing path pending with false. In the last row the leading space is not trimmed, so the
    // category is not taken for 插件, whose message asks for .zip, .py or a folder, and the PNG is
    // ready.
    const Case cases[] = {
        {missing, "HDR", {"pending", "路径不存在或已经被移动，请先修复路径。", false}},
        {png, "HDRI", {"pending", "HDRI 建议使用 .hdr 或 .exr 文件。", true}},
        {folder, "HDR", {"ready", "", true}},
        {png, "hdr", {"ready", "", true}},
        {py, "插件", {"ready", "", true}},
        {rar, "插件", {"pending", "插件建议拖入 .zip、.py 或插件文件夹。", false}},
        {archive, "模型", {"ready", "", true}},
        {lonely, "模型", {"pending", model_message, false}},
        {blend, "几何节点", {"pending", "这个 .blend 可能包含多个材质或几何节点，需要后续选择 datablock。", true}},
        {png, "材质", {"ready", "", true}},
        {with_meta, "材质", {"ready", "", true}},
        {folder, "材质", {"pending", "文件夹没有 meta.json，已作为待处理资源导入，稍后可补全规则。", true}},
        {png, " 插件", {"ready", "", true}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(import_item_status(c.path, c.category), c.expected) << c.path << " in " << c.category;
    }
}

TEST(PreviewDiscovery, ExactStemThenCaseInsensitiveStem) {
    ScratchDir dir;
    const auto zip = dir.write("a/Oak.zip", "x");
    dir.write("a/Oak.png", "x");
    dir.write("a/Oak.jpg", "x");
    // Both images have the exact stem, and .jpg is preferred to .png.
    EXPECT_EQ(find_preview_image_beside(zip), dir / "a/Oak.jpg");

    const auto other = dir.write("b/Pine.zip", "x");
    dir.write("b/pine.WEBP", "x");
    dir.write("b/PINE.Png", "x");
    dir.write("b/pine.txt", "x");
    // Neither image is spelled exactly "Pine", so the search falls back to ignoring case. It picks
    // the PNG over the WEBP and passes over the text file.
    EXPECT_EQ(find_preview_image_beside(other), dir / "b/PINE.Png");

    const auto bare = dir.write("c/Birch", "x");
    dir.write("c/Birch.jpg", "x");
    EXPECT_EQ(find_preview_image_beside(bare), dir / "c/Birch.jpg");

    // The folder d was never created; that gives no preview rather than an error.
    EXPECT_FALSE(find_preview_image_beside(dir / "d/none.zip"));
    EXPECT_TRUE(is_archive_with_preview(zip));
    // Birch.jpg lies beside this file, so it is the .doc extension that makes the answer false.
    EXPECT_FALSE(is_archive_with_preview(dir.write("c/Birch.doc", "x")));
}

TEST(PreviewDiscovery, SidecarNames) {
    EXPECT_TRUE(is_sidecar_preview_name("/x/Oak.preview.JPG"));
    EXPECT_TRUE(is_sidecar_preview_name("/x/a.Preview-Thumb.jpg"));
    EXPECT_TRUE(is_sidecar_preview_name("/x/.preview.png"));
    // The dot before "preview" is required, and in the next check .jpeg is not among the accepted
    // endings.
    EXPECT_FALSE(is_sidecar_preview_name("/x/preview.jpg"));
    EXPECT_FALSE(is_sidecar_preview_name("/x/Oak.preview.jpeg"));
    // The byte 0xff cannot occur in UTF-8, so the name is refused although its ending would fit.
    EXPECT_FALSE(is_sidecar_preview_name(std::string("/x/\xff.preview.jpg")));
}

TEST(ListDirSorted, UpperCaseFirstThenByteOrder) {
    ScratchDir dir;
    dir.write("b", "");
    dir.write("a", "");
    dir.write("B", "");
    dir.write("ab", "");
    const auto listed = list_dir_sorted(dir.root());
    ASSERT_EQ(listed.size(), 4u);
    // In byte order B (0x42) comes before a (0x61), and "ab" before "b" because the first byte
    // decides.
    EXPECT_EQ(listed[0], dir / "B");
    EXPECT_EQ(listed[1], dir / "a");
    EXPECT_EQ(listed[2], dir / "ab");
    EXPECT_EQ(listed[3], dir / "b");
    EXPECT_TRUE(list_dir_sorted(dir / "missing").empty());
}

TEST(ImportDestination, PluginsAndResourcesFolders) {
    test::LibrarySandbox sandbox("blender");
    ScratchDir source;
    const auto tool = source.write("tool.py", "x");
    // A blank subcategory, spaces here and an empty string below, lands in the folder 其他.
    const auto first = import_destination_path(tool, "插件", "", "  ");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, sandbox.active_dir() / "plugins" / "其他" / "tool.py");
    // Occupies the first destination, so the next call for the same source has to number the name
    // and returns tool-2.py.
    source.write(*first, "x");
    const auto second = import_destination_path(tool, "插件", "", "");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, sandbox.active_dir() / "plugins" / "其他" / "tool-2.py");

    const auto other = import_destination_path(tool, "自定义", "", "子类");
    ASSERT_TRUE(other);
    // Unlike for 插件 and 贴图, the subcategory does not become a folder here.
    EXPECT_EQ(*other, sandbox.active_dir() / "resources" / "自定义" / "tool.py");

    const auto texture = import_destination_path(tool, "贴图", "", "木纹");
    ASSERT_TRUE(texture);
    EXPECT_EQ(*texture, sandbox.shared_dir() / "Library" / "贴图" / "木纹" / "tool.py");

    // A file in place of the target folder: the file system's error is the message.
    source.write(sandbox.active_dir() / "plugins" / "blocked", "x");
    const auto blocked = import_destination_path(tool, "插件", "", "blocked");
    ASSERT_FALSE(blocked);
    EXPECT_FALSE(blocked.error().empty());
}

TEST(ResourceDiskSize, MaterialCountsPreviewAndTextureFoldersOnce) {
    ScratchDir dir;
    const auto mat = dir.write("Oak.mat", std::string(10, 'm'));
    // Sizes of 10, 100 and 1000 bytes keep the parts apart in the sum: 1110 means that .mat,
    // preview and Oak.maps were each counted once.
    dir.write("Oak.jpg", std::string(100, 'j'));
    dir.write("Oak.maps/diffuse.png", std::string(1000, 'd'));
    EXPECT_EQ(resource_disk_size(mat, "材质"), 1110u);
    // Under 模型 the files beside it are not counted, which leaves the 10 bytes of the file itself.
    EXPECT_EQ(resource_disk_size(mat, "模型"), 10u);

    std::vector<LocalResourceFile> records;
    ResourcePathIndex index;
    EXPECT_EQ(category_file_record(records, index, mat, "material", "", "", "").file_size, 1110u);
}

}  // namespace
}  // namespace vantorel::library
