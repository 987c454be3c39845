// Fixed drives and the mount points of block devices, read from the mount and block-device
// tables. Each only reads the file system; none fails; entries are never followed through links.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace vantorel::base {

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

}  // namespace vantorel::base
