/*
 * Pins the import rules by their exact results: which category and kind a path gets, which
 * categories take files only, which hint text a category and workspace produce, what label a
 * plug-in package carries, and which incoming paths survive filtering. The tests that need real
 * files or folders build them in a scratch directory or a library sandbox first, then call the
 * rule on those paths. The remaining tests are plain lookups on strings. The Chinese categories,
 * labels and hints are compared literally, so rewording one in the library means changing it here
 * too.
 */
#include "import/import_rules.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/folder_layout.hpp"
#include "extensions/records/plugin_packages.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel::library {
namespace {

using test::LibrarySandbox;
using test::ScratchDir;

TEST(InferImportCategory, FirstMatchingRuleWins) {
    ScratchDir dir;
    dir.write("addon/__init__.py", "");
    dir.write("extension/blender_manifest.toml", "");
    // These folders stay empty, so only the name can mark the first two as plug-ins, while "plain
    // folder" falls through to the model default.
    std::filesystem::create_directories(dir / "My Plugin");
    std::filesystem::create_directories(dir / "插件合集");
    std::filesystem::create_directories(dir / "plain folder");
    struct Case {
        std::string name;
        bool create;
        std::string category;
        std::string kind;
    };
    const std::vector<Case> cases{
        {"addon", false, "插件", "plugin"},
        {"extension", false, "插件", "plugin"},
        {"My Plugin", false, "插件", "plugin"},
        {"插件合集", false, "插件", "plugin"},
        {"hdri_pack.zip", true, "插件", "plugin"},  // a plug-in package comes before the HDR name
        {"tool.PY", true, "插件", "plugin"},
        {"scan.EXR", true, "HDR", "hdr"},
        {"studio_hdr_light.fbx", true, "HDR", "hdr"},
        {"wood_texture.fbx", true, "贴图", "texture"},
        {"photo.webp", true, "贴图", "texture"},
        {"砖墙贴图.fbx", true, "贴图", "texture"},
        {"oak.vrmat", true, "材质", "material"},
        {"Material_library.fbx", true, "材质", "material"},
        {"node_tree.blend", true, "几何节点", "geometry_node"},
        {"几何散布.blend", true, "几何节点", "geometry_node"},
        {"chair.fbx", true, "模型", "model"},
        // glTF files are models, even when their names hold a texture or HDR word.
        {"BoxTextured.glb", true, "模型", "model"},
        {"hdri_scene.GLTF", true, "模型", "model"},
        {"material_ball.gltf", true, "模型", "model"},
        {"plain folder", false, "模型", "model"},
        {"missing.7z", false, "模型", "model"},
    };
    for (const auto& c : cases) {
        // Folder rows are false because their directories already exist. The missing.7z row is
        // false so that the path is absent, which must still give the model default.
        if (c.create) dir.write(c.name, "x");
        const auto inferred = infer_import_category(dir / c.name);
        EXPECT_EQ(inferred.category, c.category) << c.name;
        EXPECT_EQ(inferred.kind, c.kind) << c.name;
    }
}

// Surrounding spaces are ignored but case is not: " 模型 " passes while "hdr" fails. An empty
// category is refused.
TEST(CategoryImportsFilesOnly, SevenBuiltInCategories) {
    for (const char* yes : {"HDR", "HDRI", "模型", "材质", "贴图", "灵感", "几何节点", " 模型 "})
        EXPECT_TRUE(category_imports_files_only(yes)) << yes;
    for (const char* no : {"插件", "音效", "道具", "hdr", ""}) EXPECT_FALSE(category_imports_files_only(no)) << no;
}

// The category is trimmed but the workspace must match exactly. So " 模型 " with "Blender" gets the
// general model text, and " max" misses the 3ds Max material list. An unlisted category such as "
// 道具 " is trimmed and placed inside the fallback sentence.
TEST(AcceptedFormatsHint, EveryTextExactly) {
    struct Case {
        const char* category;
        const char* workspace;
        const char* hint;
    };
    const std::vector<Case> cases{
        {"模型", "blender", "Blender 模型请使用 .blend，或使用带同名预览图的模型压缩包。"},
        {"模型", "max", "模型请使用 ZIP、7Z、RAR 等压缩包，并在同一层放置同名 JPG、PNG 或 WebP 预览图。"},
        {" 模型 ", "Blender", "模型请使用 ZIP、7Z、RAR 等压缩包，并在同一层放置同名 JPG、PNG 或 WebP 预览图。"},
        {"材质", "blender", "Blender 材质请使用 .blend，或使用带同名预览图的 ZIP。"},
        {"材质", "max",
         "3ds Max 材质支持 MAT、VRMAT、VISMAT、VRSCENE、VRSCAN、MTLX、ASS、SBSAR、MDL、OSL、OSO、ADSKLIB，以及带同名预览图的 "
         "ZIP 材质包。MAT 需要同名 JPG、PNG 或 WebP 预览图。"},
        {"材质", " max", "材质请使用带同名 JPG、PNG 或 WebP 预览图的 ZIP。"},
        {"贴图", "max", "请选择受支持的图片贴图文件。"},
        {"灵感", "blender", "灵感资源支持图片（JPG、PNG、WebP 等）和视频（MP4、MOV 等）文件。"},
        {"HDR", "max", "HDRI 请使用 .hdr 或 .exr 文件。"},
        {"HDRI", "blender", "HDRI 请使用 .hdr 或 .exr 文件。"},
        {"几何节点", "blender", "几何节点请使用 .blend 文件。"},
        {"道具", "max", "这个文件不符合道具资源的导入规则。"},
        {" 道具 ", "max", "这个文件不符合道具资源的导入规则。"},
    };
    for (const auto& c : cases) EXPECT_EQ(accepted_formats_hint(c.category, c.workspace), c.hint) << c.category;
}

// The files are empty, so the label depends on the extension, in any letter case, and not on valid
// contents. Anything that is neither a folder nor a known extension gives nullopt.
TEST(LocalPluginPackageKind, FolderPythonZipOrNone) {
    ScratchDir dir;
    std::filesystem::create_directories(dir / "pack");
    EXPECT_EQ(extensions::local_plugin_package_kind(dir / "pack"), "文件夹");
    EXPECT_EQ(extensions::local_plugin_package_kind(dir.write("a.Py", "")), "Python");
    EXPECT_EQ(extensions::local_plugin_package_kind(dir.write("b.ZIP", "")), "ZIP");
    EXPECT_EQ(extensions::local_plugin_package_kind(dir.write("c.txt", "")), std::nullopt);
}

// Drag folders are matched by whole path component, not by text prefix: max-drag is dropped, while
// max-drag-old and outbound-dragx are kept. The blender-drag file goes too, although the sandbox
// is set to "max".
TEST(FilterExternalImportPaths, DropsBlanksAndOwnDragFolders) {
    LibrarySandbox sandbox("max");
    const auto temp = base::workspace_temp_dir();
    std::filesystem::create_directories(temp / "max-drag");
    std::filesystem::create_directories(temp / "max-drag-old");
    ScratchDir::write_at(temp / "max-drag" / "chair.ms", "x");
    ScratchDir::write_at(temp / "outbound-drag" / "max" / "a.ms", "x");
    ScratchDir::write_at(temp / "blender-drag" / "b.blend", "x");
    ScratchDir::write_at(temp / "max-drag-old" / "x", "x");
    ScratchDir outside;
    // The leading space checks that a kept path comes back unchanged, even though strings of only
    // spaces count as blank. This file is never created, so filtering must not depend on
    // existence.
    const std::string kept_file = " " + (outside / "Chair.FBX").string();
    const std::vector<std::string> given{
        "",
        "  ",
        (temp / "max-drag").string(),
        (temp / "max-drag" / "chair.ms").string(),
        (temp / "outbound-drag" / "max" / "a.ms").string(),
        (temp / "blender-drag" / "b.blend").string(),
        (temp / "max-drag-old" / "x").string(),
        kept_file,
        (temp / "outbound-dragx" / "a.png").string(),
    };
    // Survivors must keep their input order, since vector equality compares position by position.
    EXPECT_EQ(filter_external_import_paths(given),
              (std::vector<std::string>{(temp / "max-drag-old" / "x").string(), kept_file,
                                        (temp / "outbound-dragx" / "a.png").string()}));
}

}  // namespace
}  // namespace vantorel::library
