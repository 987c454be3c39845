// The shared preview cache as a whole: its folders, its entries, its limits and status, and the
// bodies of the commands that set the cache profile and clear the caches.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/render_records.hpp"
#include "records/settings_records.hpp"

namespace vantorel::preview {

// The cache folders in the shared library's temp folder, in listing order.
inline constexpr std::array<std::string_view, 3> preview_cache_folder_names = {"hdr-previews", "texture-previews",
                                                                               "video-previews"};

// <shared library folder>/temp
std::filesystem::path preview_cache_temp_dir();

// Free bytes (extensions::free_disk_space_bytes) of the nearest existing folder among `temp` and
// its ancestors; none when none exists or the query fails.
std::optional<std::uint64_t> preview_cache_available_disk_bytes(const std::filesystem::path& temp);
std::optional<std::uint64_t> preview_cache_available_disk_bytes();

// One cached pair.
struct PreviewCacheEntry {
    std::filesystem::path thumbnail;
    std::filesystem::path preview;
    std::uint64_t size_bytes = 0;  // both files, a missing one counting 0
    std::uint64_t last_used = 0;   // Unix seconds
    bool operator==(const PreviewCacheEntry&) const = default;
};

// The pairs of the cache folders under `temp`, folder by folder in listing order. A name that is
// not UTF-8 or ends in neither "-preview.jpg" nor "-thumb.jpg" is skipped; each key counts once
// per folder. Last use: the later recorded use of either file (`usage`, keyed by path text), else
// the preview's modification time, else the thumbnail's, else 0.
std::vector<PreviewCacheEntry> list_preview_cache_entries(const std::filesystem::path& temp,
                                                          const std::map<std::string, std::uint64_t>& usage);
std::vector<PreviewCacheEntry> list_preview_cache_entries(const std::map<std::string, std::uint64_t>& usage);

// The entries to delete so that the rest fit the status's effective maximum bytes and maximum
// pairs: the oldest last uses first, listing order among equal ones. `status` describes exactly
// these entries.
std::vector<PreviewCacheEntry> preview_cache_entries_to_evict(std::vector<PreviewCacheEntry> entries,
                                                              const PreviewCacheStatus& status);

// The status of these entries of the cache under `temp` under the current profile.
PreviewCacheStatus preview_cache_status_of(const std::vector<PreviewCacheEntry>& entries,
                                           const std::filesystem::path& temp);

// The status of the moment: the current profile, the listing, the limits and the free space.
PreviewCacheStatus preview_cache_status();

// What the cache commands need from the library above this folder: writing the settings, and
// dropping a workspace's library database from the library's process-wide caches. The library
// fills them when it registers its commands; until then a profile cannot be saved (the answer
// says so) and there are no library caches to drop.
using ManagerSettingsSaver = std::function<std::expected<void, std::string>(const ManagerSettings& settings)>;
using WorkspaceLibraryForgetter = std::function<void(const std::filesystem::path& workspace_dir)>;
struct PreviewCacheLibraryHooks {
    ManagerSettingsSaver save_settings;
    WorkspaceLibraryForgetter forget_workspace_library;
};
void set_preview_cache_library_hooks(PreviewCacheLibraryHooks hooks);

// `set_preview_cache_profile`: the trimmed profile must be "standard" or "highPerformance"; it is
// stored in the settings, the limits are enforced at once and the status answered.
std::expected<PreviewCacheStatus, std::string> set_preview_cache_profile(std::string_view profile);

// `clear_preview_cache`: removes and recreates the three cache folders (a link standing as one is
// removed as a link), forgets every recorded use and restarts the enforcement interval.
std::expected<PreviewCacheStatus, std::string> clear_preview_cache();

// `clear_disabled_dcc_partition_cache`: empties the temp folders of the workspaces ("blender",
// "max") the settings leave disabled unless a render run works in one of them, and drops their
// library databases from the library's caches. Answers the disabled workspaces' names.
std::expected<std::vector<std::string>, std::string> clear_disabled_dcc_partition_cache();

}  // namespace vantorel::preview
