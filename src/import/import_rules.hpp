// What a dropped path is imported as when the user names no category, which categories take only
// files, the hint that tells the user what a category accepts, and the filter of dropped paths.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::library {

struct InferredImport {
    std::string category;
    std::string kind;  // plugin, hdr, texture, material, geometry_node or model
};

// The first rule that matches, on the lower-cased file name and extension: a Blender add-on
// folder or a folder whose name holds "plugin" or "插件" → 插件; a plug-in package with the
// extension py or zip → 插件; an HDR extension or a name holding "hdri" or "hdr" → HDR; an image
// extension or "texture" / "贴图" → 贴图; a material file extension or "material" / "材质" → 材质;
// "geometry", "node", "几何" or "节点" → 几何节点; anything else → 模型.
InferredImport infer_import_category(const std::filesystem::path& path);

// HDR, HDRI, 模型, 材质, 贴图, 灵感 and 几何节点 (trimmed, compared exactly) take single files only.
bool category_imports_files_only(std::string_view category);

// The sentence that says what the category (trimmed) accepts in the workspace (compared exactly).
std::string accepted_formats_hint(std::string_view category, std::string_view workspace);

// The dropped paths worth showing: blank ones and those inside the program's own drag folders
// are left out; the others keep their order and text.
std::vector<std::string> filter_external_import_paths(const std::vector<std::string>& paths);

}  // namespace vantorel::library
