// The assets that a .blend file marks, for one asset type: from the file's index when the file
// is unchanged since it was last scanned, else by a "scan" job in Blender whose result becomes
// the index. Also the workspace's Blender asset folder.
#pragma once

#include <expected>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// One file of a scan of several: the .blend file and the asset type.
struct BlendScanRequest {
    std::filesystem::path blend_file;
    std::string asset_type;
};

// The same for several files, answered in their order: each from its index when it has one,
// and all the others in ONE Blender run (a "scanMany" job) instead of one start per file. A file
// that Blender cannot read gets "处理 Blender 资产失败：" and the reason; a failed run gives its
// message to every file it was to scan. `answered`, when set, is called once per request with its
// position, on the calling thread: the files answered without Blender (from their index, or
// unreadable) first, then each file as Blender reports it scanned, and any it did not report
// once the run has ended.
std::vector<std::expected<BlenderLibraryScan, std::string>> scan_blend_library_assets_together(
    const std::vector<BlendScanRequest>& requests, const std::function<void(std::size_t request)>& answered = {});

// `<folder>/Library/.blender-assets`.
std::filesystem::path blender_assets_dir(const std::filesystem::path& folder);

// False without a path or when the folder's Blender asset folder cannot be canonicalised;
// otherwise whether the path, as given, begins component by component with that folder's
// canonical form.
bool is_inside_blender_assets_folder(const std::optional<std::filesystem::path>& path,
                                     const std::filesystem::path& folder);

}  // namespace vantorel::dcc
