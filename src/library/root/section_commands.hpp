// The custom section commands: list the active workspace's custom sections of 模型 and 材质, and
// create one with its folder.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/renderer_ids.hpp"
#include "library/store/category_sections.hpp"

namespace vantorel::library {

// Command `list_local_resource_sections`: the active workspace folder's custom sections.
ResourceSections list_local_resource_sections();

// Command `create_local_resource_section`: checks the category (模型 or 材质), the name and, for
// 材质, that the renderer is enabled; then, under resource_library_lock(), refuses a name the category
// has already (ASCII case ignored) or an existing folder, creates the section's folder and writes
// the workspace store with the new section (the folder is removed again when that write fails).
// Answers the store's sections, or the message of the first check that failed.
std::expected<ResourceSections, std::string> create_local_resource_section(std::string_view category,
                                                                           std::string_view name,
                                                                           const base::RendererId& renderer);

}  // namespace vantorel::library
