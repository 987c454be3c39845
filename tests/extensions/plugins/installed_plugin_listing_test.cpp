/*
 * Exercises how installed plugins are listed from three sources: the saved record list, the
 * workspace's plugins folder and Blender's per-user add-on and extension folders. Tests lay out
 * files and records first, then call a listing function or a command by name, and compare
 * flattened text lines in exact order. Blender's search places and the cached installations
 * outlive a test, so they are set before discovery and reset by the fixture's destructor.
 */
#include "extensions/plugins/installed_plugin_listing.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/path_forms.hpp"
#include "dcc/blender_installations.hpp"
#include "dcc/blender_user_folders.hpp"
#include "extensions/plugins/register_commands.hpp"
#include "extensions/records/installed_plugin_records.hpp"
#include "library/root/register_commands.hpp"
#include "library/store/register_commands.hpp"
#include "support/command_runner.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = vantorel::library;
namespace dcc = vantorel::dcc;
namespace ext = vantorel::extensions;
namespace test = vantorel::test;
using nlohmann::json;
using vantorel::InstalledPlugin;
using vantorel::platform::Answer;

// Builds a record as the manager would save it. The fixed values (version 9, time 77, source
// manager) make data that came from a record easy to tell from data read off disk; the platform
// stays unset and shows as an empty field.
InstalledPlugin record(const std::string& id, const fs::path& folder, const std::string& blender_version = "") {
    InstalledPlugin plugin;
    plugin.plugin_id = id;
    plugin.slug = id + "-slug";
    plugin.name = id;
    plugin.version_id = id + "-v";
    plugin.version = "9";
    plugin.blender_version = blender_version;
    plugin.install_directory = folder.string();
    plugin.checksum = "c";
    plugin.installed_at = 77;
    plugin.source = "manager";
    return plugin;
}

// One line per entry: name | version | platform | blenderVersion | localOnly | source.
std::vector<std::string> listing_lines(const std::vector<InstalledPlugin>& plugins) {
    // Input order is kept, so comparing the result also checks the order of the listing.
    std::vector<std::string> out;
    for (const auto& p : plugins)
        out.push_back(p.name + "|" + p.version + "|" + p.platform + "|" + p.blender_version + "|" +
                      (p.local_only ? "local" : "-") + "|" + p.source);
    return out;
}

// Every reading of the active workspace's list first makes sure of the library layout, which
// brings an older list (directly in the workspace folder) into `records`.
TEST(InstalledPluginRecords, ReadingTheActiveListPreparesTheLayoutFirst) {
    // The layout is not marked as prepared here, unlike in the PluginListing fixture, so the read
    // itself has to prepare it.
    test::LibrarySandbox sandbox("blender");
    const fs::path workspace = sandbox.make_workspace("blender");
    const std::vector<InstalledPlugin> plugins{record("old", workspace / "old")};
    ASSERT_TRUE(ext::save_installed_plugins(workspace, plugins));
    // Saving first and then moving the file gives a valid list in the old place, with nothing left
    // at the current one.
    fs::rename(ext::installed_plugins_path(workspace), workspace / "installed.json");
    ASSERT_FALSE(fs::exists(ext::installed_plugins_path(workspace)));

    // The overload without an argument reads the active workspace. Besides returning the old entry
    // it must put the list at its current path and create the shared folder.
    const auto loaded = ext::load_installed_plugins();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].plugin_id, "old");
    EXPECT_TRUE(fs::is_regular_file(ext::installed_plugins_path(workspace)));
    EXPECT_TRUE(fs::is_directory(sandbox.library_root() / "vantorel" / "shared"));
}

// Sandbox with an active Blender workspace, a separate folder for fake Blender programs, and a
// command runner. Tests add only the files and records they need.
class PluginListing : public ::testing::Test {
protected:
    PluginListing() {
        sandbox_.mark_layout_prepared();
        workspace_ = sandbox_.make_workspace("blender");
    }
    // The search places are cleared before the refresh; in the other order the refresh would look
    // in this test's folders again.
    ~PluginListing() override {
        dcc::set_blender_search_places(std::nullopt);
        (void)dcc::cached_blender_installations(true);  // forgets this test's installations
    }

    fs::path plugins() const { return workspace_ / "plugins"; }
    static fs::path config(const std::string& relative) { return dcc::blender_user_config_dir() / relative; }
    // Returns the written path, so a caller can take parent_path() of an __init__.py as the
    // install folder of a record.
    static fs::path write(const fs::path& file, const std::string& bytes = "") {
        return test::ScratchDir::write_at(file, bytes);
    }

    // Blender 4.2 installed as an unpacked build; only its configuration folder holds add-ons.
    void install_blender_42() {
        // The script prints nothing, so version 4.2 cannot come from its output; the folder name
        // and the 4.2 folder beside the program carry it.
        const auto program = write(programs_ / "blender-4.2.0-linux-x64/blender", "#!/bin/sh\n");
        fs::permissions(program, fs::perms::owner_all);
        fs::create_directories(programs_ / "blender-4.2.0-linux-x64/4.2");
        dcc::BlenderSearchPlaces places;
        places.unpack_roots = {programs_.root()};
        dcc::set_blender_search_places(places);
        (void)dcc::cached_blender_installations(true);
    }

    // Members are destroyed in reverse order, so the sandbox outlives the runner and the program
    // folder.
    test::LibrarySandbox sandbox_;
    fs::path workspace_;
    test::ScratchDir programs_;
    test::CommandRunner runner_{[](vantorel::commands::CommandRegistry& registry) { lib::register_store_commands(registry); lib::register_root_commands(registry); vantorel::extensions::register_plugin_commands(registry); }};
};

TEST_F(PluginListing, TheLocalLibraryListsPackagesOnly) {
    // Four of the paths below are packages: a .py file, an archive with an upper-case suffix, a
    // folder with __init__.py and a folder with a manifest. Text files and names starting with a
    // dot must stay out.
    write(plugins() / "tool.py");
    write(plugins() / "材质/mat.ZIP");
    write(plugins() / "材质/.hidden.zip");
    write(plugins() / "材质/readme.txt");
    write(plugins() / "notes.txt");
    write(plugins() / ".dot.py");
    write(plugins() / "addon/__init__.py");
    // My Cat holds no package file itself, so it counts as a category, and inner is the package
    // listed under it.
    write(plugins() / "My Cat/inner/blender_manifest.toml");
    // Links must add nothing: following them would list tool.py a second time as link, and mat
    // again under linked-category.
    fs::create_symlink(plugins() / "tool.py", plugins() / "link.py");
    fs::create_directory_symlink(plugins() / "材质", plugins() / "linked-category");

    const auto listed = vantorel::extensions::list_local_plugin_library(workspace_);
    // For library files the version field carries the kind of package and the platform field its
    // category. Packages directly in the plugins folder fall under 其他, and the lines are ordered
    // by name across categories.
    EXPECT_EQ(listing_lines(listed), (std::vector<std::string>{"addon|文件夹|其他||local|other", "inner|文件夹|My Cat||local|other",
                                                       "mat|ZIP|材质||local|other", "tool|Python|其他||local|other"}));
    // These folders must exist after the listing, although the files written above only needed 材质
    // among them.
    for (const char* category : {"UV", "建模", "材质", "动画", "渲染", "节点", "工具", "资源", "其他"})
        EXPECT_TRUE(fs::is_directory(plugins() / category)) << category;
}

TEST_F(PluginListing, InstalledPluginsKeepExistingRecordsAndAddTheLibrary) {
    const auto kept = write(programs_ / "kept/__init__.py").parent_path();
    const auto tool = write(plugins() / "tool.py");
    write(plugins() / "其他/extra.py");
    // The folder of "gone" was never created, so that record must drop out. "tool" names a file
    // that the library scan also finds and must still appear once.
    ASSERT_TRUE(ext::save_installed_plugins(
        workspace_, {record("gone", programs_ / "deleted"), record("kept", kept), record("tool", tool)}));

    const auto answer = runner_.call("list_installed_plugins", json::object());
    ASSERT_TRUE(answer.ok) << answer.text;
    std::vector<std::string> names;
    for (const auto& entry : json::parse(answer.text)) names.push_back(entry["name"]);
    // Records come first in their saved order, then packages known only from the library folder.
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "tool", "extra"}));

    // Another active workspace yields an empty list as a success, not an error, although the
    // Blender workspace still has records.
    sandbox_.set_active_workspace("max");
    EXPECT_EQ(runner_.call("list_installed_plugins", json::object()), Answer::success("[]"));
    EXPECT_EQ(runner_.call("list_blender_installed_plugins", json::object()), Answer::success("[]"));
}

TEST_F(PluginListing, DiscoveryMergesBlenderAddonsWithTheRecords) {
    // Has to come before discovery, which searches only the version folders of installations it
    // knows.
    install_blender_42();
    // Extensions of 4.2.
    write(config("4.2/extensions/user_default/good/blender_manifest.toml"),
          "id = \"good_ext\"\nname = \"Good Ext\"\nversion = 3\n");
    // None of these three yields an entry: a manifest without an id, one that is not valid TOML,
    // and a good manifest in a hidden folder.
    write(config("4.2/extensions/user_default/noid/blender_manifest.toml"), "name = \"No Id\"\n");
    write(config("4.2/extensions/user_default/broken/blender_manifest.toml"), "id = [\n");
    write(config("4.2/extensions/user_default/.hidden/blender_manifest.toml"), "id = \"hidden\"\n");
    // Add-ons of 4.2.
    const auto matched = write(config("4.2/scripts/addons/matched/__init__.py"),
                               "bl_info = {\"name\": \"M\", \"version\": (1, 2, 3)}").parent_path();
    // With no name in bl_info the folder name is used, and the tuple (1, 2, 3) becomes the text
    // 1.2.3.
    write(config("4.2/scripts/addons/versioned/__init__.py"), "bl_info = {\"version\": (1, 2, 3)}");
    // The bytes ff fe are not valid UTF-8. The add-on is still listed, but with an empty version
    // instead of 1.0.
    write(config("4.2/scripts/addons/binary/__init__.py"), "bl_info = {\"version\": (1, 0)} \xff\xfe");
    // A folder without __init__.py is no add-on, even if another file in it has bl_info. Likewise
    // a single .py file counts only with bl_info, so single.py is listed and plain.py is not.
    write(config("4.2/scripts/addons/noinit/other.py"), "bl_info = {}");
    write(config("4.2/scripts/addons/single.py"), "bl_info = {\"version\": (0, 5)}");
    write(config("4.2/scripts/addons/plain.py"), "print('no info')");
    // These three are skipped by folder name, although each holds an __init__.py.
    write(config("4.2/scripts/addons/.x/__init__.py"));
    write(config("4.2/scripts/addons/a.bak-1/__init__.py"));
    write(config("4.2/scripts/addons/__pycache__/__init__.py"));
    // An add-on of 3.6, a version that is no longer installed.
    const auto old = write(config("3.6/scripts/addons/x/__init__.py")).parent_path();
    // A folder elsewhere and one of the local library.
    const auto elsewhere = write(programs_ / "elsewhere/__init__.py").parent_path();
    write(plugins() / "local_tool.py");

    // The record's name wins over "M" from bl_info and is trimmed to "Nice". Its blank version
    // counts as unset, so 1.2.3 is filled in from disk.
    auto matched_record = record("pid", matched);
    matched_record.name = " Nice ";
    matched_record.version = " ";
    // Two records for one folder must not give two entries: the first one wins and "Second"
    // appears nowhere.
    auto duplicate = record("second", matched);
    duplicate.name = "Second";
    // The folder of "gone" does not exist, so it is left out. "old" gets version 3.6 from its
    // path, while "else" lies outside Blender's folders and so becomes local-only and loses its
    // recorded 4.2.
    ASSERT_TRUE(ext::save_installed_plugins(
        workspace_, {matched_record, duplicate, record("old", old), record("gone", config("4.2/scripts/addons/gone")),
                     record("else", elsewhere, "4.2")}));

    const auto answer = runner_.call("list_blender_installed_plugins", json::object());
    ASSERT_TRUE(answer.ok) << answer.text;
    std::vector<InstalledPlugin> found;
    for (const auto& entry : json::parse(answer.text)) {
        auto plugin = vantorel::json::from_value<InstalledPlugin>(entry);
        ASSERT_TRUE(plugin) << plugin.error();
        found.push_back(*plugin);
    }
    // Discovered entries come first, sorted by name without regard to case: byte order would put
    // "Good Ext" before "binary". Records not found by discovery follow in saved order, then the
    // local library.
    EXPECT_EQ(listing_lines(found), (std::vector<std::string>{
                                "binary||blender|4.2|-|other",
                                "Good Ext|3|blender|4.2|-|other",
                                "Nice|1.2.3|blender|4.2|-|manager",
                                "single|0.5|blender|4.2|-|other",
                                "versioned|1.2.3|blender|4.2|-|other",
                                "old|9||3.6|-|manager",
                                "else|9|||local|manager",
                                "local_tool|Python|其他||local|other",
                            }));
    // The merged entry keeps the identity and time of the record and takes its extension id from
    // the add-on folder's name.
    const auto& nice = found[2];
    EXPECT_EQ(nice.plugin_id, "pid");
    EXPECT_EQ(nice.slug, "pid-slug");
    EXPECT_EQ(nice.version_id, "pid-v");
    EXPECT_EQ(nice.installed_at, 77U);
    EXPECT_EQ(nice.extension_id, "matched");
    // An extension is identified by the id in its manifest, not by its folder, which is named
    // good.
    EXPECT_EQ(found[1].extension_id, "good_ext");
    // For a single-file add-on the install directory is the file itself.
    EXPECT_EQ(found[3].install_directory, config("4.2/scripts/addons/single.py").string());
}

TEST_F(PluginListing, DiscoveryReadsTheVersionFoldersOfADistributionBlender) {
    // A distribution's Blender: no version folder beside it, its version from its own answer; its
    // add-ons and extensions live in the per-user folder of that version.
    const auto program = write(programs_ / "usr/bin/blender", "#!/bin/sh\necho 'Blender 3.4.1'\n");
    fs::permissions(program, fs::perms::owner_all);
    dcc::BlenderSearchPlaces places;
    // Names the program directly instead of a root to search for unpacked builds.
    places.programs = {program};
    dcc::set_blender_search_places(places);
    (void)dcc::cached_blender_installations(true);
    write(config("3.4/scripts/addons/dist_addon/__init__.py"), "bl_info = {\"version\": (2, 1)}");
    write(config("3.4/extensions/user_default/tidy/blender_manifest.toml"), "id = \"tidy\"\nname = \"Tidy\"\nversion = \"1.0\"\n");
    // A version folder whose Blender is gone: not searched.
    write(config("2.93/scripts/addons/stale/__init__.py"), "bl_info = {\"version\": (9, 9)}");

    const auto answer = runner_.call("list_blender_installed_plugins", json::object());
    ASSERT_TRUE(answer.ok) << answer.text;
    std::vector<InstalledPlugin> found;
    for (const auto& entry : json::parse(answer.text)) found.push_back(*vantorel::json::from_value<InstalledPlugin>(entry));
    // Again ordered without regard to case, so dist_addon precedes Tidy. The add-on under 2.93
    // must be absent.
    EXPECT_EQ(listing_lines(found),
              (std::vector<std::string>{"dist_addon|2.1|blender|3.4|-|other", "Tidy|1.0|blender|3.4|-|other"}));
}

}  // namespace
