// Walks of category folders that turn HDR and texture files into resource records.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/store/resource_index.hpp"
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

// Walks `folder` and its sub-folders (links followed; a folder already entered in this walk,
// known by device and inode, is not entered again, so a link back up ends). For an HDR category
// it takes .hdr and .exr files, for a texture category the image files, for any other kind none,
// skipping side previews; each taken file's record is refreshed in place or added
// (`category_file_record`). The subcategory is the override when it is not blank, else the
// file's first folder below `base_folder`. A folder that cannot be listed contributes nothing.
void scan_image_folder_into_records(std::vector<LocalResourceFile>& records, ResourcePathIndex& index,
                                    const std::filesystem::path& base_folder, const std::filesystem::path& folder,
                                    std::string_view category, const std::optional<std::string>& subcategory_override,
                                    std::string_view import_mode, std::string_view origin_path);

// Walks `folder` like the image scan and records each image or video file as an inspiration:
// first as a texture file record, then with category 灵感, asset type "video" or "image", the
// section word (图片/视频, from the folder position below `category_folder`, else from the file)
// as renderer and the folder's subcategory (else 未分类).
void scan_inspiration_folder_into_records(std::vector<LocalResourceFile>& records, ResourcePathIndex& index,
                                          const std::filesystem::path& category_folder,
                                          const std::filesystem::path& folder);

// Adds or refreshes (by the canonical form of `filePath`) the 模型 record of one model file below
// `category_folder` and answers a copy. Section and subcategory come from the file's folder
// (单体 and no subcategory by default); a non-blank override replaces the subcategory, also one
// the user set on an existing record, which is kept otherwise. A refresh sets `createdAt` only
// when it is 0 and `section` only for a record that is not linked.
LocalResourceFile upsert_model_file_record(std::vector<LocalResourceFile>& records,
                                           const std::filesystem::path& category_folder,
                                           const std::filesystem::path& file,
                                           const std::optional<std::string>& subcategory_override,
                                           std::string_view import_mode_override, std::string_view origin_path);

}  // namespace vantorel::library
