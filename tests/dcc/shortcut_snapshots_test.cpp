/*
 * Checks how one snapshot is picked for a workspace from a folder of JSON files. The files are
 * tried in name order and the first that parses and matches wins, whatever its time. A last step
 * tests the matching rule alone.
 */
#include "dcc/shortcut_snapshots.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::dcc;
using vantorel::test::ScratchDir;
namespace fs = std::filesystem;

TEST(FolderRules, WorkspaceShortcutSnapshot) {
    ScratchDir dir;
    dir.write("shortcuts/a-broken.json", "{\"workspace\":");
    dir.write("shortcuts/b-blender.JSON", R"({"workspace":"blender","version":"4.2","fetchedAt":1,"items":[]})");
    dir.write("shortcuts/c-max.json", R"({"workspace":" MAX ","version":"2025","fetchedAt":2,"items":[]})");
    dir.write("shortcuts/d-max.json", R"({"workspace":"max","version":"2024","fetchedAt":3,"items":[]})");
    dir.write("shortcuts/e-max.txt", R"({"workspace":"max","version":"txt","fetchedAt":4,"items":[]})");
    // Sorts before the files and has the right ending, yet a folder must be passed over.
    fs::create_directories(dir / "shortcuts/0-folder.json");

    const auto max = find_workspace_shortcut_snapshot(dir / "shortcuts", "max");
    ASSERT_TRUE(max.has_value());
    EXPECT_EQ(max->version, "2025");  // the first match in name order
    const auto blender = find_workspace_shortcut_snapshot(dir / "shortcuts", "blender");
    ASSERT_TRUE(blender.has_value());
    EXPECT_EQ(blender->version, "4.2");

    // A missing folder, or a file given as the folder, yields nothing instead of throwing.
    EXPECT_FALSE(find_workspace_shortcut_snapshot(dir / "missing", "max"));
    EXPECT_FALSE(find_workspace_shortcut_snapshot(dir / "shortcuts/c-max.json", "max"));
    fs::remove(dir / "shortcuts/c-max.json");
    fs::remove(dir / "shortcuts/d-max.json");
    EXPECT_FALSE(find_workspace_shortcut_snapshot(dir / "shortcuts", "max"));

    ShortcutSnapshot snapshot;
    snapshot.workspace = "MAX";
    EXPECT_TRUE(shortcut_snapshot_for_workspace("max", snapshot));
    // A snapshot that names no workspace fits whichever one is asked for.
    snapshot.workspace = "";
    EXPECT_TRUE(shortcut_snapshot_for_workspace("blender", snapshot));
}

}  // namespace
