// The assets that a .blend file marks, for one asset type: from the file's index when the file
// is unchanged since it was last scanned, else by a "scan" job in Blender whose result becomes
// the index. Also the workspace's Blender asset folder.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/blender_records.hpp"

namespace vantorel::dcc {

// `<workspace>/profiles/blender-asset-index/<first 24 hex digits of the file's fingerprint>`.
std::expected<std::filesystem::path, std::string> blender_asset_index_dir(const std::filesystem::path& workspace,
                                                                          const std::filesystem::path& blend_file);

// The marked assets of the file for the asset type (the index file's name as given). Blocking:
// waits for BlenderLibraryJobLock when Blender has to run; "Blender 资产正在处理。" when that
// lock is poisoned. Old index folders are never removed.
std::expected<BlenderLibraryScan, std::string> scan_blend_library_assets(const std::filesystem::path& blend_file,
                                                                         std::string_view asset_type);

// `<folder>/Library/.blender-assets`.
std::filesystem::path blender_assets_dir(const std::filesystem::path& folder);

// False without a path or when the folder's Blender asset folder cannot be canonicalised;
// otherwise whether the path, as given, begins component by component with that folder's
// canonical form.
bool is_inside_blender_assets_folder(const std::optional<std::filesystem::path>& path,
                                     const std::filesystem::path& folder);

}  // namespace vantorel::dcc
