/*
 * Sorts a path into a category by its name, its extension and a few checks on disk, and tells
 * which categories refuse folders and what each accepts. The functions keep no state and can be
 * called in any order. An import that names no category takes the inferred one, then asks whether
 * that category is limited to single files, and shows the hint when the file does not fit. In the
 * inference the order of the tests is the rule itself: an earlier match hides the later ones.
 */
#include "import/import_rules.hpp"

#include <algorithm>
#include <initializer_list>
#include <system_error>

#include "base/category_names.hpp"
#include "base/file_utils.hpp"
#include "base/manager_settings.hpp"
#include "dcc/blender_user_folders.hpp"
#include "dcc/drag_temp_paths.hpp"
#include "extensions/records/plugin_packages.hpp"
#include "library/store/image_folder_scan.hpp"
#include "library/store/material_files.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::library {

namespace {

// Plain substring search without word boundaries, so "node" also matches "nodes_v2". The name must
// already be lower case, like the words.
bool contains_any(std::string_view name, std::initializer_list<std::string_view> words) {
    return std::ranges::any_of(words, [&](std::string_view word) { return name.find(word) != std::string_view::npos; });
}

}  // namespace

InferredImport infer_import_category(const std::filesystem::path& path) {
    // ASCII lower-casing is enough: the Latin words looked for are ASCII and the Chinese ones have
    // no case.
    const std::string name = base::ascii_lowercase(base::lossy_utf8(base::path_file_name(path).value_or("")));
    const std::string extension = base::lowercase_extension(path);
    std::error_code ec;
    const bool folder = std::filesystem::is_directory(path, ec);
    // With an error code the folder test gives false for a missing or unreadable path instead of
    // throwing; such a path is then judged by its name and extension.
    if (folder && (dcc::is_blender_addon_folder(path) || contains_any(name, {"plugin", "插件"})))
        return {std::string(base::category_plugin), "plugin"};
    // A zip that is no plug-in package falls through to the later rules: wood_material.zip ends as
    // a material.
    if (extensions::local_plugin_package_kind(path) && (extension == "py" || extension == "zip"))
        return {std::string(base::category_plugin), "plugin"};
    // A glTF scene is a model whatever its name says (BoxTextured.glb is no texture).
    if (!folder && (extension == "glb" || extension == "gltf")) return {std::string(base::category_model), "model"};
    // Tested before the image rule, so studio_hdr.png becomes HDR although png is an image
    // extension.
    if (is_hdr_image_extension(path) || contains_any(name, {"hdri", "hdr"})) return {std::string(base::category_hdr), "hdr"};
    if (base::is_image_file_extension(path) || contains_any(name, {"texture", "贴图"}))
        return {std::string(base::category_texture), "texture"};
    if (is_material_file_extension(extension) || contains_any(name, {"material", "材质"}))
        return {std::string(base::category_material), "material"};
    if (contains_any(name, {"geometry", "node", "几何", "节点"}))
        return {std::string(base::category_geometry_nodes), "geometry_node"};
    return {std::string(base::category_model), "model"};
}

bool category_imports_files_only(std::string_view category) {
    const std::string_view name = platform::trim_unicode(category);
    for (const auto files_only : {base::category_hdr, base::category_hdri, base::category_model, base::category_material,
                                  base::category_texture, base::category_inspiration, base::category_geometry_nodes})
        if (name == files_only) return true;
    // Plug-ins and unknown or empty names end here, so this rule does not refuse a folder for
    // them.
    return false;
}

std::string accepted_formats_hint(std::string_view category, std::string_view workspace) {
    const std::string_view name = platform::trim_unicode(category);
    if (name == base::category_model) {
        if (workspace == base::workspace_blender) return "Blender 模型请使用 .blend，或使用带同名预览图的模型压缩包。";
        return "模型请使用 ZIP、7Z、RAR 等压缩包，并在同一层放置同名 JPG、PNG 或 WebP 预览图。";
    }
    if (name == base::category_material) {
        if (workspace == base::workspace_blender) return "Blender 材质请使用 .blend，或使用带同名预览图的 ZIP。";
        // A workspace other than these two gets the general sentence below, not an error.
        if (workspace == base::workspace_max)
            return "3ds Max 材质支持 MAT、VRMAT、VISMAT、VRSCENE、VRSCAN、MTLX、ASS、SBSAR、MDL、OSL、OSO、ADSKLIB，"
                   "以及带同名预览图的 ZIP 材质包。MAT 需要同名 JPG、PNG 或 WebP 预览图。";
        return "材质请使用带同名 JPG、PNG 或 WebP 预览图的 ZIP。";
    }
    if (name == base::category_texture) return "请选择受支持的图片贴图文件。";
    if (name == base::category_inspiration) return "灵感资源支持图片（JPG、PNG、WebP 等）和视频（MP4、MOV 等）文件。";
    if (name == base::category_hdr || name == base::category_hdri) return "HDRI 请使用 .hdr 或 .exr 文件。";
    if (name == base::category_geometry_nodes) return "几何节点请使用 .blend 文件。";
    return "这个文件不符合" + std::string(name) + "资源的导入规则。";
}

std::vector<std::string> filter_external_import_paths(const std::vector<std::string>& paths) {
    return dcc::drop_drag_temp_paths(paths);
}

}  // namespace vantorel::library
