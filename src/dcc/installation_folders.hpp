// Rules over the folders the DCC installations and their caches use: fixed drives, version
// folders beside a Blender executable and the entries of a model extraction cache. Each is pure
// or only reads the file system; none fails; entries are never followed through links.
#pragma once

#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vantorel::dcc {

// Where the mount and block-device tables are read (replaced in tests).
struct DriveTables {
    std::filesystem::path mountinfo = "/proc/self/mountinfo";
    std::filesystem::path sys_block = "/sys/block";
};

// True when the mount point is mounted from a block device whose disk is not removable: the
// mount table lists it (the last entry for it counts), its device number belongs to a disk of
// the block-device table or to one of that disk's partitions, and the disk's `removable` reads 0.
bool is_fixed_drive(std::string_view mount_point, const DriveTables& tables = {});

// Every mount point of the mount table for which is_fixed_drive holds, each once, in byte order.
std::vector<std::filesystem::path> fixed_drive_mount_points(const DriveTables& tables = {});

// The mount points of the mount table whose source is a block device ("/dev/..."), in table
// order, each once (its first place); none when the table cannot be read.
std::vector<std::filesystem::path> block_device_mount_points(const DriveTables& tables = {});

// The entries directly inside a folder, sorted by name; none when it cannot be listed, and the
// listing stops at an entry that cannot be read.
std::vector<std::filesystem::directory_entry> sorted_directory_entries(const std::filesystem::path& folder);

// The entry's name when the entry is a directory, its name is valid UTF-8 and begins with an
// ASCII digit (the version folders beside a Blender executable).
std::optional<std::string> version_folder_name(const std::filesystem::directory_entry& entry);

// A directory whose name is exactly 20 characters, each a decimal digit or a letter a-f / A-F.
bool is_extraction_cache_entry(const std::filesystem::directory_entry& entry);

}  // namespace vantorel::dcc
