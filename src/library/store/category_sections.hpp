// Sections of categories: the canonical section word of a category and section value, and the
// custom sections kept in a library folder's category store.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/vocabulary.hpp"
#include "records/library_records.hpp"

namespace vantorel::library {

// The canonical section of a category (trimmed, compared exactly) and a section value:
// - 模型 or 材质 with a value that begins with "custom-" (untrimmed): the value unchanged;
// - 模型: 场景 or 单体 (`parse_model_section`), else empty;
// - 材质: the renderer family key of the value (vray, corona, …), else empty;
// - 灵感: 图片 or 视频 (`parse_inspiration_section`), else empty;
// - any other category: empty.
std::string normalize_category_section(std::string_view category, std::string_view section);
// The same rules, for a category read already: the one place where a section text becomes a
// section.
base::Section parse_section(const base::Category& category, std::string_view section);

using ResourceSections = std::map<std::string, std::vector<LocalResourceSection>>;

// The custom sections (category name → sections) of the library folder's category store,
// `profiles/resource-categories.json`. A missing, unreadable or invalid store, or one without a
// category list, gives an empty map. The answer is cached per store file and read again only
// when the file's last-write time, size or identity (device and inode: every atomic rewrite makes
// a new file) changes. The cache keeps serving while its mutex is poisoned. Never fails.
ResourceSections load_resource_sections(const std::filesystem::path& library_dir);

// How many times `load_resource_sections` has read a store file in this process (for tests).
std::uint64_t resource_sections_file_reads();

// The section with exactly that id in the list stored under exactly that category among the
// active workspace folder's custom sections; none otherwise.
std::optional<LocalResourceSection> find_custom_section(std::string_view category, std::string_view section_id);

// The id of a custom section: "custom-" and the first 16 hexadecimal digits of the SHA-256 of
// the workspace folder joined with the non-empty parts of category, renderer key and name (in
// slash form; canonical when that path exists).
std::string custom_section_id(const std::filesystem::path& workspace_dir, std::string_view category,
                              std::string_view renderer, std::string_view name);

// A custom section that holds a path, and the path component that follows the section's folder
// (none when the path is that folder itself).
struct SectionMatch {
    LocalResourceSection section;
    std::optional<std::string> component;
};

// The first custom section of the category (stored exactly under that name in the library folder
// two levels above `category_folder`, i.e. the folder that holds `Library`) whose folder holds
// `path`. The components of `path` below the category folder are trimmed; for 材质 the first
// one's renderer family must equal the section's renderer and the second its name, for other
// categories the first must equal its name.
std::optional<SectionMatch> match_section_for_folder(const std::filesystem::path& category_folder,
                                                     const std::filesystem::path& path, std::string_view category);

// `match_section_for_folder` for the nearest enclosing folder of `path` (the path itself
// included) that is named after the category and lies in a folder named `Library`.
std::optional<SectionMatch> find_section_for_library_path(const std::filesystem::path& path,
                                                          std::string_view category);

// Whether materials fit a 材质 section: nothing to check for another category or an empty
// section. A custom section's renderer is its stored one ("子分类不存在，请重新选择。" when the
// id is unknown), any other section's is its renderer family; a record of another renderer
// family fails with "此子分类仅接收 <renderer folder> 材质，请选择对应渲染器的子分类。".
std::expected<void, std::string> check_material_section_renderer(const std::vector<LocalResourceFile>& records,
                                                                 std::string_view category, std::string_view section);

}  // namespace vantorel::library
