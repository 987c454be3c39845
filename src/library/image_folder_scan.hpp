// Walks of category folders that turn HDR and texture files into resource records.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/resource_index.hpp"
#include "records/library_records.hpp"

namespace vantorel::library {

// The trimmed subcategory; "未分类" when it is empty in HDR, 几何节点, 贴图, 材质, 模型 or 灵感.
std::string subcategory_or_uncategorized(std::string_view category, std::string_view subcategory);

// The components of `path` below `base` as texts; empty when it does not lie below it.
std::vector<std::string> relative_path_components(const std::filesystem::path& base, const std::filesystem::path& path);

// The first folder of the file below the base folder; empty when the file lies directly in it
// or outside it.
std::string subcategory_from_folder(const std::filesystem::path& base_folder, const std::filesystem::path& file);

// Names ending ".preview.jpg", ".preview.png" or ".preview-thumb.jpg" (ASCII case ignored).
bool is_sidecar_preview_name(const std::filesystem::path& path);
// The lower-cased extension is hdr or exr.
bool is_hdr_image_extension(const std::filesystem::path& path);

// Walks `folder` and its sub-folders (links to folders are not entered). For an HDR category it
// takes .hdr and .exr files, for a texture category the image files, for any other kind none,
// skipping side previews; each taken file's record is refreshed in place or added. The
// subcategory is the override when it is not blank, else the file's first folder below
// `base_folder`. A folder that cannot be listed contributes nothing.
void scan_image_folder_into_records(std::vector<LocalResourceFile>& records, ResourcePathIndex& index,
                                    const std::filesystem::path& base_folder, const std::filesystem::path& folder,
                                    std::string_view category, const std::optional<std::string>& subcategory_override,
                                    std::string_view import_mode, std::string_view origin_path);

}  // namespace vantorel::library
