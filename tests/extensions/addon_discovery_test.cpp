#include "extensions/addon_discovery.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace vantorel::extensions {
namespace {

TEST(AddonDiscovery, SkippedEntryNames) {
    for (const char* name : {"", "  ", ".x", " .hidden", "a.bak-1", "__pycache__", " __pycache__ "})
        EXPECT_TRUE(is_skipped_addon_entry_name(name)) << name;
    for (const char* name : {"addon", "a.bak", "x.py", "__pycache__x", "bak-1"})
        EXPECT_FALSE(is_skipped_addon_entry_name(name)) << name;
}

TEST(AddonDiscovery, UserAddonLocations) {
    EXPECT_TRUE(is_blender_user_addon_location("/home/u/.config/blender/4.2/scripts/addons/x"));
    EXPECT_TRUE(is_blender_user_addon_location("C:/B/4.2/extensions/user_default/x"));
    EXPECT_FALSE(is_blender_user_addon_location("/home/u/.config/blender/4.2/scripts/addons"));
    EXPECT_FALSE(is_blender_user_addon_location("/b/4.2/Scripts/Addons/x"));
    EXPECT_FALSE(is_blender_user_addon_location("C:\\B\\4.2\\scripts\\addons\\x"));
}

TEST(AddonDiscovery, VersionFromBlInfo) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(bl_info = {"name": "A", "version": (1, 2, 3)})", "1.2.3"},
        {R"(bl_info = {"version":(1,2)})", "1.2"},
        {"bl_info = {\"version\" :\n\t( 4 , 0 , 10 )}", "4.0.10"},
        {R"(bl_info = dict("version" = (2, 0)))", "2.0"},
        {R"(bl_info = {"version": (1, "beta", 3)})", "1.3"},
        {R"(bl_info = {"version": ("a", "b")})", ""},
        {R"("version": "1.0", "blender_version": (2, 80), "version": (3, 1))", "3.1"},
        {R"(bl_info = {"version": [1, 2]})", ""},
        {R"(bl_info = {"name": "no version"})", ""},
        {R"(x = {"version": (7)", "7"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(addon_version_from_bl_info(text), expected) << text;
}

TEST(AddonDiscovery, TomlFieldsAsText) {
    const auto document = toml::parse(R"(
id = "  my_ext  "
version = 12
negative = -3
float = 1.5
flag = true
)");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"id", "my_ext"}, {"version", "12"}, {"negative", "-3"}, {"float", ""}, {"flag", ""}, {"missing", ""},
    };
    for (const auto& [key, expected] : cases) EXPECT_EQ(toml_field_as_text(document, key), expected) << key;
    const toml::value<std::int64_t> not_a_table(5);
    EXPECT_EQ(toml_field_as_text(not_a_table, "id"), "");
}

TEST(AddonDiscovery, FoundAddonRecord) {
    const auto plugin = installed_plugin_from_found_addon("4.2", "  ", "my_addon", " 1.0 ", "/b/4.2/scripts/addons/my_addon");
    EXPECT_EQ(plugin.name, "my_addon");
    EXPECT_EQ(plugin.version, "1.0");
    EXPECT_EQ(plugin.platform, "blender");
    EXPECT_EQ(plugin.blender_version, "4.2");
    EXPECT_EQ(plugin.extension_id, "my_addon");
    EXPECT_EQ(plugin.install_directory, "/b/4.2/scripts/addons/my_addon");
    EXPECT_EQ(plugin.plugin_id, "");
    EXPECT_EQ(plugin.installed_at, 0U);
    EXPECT_FALSE(plugin.local_only);
    EXPECT_EQ(plugin.source, "other");
    EXPECT_EQ(installed_plugin_from_found_addon("4.2", " Nice ", "id", "", "/x").name, "Nice");
}

TEST(AddonDiscovery, BlenderVersionFromInstallPath) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/home/u/.config/blender/3.6/scripts/addons/x", "3.6"},
        {"C:\\Users\\u\\AppData\\Roaming\\Blender Foundation\\Blender\\4.2.1\\scripts\\addons\\x", "4.2"},
        {"/BLENDER/4/scripts/addons/x", "4"},
        {"/blender/tools/4.2/scripts/addons/x", std::nullopt},
        {"/blender/v4.2/scripts/addons/x", std::nullopt},
        {"/blender/4.2a/x", std::nullopt},
        {"/my-blender/4.2/x", std::nullopt},
        {"/blender/x/blender/4.1/x", "4.1"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(blender_version_from_install_path(path), expected) << path;
}

TEST(AddonDiscovery, OnlyUserAddonsBelowTheConfigRootMayBeDeleted) {
    test::ScratchDir dir;
    const auto root = dir / "blender";
    dir.write("blender/4.2/scripts/addons/a/__init__.py", "");
    dir.write("blender/4.2/extensions/user_default/e/blender_manifest.toml", "");
    dir.write("elsewhere/scripts/addons/x/__init__.py", "");
    std::filesystem::create_directory_symlink(dir / "elsewhere/scripts/addons/x", root / "4.2/scripts/addons/link");
    const std::vector<std::pair<std::filesystem::path, bool>> cases = {
        {root / "4.2/scripts/addons/a", true},
        {root / "4.2/extensions/user_default/e", true},
        {root / "4.2/scripts/addons/gone", true},
        {root / "4.2/scripts/addons", false},
        {root / "4.2/scripts/addons/../../../../elsewhere/scripts/addons/x", false},
        {root / "4.2/scripts/addons/gone/../../../../x/scripts/addons/y", false},
        {root / "4.2/scripts/addons/link", false},
        {dir / "elsewhere/scripts/addons/x", false},
        {root / "4.2/config", false},
        {root, false},
    };
    for (const auto& [target, expected] : cases)
        EXPECT_EQ(lies_in_blender_addon_location(root, target), expected) << target;
}

}  // namespace
}  // namespace vantorel::extensions
