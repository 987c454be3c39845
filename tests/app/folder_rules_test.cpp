/*
 * Exercises the filtering, ordering and matching rules that decide which folders, files, drives,
 * names and snapshots the program takes into account. Tests that need a disk build a real tree in
 * a ScratchDir, call the rule and compare whole result lists, so one wrongly accepted entry fails
 * them as surely as a missing one. The drive test supplies its own mount and block-device tables,
 * which keeps the answer independent of the machine. The trees hold symbolic links, names
 * differing only in case and a name that is not valid UTF-8, so the file system must support
 * these.
 */
#include "base/text_lists.hpp"
#include "comfyui/installation_folders.hpp"
#include "dcc/installation_folders.hpp"
#include "dcc/shortcut_snapshots.hpp"
#include "extensions/plugin_matches.hpp"
#include "library/folder_entries.hpp"
#include "system/browser_profiles.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::base;
using namespace vantorel::comfyui;
using namespace vantorel::dcc;
using namespace vantorel::extensions;
using namespace vantorel::library;
using namespace vantorel::system;
using vantorel::test::ScratchDir;
namespace fs = std::filesystem;

// Lists a folder in path order. The directory iterator gives entries in an unspecified order, so
// without the sort the comparisons with fixed lists below could fail from one machine to the next.
// Hidden names and links are included, and a missing folder throws.
std::vector<fs::directory_entry> entries_of(const fs::path& folder) {
    std::vector<fs::directory_entry> entries(fs::directory_iterator(folder), fs::directory_iterator{});
    std::ranges::sort(entries, [](const auto& a, const auto& b) { return a.path() < b.path(); });
    return entries;
}

TEST(FolderRules, ScopeFolders) {
    ScratchDir dir;
    fs::create_directories(dir / "linked/kept");

    EXPECT_EQ(normalize_scope_folder({dir / "linked/kept", true}), (ScopeEntry{dir / "linked/kept", true}));
    EXPECT_EQ(normalize_scope_folder({dir / "linked/kept", false}), (ScopeEntry{dir / "linked/kept", false}));
    // A deleted folder gives way to its nearest existing ancestor, without sub-folders.
    EXPECT_EQ(normalize_scope_folder({dir / "linked/gone/deeper", true}), (ScopeEntry{dir / "linked", false}));
    // A path that names a file is treated like a deleted folder: the entry becomes the folder
    // holding the file, and its flag drops from true to false.
    const auto file = dir.write("linked/file.png", "p");
    EXPECT_EQ(normalize_scope_folder({file, true}), (ScopeEntry{dir / "linked", false}));
    // A relative path whose first component does not exist has no existing ancestor to fall back
    // on, so the result is empty rather than the working directory.
    EXPECT_EQ(normalize_scope_folder({"no-such-folder/below", true}), std::nullopt);

    // The list starts out of order and holds /lib/a twice with different flags, so the sort has to
    // use the flag as a tie-breaker: false comes before true.
    std::vector<ScopeEntry> entries{{"/lib/b", true}, {"/lib/a-b", false}, {"/lib/a/x", false},
                                    {"/lib/a", true}, {"/lib/a", false}};
    // scope_entry_order is a three-way comparison. Testing for a result below zero turns it into
    // the strict ordering that sort requires; accepting zero as well would break that requirement
    // for equal entries.
    std::ranges::sort(entries, [](const auto& a, const auto& b) { return scope_entry_order(a, b) < 0; });
    // Component by component: /lib/a/x comes before /lib/a-b although "-" sorts before "/".
    const std::vector<ScopeEntry> expected{{"/lib/a", false}, {"/lib/a", true}, {"/lib/a/x", false},
                                           {"/lib/a-b", false}, {"/lib/b", true}};
    EXPECT_EQ(entries, expected);
}

TEST(FolderRules, SubfoldersAndAcceptedFiles) {
    ScratchDir dir;
    fs::create_directories(dir / "textures/real");
    // A folder whose name ends like an image: it must count as a sub-folder and never as an
    // accepted file, so the extension alone cannot decide.
    fs::create_directories(dir / "textures/folder.png");
    // Asking a directory entry whether it is a folder or a file follows links, so both rules have
    // to test for a link separately. This link and link-to-file.png below would otherwise appear
    // in the results.
    fs::create_directory_symlink(dir / "textures/real", dir / "textures/link-to-folder");
    const auto png = dir.write("textures/wood.png", "p");
    dir.write("textures/.hidden.png", "p");
    dir.write("textures/wood.preview.png", "p");
    dir.write("textures/notes.txt", "t");
    fs::create_symlink(png, dir / "textures/link-to-file.png");

    const auto entries = entries_of(dir / "textures");
    EXPECT_EQ(subfolder_paths(entries), (std::vector<fs::path>{dir / "textures/folder.png", dir / "textures/real"}));
    // Of everything in the folder, wood.png alone passes for this category: the hidden file, the
    // .preview.png file, the text file, the link and the folder named folder.png are all turned
    // away.
    EXPECT_EQ(accepted_files_in_folder("贴图", "max", entries), (std::vector<fs::path>{png}));
    // A user category takes every file, but still no folder and no link.
    EXPECT_EQ(accepted_files_in_folder("道具", "max", entries),
              (std::vector<fs::path>{dir / "textures/notes.txt", png}));
}

TEST(FolderRules, DistinctExistingFolders) {
    ScratchDir dir;
    fs::create_directories(dir / "ComfyUI");
    // Needs a case-sensitive file system. On one that ignores case this call would find the first
    // folder again, and the tree would hold one folder instead of two.
    fs::create_directories(dir / "comfyui");
    const auto file = dir.write("file", "x");
    // The set is the memory shared by the calls below: a folder answers true the first time and is
    // recorded, so the order of the calls decides the results.
    std::unordered_set<std::string> seen;
    EXPECT_TRUE(distinct_existing_folders(seen, dir / "ComfyUI"));
    EXPECT_FALSE(distinct_existing_folders(seen, dir / "ComfyUI"));
    // The key comes from the path's text, so the same folder handed over as a string is still
    // recognised as a repeat.
    EXPECT_FALSE(distinct_existing_folders(seen, (dir / "ComfyUI").string()));
    // Two names that differ only in case are two folders here.
    EXPECT_TRUE(distinct_existing_folders(seen, dir / "comfyui"));
    EXPECT_FALSE(distinct_existing_folders(seen, dir / "missing"));
    EXPECT_FALSE(distinct_existing_folders(seen, file));
    // Just the two real folders were recorded; the missing path and the plain file were refused
    // without leaving a key behind.
    EXPECT_EQ(seen.size(), 2u);
}

TEST(FolderRules, FixedDrives) {
    ScratchDir dir;
    // Lines in the layout of /proc/self/mountinfo: the third field is the device number, the fifth
    // the mount point, and a varying number of optional fields ends at the lone hyphen. The lines
    // here carry none, one or two of these. The doubled backslash puts the four characters \040
    // into the file, which is how the kernel writes a blank in a mount point.
    const auto mountinfo = dir.write("mountinfo",
                                     "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                                     "23 22 8:17 / /mnt/usb rw,nosuid - vfat /dev/sdb1 rw\n"
                                     "24 22 0:45 / /mnt/tmp rw - tmpfs tmpfs rw\n"
                                     "25 22 254:0 / /mnt/data\\040disk rw shared:5 master:2 - ext4 /dev/mapper/vg-data rw\n"
                                     "26 22 8:32 / /mnt/whole rw - ext4 /dev/sdc rw\n"
                                     "27 22 8:1 / /mnt/over rw - ext4 /dev/sda1 rw\n"
                                     "28 27 0:46 / /mnt/over rw - tmpfs tmpfs rw\n"
                                     "29 22 8:48 / /mnt/nodisk rw - ext4 /dev/sdd rw\n");
    // The block table imitates /sys/block: each disk folder has its device number and a removable
    // flag, and a partition is a sub-folder with a number of its own but no flag. For "/", 8:1 is
    // found at sda/sda1, and the 0 in sda/removable makes it fixed.
    dir.write("block/sda/dev", "8:0\n");
    dir.write("block/sda/removable", "0\n");
    dir.write("block/sda/sda1/dev", "8:1\n");
    dir.write("block/sdb/dev", "8:16\n");
    dir.write("block/sdb/removable", "1\n");
    dir.write("block/sdb/sdb1/dev", "8:17\n");
    // A device-mapper disk sits at the top level under its dm name. It is found by its number
    // 254:0, as the mount source /dev/mapper/vg-data does not match the folder name.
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
    // Take /mnt/over: its first line is 8:1, a partition of a fixed disk, but the next line mounts
    // device 0:46 on the same point. That number is not in the block table, so the answer is
    // false.
    for (const auto& c : cases) EXPECT_EQ(is_fixed_drive(c.mount_point, tables), c.fixed) << c.mount_point;
    // Without a readable mount table the answer is false, even though the block table is there and
    // "/" counted as fixed above.
    EXPECT_FALSE(is_fixed_drive("/", {dir / "no-mountinfo", dir / "block"}));
}

TEST(FolderRules, FileEntries) {
    ScratchDir dir;
    const auto jpg = dir.write("shelf/Oak.JPG", "j");
    const auto mat = dir.write("shelf/oak.MAT", "m");
    const auto png = dir.write("shelf/oak.png", "p");
    // A folder with the very stem asked for; the stem rule must still refuse it, because it
    // matches existing files and not just names. The absent oak.tga is refused for the same
    // reason.
    fs::create_directories(dir / "shelf/oak");
    EXPECT_TRUE(stem_matches_ignoring_case("oAK", jpg));
    EXPECT_FALSE(stem_matches_ignoring_case("oa", jpg));
    EXPECT_FALSE(stem_matches_ignoring_case("oak", dir / "shelf/oak"));
    EXPECT_FALSE(stem_matches_ignoring_case("oak", dir / "shelf/oak.tga"));

    // Two conditions have to hold together, and both ignore case: the stem (OAK against oak) and
    // the material extension (.MAT). The next two lines break one condition each.
    EXPECT_TRUE(material_file_with_stem("OAK", fs::directory_entry(mat)));
    EXPECT_FALSE(material_file_with_stem("pine", fs::directory_entry(mat)));
    EXPECT_FALSE(material_file_with_stem("oak", fs::directory_entry(png)));
    EXPECT_TRUE(is_material_file_entry(fs::directory_entry(mat)));
    EXPECT_FALSE(is_material_file_entry(fs::directory_entry(png)));

    fs::create_directories(dir / "blender/4.2");
    fs::create_directories(dir / "blender/config");
    // The byte 0xFF can never occur in UTF-8, so this folder name cannot be passed on as text. The
    // rule has to skip it without throwing, otherwise one odd folder would spoil the whole
    // listing.
    fs::create_directories(dir / std::string("blender/5\xff"));
    dir.write("blender/4.1.txt", "x");
    fs::create_directory_symlink(dir / "blender/4.2", dir / "blender/4.3");
    std::vector<std::string> versions;
    // Five entries are offered and one survives: 4.1.txt is a file, 4.3 a link, config does not
    // look like a version, and the last name is not valid UTF-8.
    for (const auto& entry : entries_of(dir / "blender"))
        if (auto name = version_folder_name(entry)) versions.push_back(*name);
    EXPECT_EQ(versions, (std::vector<std::string>{"4.2"}));

    // A cache entry name is exactly 20 hexadecimal digits in either case. The others miss by one
    // step each: 19 digits, 21 digits, and 20 characters ending in g.
    for (const char* name : {"0123456789abcdefABCD", "0123456789abcdefABC", "0123456789abcdefABCDE",
                             "0123456789abcdefABCg", "not-a-cache-entry"})
        fs::create_directories(dir / "cache" / name);
    // A plain file with a perfectly valid cache name, to show that the entry must also be a
    // folder.
    dir.write("files/0123456789abcdefABCD", "file");
    std::vector<std::string> cache_entries;
    for (const auto& entry : entries_of(dir / "cache"))
        if (is_extraction_cache_entry(entry)) cache_entries.push_back(entry.path().filename());
    EXPECT_EQ(cache_entries, (std::vector<std::string>{"0123456789abcdefABCD"}));
    EXPECT_FALSE(is_extraction_cache_entry(fs::directory_entry(dir / "files/0123456789abcdefABCD")));
}

TEST(FolderRules, NamesAndLists) {
    struct Case {
        const char* name;
        bool profile;
    };
    // Besides the two fixed names, a profile folder is "Profile", one blank and then nothing but
    // digits, with case respected. "Profile 1a" has a trailing letter and "Profile  1" a second
    // blank, so both fail.
    for (const Case& c : {Case{"Default", true}, Case{"Guest Profile", true}, Case{"Profile 12", true},
                          Case{"Profile 1", true}, Case{"Profile ", false}, Case{"Profile x", false},
                          Case{"Profile 1a", false}, Case{"profile 1", false}, Case{"Profile  1", false},
                          Case{"default", false}, Case{"System Profile", false}})
        EXPECT_EQ(is_browser_profile_folder(c.name), c.profile) << c.name;

    // The second item carries a blank and a tab on purpose. The case-ignoring lookup trims the
    // listed items but not the name it is asked for: "3DS MAX" is found, while " 3ds Max" with its
    // leading blank is not.
    const std::vector<std::string> list{"Blender", " 3ds Max\t"};
    // This rule respects case, unlike the lookup two lines below, so "blender" counts as not
    // listed although "Blender" is there.
    EXPECT_TRUE(is_not_listed(list, "blender"));
    EXPECT_FALSE(is_not_listed(list, "Blender"));
    EXPECT_TRUE(is_listed_ignoring_case(list, "BLENDER"));
    EXPECT_TRUE(is_listed_ignoring_case(list, "3DS MAX"));
    EXPECT_FALSE(is_listed_ignoring_case(list, " 3ds Max"));
}

TEST(FolderRules, PluginRecords) {
    ScratchDir dir;
    fs::create_directories(dir / "addons/tool");
    InstalledPlugin plugin;
    plugin.plugin_id = "p1";
    plugin.version_id = "v2";
    // The record spells the folder with a redundant "./" component. Comparing the raw strings
    // would take the plug-in's own folder for another one, so the paths must be normalised first.
    plugin.install_directory = (dir / "addons/./tool").string();
    EXPECT_FALSE(is_other_plugin_directory((dir / "addons/tool").string(), plugin));
    EXPECT_TRUE(is_other_plugin_directory((dir / "addons/other").string(), plugin));
    EXPECT_TRUE(matches_plugin_version("p1", "v2", plugin));
    EXPECT_FALSE(matches_plugin_version("p1", "v3", plugin));
    EXPECT_FALSE(matches_plugin_version("p2", "v2", plugin));
}

TEST(FolderRules, WorkspaceShortcutSnapshot) {
    ScratchDir dir;
    // Cut-off JSON in a file that sorts before the valid ones: the search has to step over it and
    // go on, not stop with an error.
    dir.write("shortcuts/a-broken.json", "{\"workspace\":");
    dir.write("shortcuts/b-blender.JSON", R"({"workspace":"blender","version":"4.2","fetchedAt":1,"items":[]})");
    // The blanks and capitals in the workspace must not matter when searching for "max". As c
    // sorts before d, this file wins over the 2024 snapshot, although that one has the later
    // fetchedAt.
    dir.write("shortcuts/c-max.json", R"({"workspace":" MAX ","version":"2025","fetchedAt":2,"items":[]})");
    dir.write("shortcuts/d-max.json", R"({"workspace":"max","version":"2024","fetchedAt":3,"items":[]})");
    // Valid content for "max" under the wrong extension. It stays in place until the end, where
    // the search must still come back empty.
    dir.write("shortcuts/e-max.txt", R"({"workspace":"max","version":"txt","fetchedAt":4,"items":[]})");
    // A folder with a fitting name that sorts first of all, so the search meets it before it
    // reaches a readable file.
    fs::create_directories(dir / "shortcuts/0-folder.json");

    const auto max = find_workspace_shortcut_snapshot(dir / "shortcuts", "max");
    ASSERT_TRUE(max.has_value());
    EXPECT_EQ(max->version, "2025");  // the first match in name order
    const auto blender = find_workspace_shortcut_snapshot(dir / "shortcuts", "blender");
    ASSERT_TRUE(blender.has_value());
    EXPECT_EQ(blender->version, "4.2");

    EXPECT_FALSE(find_workspace_shortcut_snapshot(dir / "missing", "max"));
    // Handing over a file where a folder is expected gives no result, just like a missing folder,
    // even though that file holds a matching snapshot.
    EXPECT_FALSE(find_workspace_shortcut_snapshot(dir / "shortcuts/c-max.json", "max"));
    fs::remove(dir / "shortcuts/c-max.json");
    fs::remove(dir / "shortcuts/d-max.json");
    EXPECT_FALSE(find_workspace_shortcut_snapshot(dir / "shortcuts", "max"));

    ShortcutSnapshot snapshot;
    snapshot.workspace = "MAX";
    EXPECT_TRUE(shortcut_snapshot_for_workspace("max", snapshot));
    snapshot.workspace = "";
    EXPECT_TRUE(shortcut_snapshot_for_workspace("blender", snapshot));
}

}  // namespace
