#include "dcc/blender_legacy_folders.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/folder_layout.hpp"
#include "dcc/blender_installations.hpp"
#include "dcc/blender_user_folders.hpp"
#include "dcc/shortcut_snapshots.hpp"
#include "support/config_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::dcc;
using vantorel::test::ConfigSandbox;
using vantorel::test::ScratchDir;
namespace fs = std::filesystem;

// Data kept under "bin" by earlier detections of a distribution's /usr/bin/blender: its per-user
// folder and its shortcut snapshot in a library root.
class LegacyBinVersion : public ::testing::Test {
protected:
    fs::path config(const std::string& relative) const { return blender_user_config_dir() / relative; }
    void put(const std::string& relative, const std::string& bytes) const { ScratchDir::write_at(config(relative), bytes); }
    std::string text(const std::string& relative) const { return ScratchDir::read(config(relative)); }
    fs::path shortcuts() const { return shortcut_store_dir(root_.root(), "blender"); }
    void snapshot(const std::string& version, std::uint64_t fetched_at) const {
        ShortcutSnapshot kept{"blender", version, fetched_at, {{"视图", "3D", "a", "b", "G", "transform.translate", "Blender", "builtin"}}};
        ASSERT_TRUE(save_shortcut_snapshot(root_.root(), kept).has_value());
    }
    std::vector<BlenderInstallation> debian() const {
        return {{"4.2", "/opt/blender-4.2.3-linux-x64/blender", ""}, {"3.4", "/usr/bin/blender", ""}};
    }

    ConfigSandbox sandbox_;
    ScratchDir root_;
};

TEST_F(LegacyBinVersion, TheFolderMovesWholeWhenTheVersionHasNone) {
    put("bin/scripts/addons/vantorel_bridge/__init__.py", "bridge");
    put("bin/scripts/presets/keyconfig/mine.py", "preset");
    migrate_legacy_bin_version(debian(), root_.root());
    EXPECT_FALSE(fs::exists(config("bin")));
    EXPECT_EQ(text("3.4/scripts/addons/vantorel_bridge/__init__.py"), "bridge");
    EXPECT_EQ(text("3.4/scripts/presets/keyconfig/mine.py"), "preset");
}

TEST_F(LegacyBinVersion, FoldersMergeAndTheRealVersionsEntriesWin) {
    put("bin/scripts/addons/old_addon/__init__.py", "old");
    put("bin/scripts/addons/shared/__init__.py", "from bin");
    put("bin/extensions/user_default/ext/blender_manifest.toml", "ext");
    put("3.4/scripts/addons/shared/__init__.py", "real");
    put("3.4/userpref.blend", "prefs");
    migrate_legacy_bin_version(debian(), root_.root());
    EXPECT_EQ(text("3.4/scripts/addons/old_addon/__init__.py"), "old");
    EXPECT_EQ(text("3.4/scripts/addons/shared/__init__.py"), "real");
    EXPECT_EQ(text("3.4/extensions/user_default/ext/blender_manifest.toml"), "ext");
    EXPECT_EQ(text("3.4/userpref.blend"), "prefs");
    // What could not move stays where it was; the rest of the old folder is gone.
    EXPECT_EQ(text("bin/scripts/addons/shared/__init__.py"), "from bin");
    EXPECT_FALSE(fs::exists(config("bin/scripts/addons/old_addon")));
    EXPECT_FALSE(fs::exists(config("bin/extensions")));
}

TEST_F(LegacyBinVersion, AMoveThatCannotHappenKeepsTheOldData) {
    put("bin/scripts/addons/a/__init__.py", "a");
    put("3.4", "a file where the version folder belongs");
    migrate_legacy_bin_version(debian(), root_.root());
    EXPECT_EQ(text("bin/scripts/addons/a/__init__.py"), "a");
    EXPECT_EQ(text("3.4"), "a file where the version folder belongs");
}

TEST_F(LegacyBinVersion, TheShortcutSnapshotTakesTheRealVersion) {
    snapshot("bin", 100);
    migrate_legacy_bin_version(debian(), root_.root());
    EXPECT_FALSE(fs::exists(shortcuts() / "bin.json"));
    const auto listed = list_workspace_shortcuts(root_.root(), "blender");
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().version, "3.4");
    EXPECT_EQ(listed->front().fetched_at, 100u);
    EXPECT_EQ(listed->front().items.size(), 1u);
    EXPECT_TRUE(fs::exists(shortcuts() / "3.4.json"));

    // A snapshot of the real version already kept: the old one is left alone.
    snapshot("bin", 50);
    migrate_legacy_bin_version(debian(), root_.root());
    EXPECT_TRUE(fs::exists(shortcuts() / "bin.json"));
    EXPECT_EQ(list_workspace_shortcuts(root_.root(), "blender")->front().fetched_at, 100u);
}

TEST_F(LegacyBinVersion, NothingMovesWithoutABlenderInABinFolder) {
    put("bin/scripts/addons/a/__init__.py", "a");
    snapshot("bin", 1);
    migrate_legacy_bin_version({{"4.2", "/opt/blender-4.2.3-linux-x64/blender", ""}, {"4.3", "", ""}}, root_.root());
    EXPECT_TRUE(fs::exists(config("bin/scripts/addons/a/__init__.py")));
    EXPECT_TRUE(fs::exists(shortcuts() / "bin.json"));
    migrate_legacy_bin_version({}, root_.root());
    EXPECT_TRUE(fs::exists(config("bin")));
}

TEST_F(LegacyBinVersion, ADetectionMovesTheData) {
    // A distribution's Blender as the detection finds it, in a scratch tree.
    ScratchDir tree;
    const auto program = tree.write("usr/bin/blender", "#!/bin/sh\necho 'Blender 3.4.1'\n");
    fs::permissions(program, fs::perms::owner_all);
    BlenderSearchPlaces places;
    places.programs = {program};
    set_blender_search_places(places);
    put("bin/scripts/addons/a/__init__.py", "a");
    ShortcutSnapshot kept{"blender", "bin", 7, {}};
    ASSERT_TRUE(save_shortcut_snapshot(base::manager_root_directory(), kept).has_value());

    const auto found = cached_blender_installations(true);
    set_blender_search_places(std::nullopt);
    (void)cached_blender_installations(true);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].version, "3.4");
    EXPECT_EQ(text("3.4/scripts/addons/a/__init__.py"), "a");
    EXPECT_FALSE(fs::exists(config("bin")));
    EXPECT_EQ(list_workspace_shortcuts(base::manager_root_directory(), "blender")->front().version, "3.4");
}

}  // namespace
