// Sections of categories: the canonical section word of a category and section value, and the
// custom sections kept in a library folder's category store.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "records/library_records.hpp"

namespace vantorel::library {

// The canonical section of a category (trimmed, compared exactly) and a section value:
// - 模型 or 材质 with a value that begins with "custom-" (untrimmed): the value unchanged;
// - 模型: 场景 or 单体 (`parse_model_section`), else empty;
// - 材质: the renderer family key of the value (vray, corona, …), else empty;
// - 灵感: 图片 or 视频 (`parse_inspiration_section`), else empty;
// - any other category: empty.
std::string normalize_category_section(std::string_view category, std::string_view section);

// The custom sections (category name → sections) of the library folder's category store,
// `profiles/resource-categories.json`. A missing, unreadable or invalid store, or one without a
// category list, gives an empty map. The answer is cached per store file and read again only
// when the file's last-write time or size changes. Never fails.
std::map<std::string, std::vector<LocalResourceSection>> load_resource_sections(
    const std::filesystem::path& library_dir);

}  // namespace vantorel::library
