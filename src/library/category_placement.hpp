// Where a category's and section's files live in the active library, which categories are
// built in, and which section and subcategory a folder below a category folder stands for.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::library {

// The trimmed name equals one of the built-in categories of the active workspace
// (灵感, 贴图, 材质, HDR, 模型; plus 几何节点 in blender).
bool is_builtin_category(std::string_view name);

// The folder that holds the files of a category and section in the active library; none for a
// category without a folder, and for a "custom-" section that no stored section carries.
std::optional<std::filesystem::path> resolve_section_folder(std::string_view category, std::string_view section);

// The section and subcategory a folder below a category folder stands for, decided by the
// folder's components below the category folder; a missing component gives no subcategory.
struct FolderSectionAndSubcategory {
    std::string section;
    std::optional<std::string> subcategory;
};
FolderSectionAndSubcategory section_and_subcategory_for_folder(
    const std::filesystem::path& category_folder, const std::filesystem::path& folder, std::string_view category);

}  // namespace vantorel::library
