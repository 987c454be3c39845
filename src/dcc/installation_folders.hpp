// Rules over the folders the DCC installations and their caches use: version folders beside a
// Blender executable and the entries of a model extraction cache. Each is pure or only reads the
// file system; none fails; entries are never followed through links.
#pragma once

#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/drive_mounts.hpp"

namespace vantorel::dcc {

// The fixed drives and mount points are in base/drive_mounts.hpp; these names keep the DCC
// callers as they were.
using base::block_device_mount_points;
using base::DriveTables;
using base::fixed_drive_mount_points;
using base::is_fixed_drive;

// The entries directly inside a folder, sorted by name; none when it cannot be listed, and the
// listing stops at an entry that cannot be read.
std::vector<std::filesystem::directory_entry> sorted_directory_entries(const std::filesystem::path& folder);

// The entry's name when the entry is a directory, its name is valid UTF-8 and begins with an
// ASCII digit (the version folders beside a Blender executable).
std::optional<std::string> version_folder_name(const std::filesystem::directory_entry& entry);

// A directory whose name is exactly 20 characters, each a decimal digit or a letter a-f / A-F.
bool is_extraction_cache_entry(const std::filesystem::directory_entry& entry);

}  // namespace vantorel::dcc
