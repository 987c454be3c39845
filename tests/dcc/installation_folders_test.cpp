#include "dcc/installation_folders.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel::dcc;
using vantorel::test::ScratchDir;
namespace fs = std::filesystem;

TEST(FolderRules, FixedDrives) {
    ScratchDir dir;
    const auto mountinfo = dir.write("mountinfo",
                                     "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                                     "23 22 8:17 / /mnt/usb rw,nosuid - vfat /dev/sdb1 rw\n"
                                     "24 22 0:45 / /mnt/tmp rw - tmpfs tmpfs rw\n"
                                     "25 22 254:0 / /mnt/data\\040disk rw shared:5 master:2 - ext4 /dev/mapper/vg-data rw\n"
                                     "26 22 8:32 / /mnt/whole rw - ext4 /dev/sdc rw\n"
                                     "27 22 8:1 / /mnt/over rw - ext4 /dev/sda1 rw\n"
                                     "28 27 0:46 / /mnt/over rw - tmpfs tmpfs rw\n"
                                     "29 22 8:48 / /mnt/nodisk rw - ext4 /dev/sdd rw\n");
    dir.write("block/sda/dev", "8:0\n");
    dir.write("block/sda/removable", "0\n");
    dir.write("block/sda/sda1/dev", "8:1\n");
    dir.write("block/sdb/dev", "8:16\n");
    dir.write("block/sdb/removable", "1\n");
    dir.write("block/sdb/sdb1/dev", "8:17\n");
    dir.write("block/dm-0/dev", "254:0\n");
    dir.write("block/dm-0/removable", "0\n");
    dir.write("block/sdc/dev", "8:32\n");
    dir.write("block/sdc/removable", "0\n");
    const DriveTables tables{mountinfo, dir / "block"};

    struct Case {
        const char* mount_point;
        bool fixed;
    };
    const Case cases[] = {
        {"/", true},                // a partition, judged by its disk
        {"/mnt/usb", false},        // a removable disk
        {"/mnt/usb/", false},
        {"/mnt/tmp", false},        // no block device
        {"/mnt/data disk", true},   // escaped blank, device-mapper disk
        {"/mnt/data disk/", true},
        {"/mnt/whole", true},       // a whole disk
        {"/mnt/over", false},       // the later mount on the same point counts
        {"/mnt/nodisk", false},     // not in the block-device table
        {"/mnt/none", false},       // not mounted
        {"/mnt", false},
        {"relative", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_fixed_drive(c.mount_point, tables), c.fixed) << c.mount_point;
    EXPECT_FALSE(is_fixed_drive("/", {dir / "no-mountinfo", dir / "block"}));
    EXPECT_EQ(fixed_drive_mount_points(tables), (std::vector<fs::path>{"/", "/mnt/data disk", "/mnt/whole"}));
    EXPECT_TRUE(fixed_drive_mount_points({dir / "no-mountinfo", dir / "block"}).empty());
}

TEST(FolderRules, VersionFoldersAndExtractionCacheEntries) {
    ScratchDir dir;
    fs::create_directories(dir / "blender/4.2");
    fs::create_directories(dir / "blender/config");
    fs::create_directories(dir / std::string("blender/5\xff"));
    dir.write("blender/4.1.txt", "x");
    fs::create_directory_symlink(dir / "blender/4.2", dir / "blender/4.3");
    std::vector<std::string> versions;
    for (const auto& entry : ScratchDir::entries_in(dir / "blender"))
        if (auto name = version_folder_name(entry)) versions.push_back(*name);
    EXPECT_EQ(versions, (std::vector<std::string>{"4.2"}));

    for (const char* name : {"0123456789abcdefABCD", "0123456789abcdefABC", "0123456789abcdefABCDE",
                             "0123456789abcdefABCg", "not-a-cache-entry"})
        fs::create_directories(dir / "cache" / name);
    dir.write("files/0123456789abcdefABCD", "file");
    std::vector<std::string> cache_entries;
    for (const auto& entry : ScratchDir::entries_in(dir / "cache"))
        if (is_extraction_cache_entry(entry)) cache_entries.push_back(entry.path().filename());
    EXPECT_EQ(cache_entries, (std::vector<std::string>{"0123456789abcdefABCD"}));
    EXPECT_FALSE(is_extraction_cache_entry(fs::directory_entry(dir / "files/0123456789abcdefABCD")));
}

}  // namespace
