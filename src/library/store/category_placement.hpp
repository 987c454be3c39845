// Where a category's and section's files live in the active library, which categories are
// built in, and which section and subcategory a folder below a category folder stands for.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/vocabulary.hpp"
#include "records/library_records.hpp"

namespace vantorel::library {

// The trimmed name equals one of the built-in categories of the active workspace
// (灵感, 贴图, 材质, HDR, 模型; plus 几何节点 in blender).
bool is_builtin_category(std::string_view name);

// `category_library_dir` of the active workspace's folder.
std::optional<std::filesystem::path> active_category_library_dir(std::string_view category);

// The folder that holds the files of a category and section in the active library: in the shared
// library for a shared category, else in the active workspace. A section that begins with
// "custom-" (untrimmed) is looked up in that library's custom sections under the untrimmed
// category (`section_library_dir`); none when no section has that id. Otherwise the category
// folder, joined with the section's folder name when there is one; none for a category without
// a folder.
std::optional<std::filesystem::path> resolve_section_folder(std::string_view category, std::string_view section);
// The same for a category and section read already; the section is canonical.
std::optional<std::filesystem::path> resolve_section_folder(const base::Category& category,
                                                            const base::Section& section);

// The renderer of the custom section `section` of the category when it has one, else the
// canonical section (`normalize_category_section`).
std::string section_renderer(std::string_view category, std::string_view section);
std::string section_renderer(const base::Category& category, const base::Section& section);

// The section and subcategory a folder below a category folder stands for: a custom section
// whose folder holds it (its id, and the component after the section's folder), else decided by
// the folder's components below the category folder (模型: 场景/单体 or 单体; 材质: a renderer
// family; 灵感: 图片/视频; each followed by the subcategory, which is the first component where
// there is no section word); a missing component gives no subcategory.
struct FolderSectionAndSubcategory {
    std::string section;
    std::optional<std::string> subcategory;
};
FolderSectionAndSubcategory section_and_subcategory_for_folder(
    const std::filesystem::path& category_folder, const std::filesystem::path& folder, std::string_view category);

}  // namespace vantorel::library
