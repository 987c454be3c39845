/*
 * Checks the small rules the library store applies to single values: which resource names pass,
 * how category and link keys are formed, what an undo item keeps, and which files a category takes
 * in. The link and acceptance tests need a scratch folder, because their answers depend on what is
 * on disk: links, neighbouring images, folders and absent files.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/store/category_keys.hpp"
#include "library/store/import_acceptance.hpp"
#include "library/store/linked_resource_keys.hpp"
#include "library/store/move_undo_items.hpp"
#include "library/store/resource_names.hpp"
#include "records/library_records.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::library;
using vantorel::test::ScratchDir;

TEST(ValidateResourceName, Table) {
    const std::string forbidden = "资源名称不能包含 \\ / : * ? \" < > |";
    struct Case {
        std::string name;
        // The cleaned name when ok, else the message; an empty text beside ok means the name must
        // come back unchanged.
        std::string result;
        bool ok;
    };
    // The limit counts characters, not bytes: 120 times 木 is 360 bytes of UTF-8 and still passes.
    // "a\x01" and "b" are separate literals because a hex escape takes every hex digit after it,
    // so "\x01b" would be the single character 0x1b.
    const Case cases[] = {
        {"  Oak 木纹\u3000", "Oak 木纹", true},
        {"", "资源名称不能为空", false},
        {" \t\u3000", "资源名称不能为空", false},
        {std::string(120, 'a'), std::string(120, 'a'), true},
        {std::string(121, 'a'), "资源名称不能超过 120 个字符", false},
        {[] { std::string s; for (int i = 0; i < 120; ++i) s += "木"; return s; }(), "", true},
        {[] { std::string s; for (int i = 0; i < 121; ++i) s += "木"; return s; }(), "资源名称不能超过 120 个字符", false},
        // the length is checked before the characters
        {std::string(121, ':'), "资源名称不能超过 120 个字符", false},
        {"a/b", forbidden, false},
        {"a\\b", forbidden, false},
        {"a|b", forbidden, false},
        {"a\"b", forbidden, false},
        {"a\x01" "b", forbidden, false},
        {"a\u0085b", forbidden, false},  // a C1 control character
        {"a\u00a0b", "a\u00a0b", true},
    };
    for (const auto& c : cases) {
        const auto result = validate_resource_name(c.name);
        ASSERT_EQ(result.has_value(), c.ok) << c.name;
        if (c.ok) EXPECT_EQ(*result, c.result.empty() ? c.name : c.result) << c.name;
        else EXPECT_EQ(result.error(), c.result) << c.name;
    }
}

TEST(CategoryKeysAndUndoItems, Basics) {
    // The key is cut at the first double colon. Without one it is returned whole, and a single
    // colon does not cut.
    EXPECT_EQ(category_part_of_key("材质::vray::木材"), "材质");
    EXPECT_EQ(category_part_of_key("模型"), "模型");
    EXPECT_EQ(category_part_of_key("::x"), "");
    EXPECT_EQ(category_part_of_key("a:b"), "a:b");

    LocalResourceFile r;
    r.resource_id = "r";
    r.file_path = "/lib/a.mat";
    r.category = "材质";
    r.section = "vray";
    r.subcategory = "木材";
    const auto item = move_undo_item_for_resource(r);
    EXPECT_EQ(item.resource_id, "r");
    EXPECT_EQ(item.original_file_path, "/lib/a.mat");
    EXPECT_EQ(item.category, "材质");
    EXPECT_EQ(item.section, "vray");
    EXPECT_EQ(item.subcategory, "木材");
    EXPECT_EQ(item.kind, "move");
}

TEST(LinkedResourceKeys, SourceAndAssetKeys) {
    ScratchDir dir;
    const auto file = dir.write("outside/scene.blend", "b");
    // The alias leads to the same folder, so keys made from a path through it must equal the path
    // of the real file.
    fs::create_directory_symlink(dir / "outside", dir / "alias");

    LocalResourceFile linked;
    linked.import_mode = "\tlink ";
    linked.file_path = " " + (dir / "alias/scene.blend").string() + " ";
    EXPECT_EQ(linked_source_key(linked), file.string());
    linked.import_mode = "managed";
    EXPECT_EQ(linked_source_key(linked), std::nullopt);
    linked.import_mode = "link";
    linked.file_path = "  ";
    EXPECT_EQ(linked_source_key(linked), std::nullopt);

    LocalResourceFile asset;
    asset.file_path = (dir / "alias/scene.blend").string();
    asset.datablock = "Chair";
    EXPECT_EQ(blender_asset_identity_key(asset), std::nullopt);
    asset.blender_asset = BlenderLibraryAsset{};
    // Differs from the datablock, so the check below shows that the key is built from the
    // datablock and not from this name.
    asset.blender_asset->name = "Shown name";
    asset.blender_asset->kind = "objects";
    // NUL characters separate path, kind and datablock. The length is given because a plain C
    // string would end at the first NUL: 1 + 7 + 1 + 5 = 14.
    EXPECT_EQ(blender_asset_identity_key(asset), file.string() + std::string("\0objects\0Chair", 14));
}

TEST(ImportAcceptance, CategoriesAndPreviewImages) {
    ScratchDir dir;
    const auto zip_with_jpg = dir.write("m/chair.zip", "z");
    dir.write("m/chair.png", "p");
    dir.write("m/chair.jpg", "j");
    const auto archive_webp = dir.write("m/rock.7z", "z");
    const auto webp = dir.write("m/ROCK.WebP", "w");
    const auto lone_zip = dir.write("m/lone.zip", "z");
    const auto blend = dir.write("m/scene.blend", "b");
    const auto mat = dir.write("m/oak.mat", "m");
    const auto png = dir.write("t/wood.png", "p");
    const auto hidden = dir.write("t/.wood.png", "p");
    const auto side = dir.write("t/rock.preview.png", "p");
    const auto exr = dir.write("t/sky.EXR", "e");
    const auto mp4 = dir.write("t/clip.mp4", "v");
    const auto wav = dir.write("t/hit.wav", "a");
    const auto py = dir.write("t/tool.PY", "x");
    fs::create_directories(dir / "t/folder.png");

    // With a png and a jpg of the same stem, the jpg wins.
    EXPECT_EQ(find_preview_image_beside(zip_with_jpg), dir / "m/chair.jpg");
    // Stem and extension match without regard to case: rock.7z finds ROCK.WebP.
    EXPECT_EQ(find_preview_image_beside(archive_webp), webp);
    EXPECT_EQ(find_preview_image_beside(lone_zip), std::nullopt);
    EXPECT_TRUE(is_archive_with_preview(archive_webp));
    EXPECT_FALSE(is_archive_with_preview(lone_zip));

    struct Case {
        fs::path path;
        const char* category;
        const char* workspace;
        bool accepted;
    };
    // An archive counts as 模型 or 材质 only with a preview image beside it, while 插件 takes lone.zip
    // as it is. The workspace matters too: scene.blend is a 模型 in blender but not in max. Under
    // 贴图, the dot file, rock.preview.png and a folder named like an image are refused.
    const Case cases[] = {
        {exr, "HDR", "max", true},          {png, "HDRI", "max", false},       {zip_with_jpg, "模型", "max", true},
        {lone_zip, "模型", "max", false},   {blend, "模型", "blender", true},  {blend, "模型", "max", false},
        {blend, "材质", "max", true},       {mat, "材质", "max", true},         {zip_with_jpg, "材质", "max", true},
        {lone_zip, "材质", "max", false},   {png, "贴图", "max", true},         {hidden, "贴图", "max", false},
        {side, "贴图", "max", false},       {dir / "t/folder.png", "贴图", "max", false},
        {wav, "音效", "max", true},         {png, "音效", "max", false},        {mp4, "灵感", "max", true},
        {png, " 灵感 ", "max", true},       {py, "插件", "max", true},          {lone_zip, "插件", "max", true},
        {blend, "几何节点", "max", true},   {mat, "几何节点", "max", false},    {mat, "道具", "max", true},
        {dir / "t/missing.png", "道具", "max", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(accepts_file_for_category(c.path, c.category, c.workspace), c.accepted)
            << c.path << " " << c.category << " " << c.workspace;
}

}  // namespace
