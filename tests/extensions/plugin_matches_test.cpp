/*
 * Checks the two predicates that tie an installed plugin record to a folder on disk and to a pair
 * of plugin id and version id.
 */
#include "extensions/plugin_matches.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::extensions;
using vantorel::test::ScratchDir;
namespace fs = std::filesystem;

TEST(FolderRules, PluginRecords) {
    ScratchDir dir;
    fs::create_directories(dir / "addons/tool");
    InstalledPlugin plugin;
    plugin.plugin_id = "p1";
    plugin.version_id = "v2";
    // The recorded path holds a redundant "./", so the first check below passes only if paths are
    // compared by their normal form, not as raw text.
    plugin.install_directory = (dir / "addons/./tool").string();
    EXPECT_FALSE(is_other_plugin_directory((dir / "addons/tool").string(), plugin));
    EXPECT_TRUE(is_other_plugin_directory((dir / "addons/other").string(), plugin));
    EXPECT_TRUE(matches_plugin_version("p1", "v2", plugin));
    EXPECT_FALSE(matches_plugin_version("p1", "v3", plugin));
    EXPECT_FALSE(matches_plugin_version("p2", "v2", plugin));
}

}  // namespace
