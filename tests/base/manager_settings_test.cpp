/*
 * Checks how manager settings come from a settings.json in the config folder, from installer
 * options in a machine registry store, or from built-in defaults. The sandbox holds both inputs,
 * so a test writes them before it calls the loader. Choices from a usable file are normalised on
 * loading, while installer choices come back raw and are normalised by the code that reads them.
 * The later tests call the workspace and renderer rules directly, and the last one goes through a
 * settings file again.
 */
#include "base/manager_settings.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/folder_layout.hpp"
#include "support/config_sandbox.hpp"

namespace {

namespace fs = std::filesystem;
namespace base = vantorel::base;
using vantorel::ManagerSettings;
using vantorel::test::ConfigSandbox;
using Strings = std::vector<std::string>;
using RendererMap = std::map<std::string, Strings>;

class LoadManagerSettings : public ::testing::Test {
protected:
    // The table tests call this repeatedly on one sandbox, so every load has to read the file anew
    // rather than reuse an earlier result.
    void settings_file(const std::string& text) { ConfigSandbox::write(sandbox_.config_dir() / "settings.json", text); }
    // The store is a JSON object keyed by registry path. The path has single backslashes here and
    // dump() escapes them, which gives the doubled ones seen in the raw strings further down.
    void installer_options(const nlohmann::json& values) {
        ConfigSandbox::write(sandbox_.machine_registry(),
                             nlohmann::json{{"Software\\Vantorel\\Vantorel Manager\\InstallerOptions", values}}.dump());
    }
    std::string config() const { return sandbox_.config_dir().string(); }

    // GoogleTest builds the fixture anew for each test, so each gets its own sandbox object.
    ConfigSandbox sandbox_;
};

TEST_F(LoadManagerSettings, NoFileAndNoInstallerOptionsGiveTheDefaults) {
    const ManagerSettings s = base::load_manager_settings();
    EXPECT_EQ(s.root_directory, config());
    EXPECT_EQ(s.active_workspace, "blender");
    EXPECT_EQ(s.enabled_workspaces, (Strings{"blender", "max"}));
    EXPECT_EQ(s.enabled_renderers_by_workspace, (RendererMap{{"blender", {"blender"}}, {"max", {"vray", "corona"}}}));
    EXPECT_EQ(s.preview_cache_profile, "standard");
    EXPECT_FALSE(std::filesystem::exists(sandbox_.root() / "config")) << "loading never writes";
}

// A non-blank version string marks the installer's selection as recorded. From then on a workspace
// is on only if its flag says so: blender and max have no flag here, so they are off instead of
// falling back to the defaults.
TEST_F(LoadManagerSettings, InstallerChoicesAreAnsweredWithoutNormalisation) {
    installer_options({{"WorkspaceSelectionVersion", "2"}, {"WorkspaceComfyUI", "1"}});
    const ManagerSettings s = base::load_manager_settings();
    EXPECT_EQ(s.enabled_workspaces, Strings{"comfyui"});
    EXPECT_EQ(s.active_workspace, "comfyui");
    // A recorded selection without any renderer set gives empty lists, not the defaults.
    EXPECT_EQ(s.enabled_renderers_by_workspace, (RendererMap{{"blender", {}}, {"max", {}}}));
    // Consumers normalise the active workspace.
    EXPECT_EQ(base::normalize_workspace_name(s.active_workspace), "blender");
    // These two normalise the stored "comfyui", which the name rule doesn't know, to "blender".
    // The folder is then the root, here the config folder, plus "vantorel" and that name.
    EXPECT_EQ(vantorel::base::active_workspace(), "blender");
    EXPECT_EQ(vantorel::base::active_workspace_dir(), sandbox_.config_dir() / "vantorel" / "blender");
}

// A flag is compared as text after trimming, not as a number or a truth value: " 1 " and "\t1\n"
// count, while "01", "true", the number 1 and null don't. Renderer flags are read independently of
// the workspace flags, so blender keeps "vray" although its workspace is off.
TEST_F(LoadManagerSettings, InstallerValuesCountOnlyAsTrimmedStringOne) {
    installer_options({{"WorkspaceSelectionVersion", " 3 "},
                       {"WorkspaceBlender", 1},
                       {"WorkspaceMax", " 1 "},
                       {"WorkspaceComfyUI", "true"},
                       {"RendererMaxD5", "1"},
                       {"RendererMaxVray", "01"},
                       {"RendererBlenderVray", "\t1\n"},
                       {"RendererBlenderBlender", nullptr}});
    const ManagerSettings s = base::load_manager_settings();
    EXPECT_EQ(s.enabled_workspaces, Strings{"max"});
    EXPECT_EQ(s.active_workspace, "max");
    EXPECT_EQ(s.enabled_renderers_by_workspace, (RendererMap{{"blender", {"vray"}}, {"max", {"d5"}}}));
}

// The first two stores do switch max on, but a blank or non-string version means no selection was
// recorded, so that flag is ignored and both workspaces stay enabled. Text that isn't JSON, or
// whose top level isn't an object, ends the same way without an error.
TEST_F(LoadManagerSettings, BlankSelectionVersionOrBrokenStoreMeansDefaults) {
    const std::vector<std::string> stores{
        R"({"Software\\Vantorel\\Vantorel Manager\\InstallerOptions":
              {"WorkspaceSelectionVersion":"  ","WorkspaceMax":"1"}})",
        R"({"Software\\Vantorel\\Vantorel Manager\\InstallerOptions":
              {"WorkspaceSelectionVersion":2,"WorkspaceMax":"1"}})",
        "not json",
        R"(["x"])",
    };
    for (const auto& text : stores) {
        ConfigSandbox::write(sandbox_.machine_registry(), text);
        const ManagerSettings s = base::load_manager_settings();
        EXPECT_EQ(s.enabled_workspaces, (Strings{"blender", "max"})) << text;
        EXPECT_EQ(s.enabled_renderers_by_workspace, (RendererMap{{"blender", {"blender"}}, {"max", {"vray", "corona"}}}))
            << text;
    }
}

// The other two fields are valid, yet neither survives: without a usable root the file counts as
// absent.
TEST_F(LoadManagerSettings, AFileWithABlankRootIsIgnoredWhole) {
    settings_file(R"({"rootDirectory":"   ","activeWorkspace":"max","previewCacheProfile":"highPerformance"})");
    const ManagerSettings s = base::load_manager_settings();
    EXPECT_EQ(s.root_directory, config());
    EXPECT_EQ(s.active_workspace, "blender");
    EXPECT_EQ(s.preview_cache_profile, "standard");
}

// The texts fail in turn on a missing root, a repeated key (even with equal values), a byte order
// mark, invalid UTF-8, text after the object and a field of the wrong type. All but the first name
// "/a", so a lenient parse would show up as that root.
TEST_F(LoadManagerSettings, UndecodableFilesFallBack) {
    for (const std::string& text : {std::string("{}"), std::string(R"({"rootDirectory":"/a","rootDirectory":"/a"})"),
                                   std::string("\xEF\xBB\xBF{\"rootDirectory\":\"/a\"}"),
                                   std::string("{\"rootDirectory\":\"/a\xff\"}"),
                                   std::string(R"({"rootDirectory":"/a"} x)"),
                                   std::string(R"({"rootDirectory":"/a","enabledWorkspaces":"max"})")}) {
        settings_file(text);
        EXPECT_EQ(base::load_manager_settings().root_directory, config()) << text;
    }
}

TEST_F(LoadManagerSettings, StoredChoicesAreNormalised) {
    struct Case {
        std::string text;
        std::string active;
        Strings workspaces;
        RendererMap renderers;
        std::string profile;
    };
    // A workspace missing from the file's renderer map gets its entry from here, whereas an
    // explicit empty list stays empty.
    const RendererMap defaults{{"blender", {"blender"}}, {"max", {"vray", "corona"}}};
    // Unknown workspaces are dropped from the enabled list, so [" MAX ","comfyui"] becomes
    // {"max"}. An active workspace outside a non-empty list gives way to an enabled one; with an
    // empty list it stays, and null counts as not given. Renderer lists are filtered and put in
    // table order, so "D5","octane"," Corona " gives corona, d5, but a comfyui entry passes
    // through untouched. The profile is trimmed yet case-sensitive, hence "HighPerformance" falls
    // back to "standard".
    const std::vector<Case> cases{
        {R"({"rootDirectory":"/lib"})", "blender", {"blender", "max"}, defaults, "standard"},
        {R"({"rootDirectory":"/lib","enabledWorkspaces":[" MAX ","comfyui"]})", "max", {"max"}, defaults, "standard"},
        {R"({"rootDirectory":"/lib","activeWorkspace":" Max ","enabledWorkspaces":[]})", "max", {}, defaults,
         "standard"},
        {R"({"rootDirectory":"/lib","enabledWorkspaces":null,"activeWorkspace":"comfyui"})", "blender",
         {"blender", "max"}, defaults, "standard"},
        {R"({"rootDirectory":"/lib","enabledRenderersByWorkspace":{"max":["D5","octane"," Corona "]}})", "blender",
         {"blender", "max"}, {{"blender", {"blender"}}, {"max", {"corona", "d5"}}}, "standard"},
        {R"({"rootDirectory":"/lib","enabledRenderersByWorkspace":{"blender":[],"comfyui":["x"]}})", "blender",
         {"blender", "max"}, {{"blender", {}}, {"comfyui", {"x"}}, {"max", {"vray", "corona"}}}, "standard"},
        {R"({"rootDirectory":"/lib","enabledRenderersByWorkspace":{"max":["D5","octane"],"comfyui":["x"]}})",
         "blender", {"blender", "max"}, {{"blender", {"blender"}}, {"comfyui", {"x"}}, {"max", {"d5"}}}, "standard"},
        {R"({"rootDirectory":"/lib","activeWorkspace":"blender","enabledWorkspaces":[" MAX ","comfyui"]})", "max",
         {"max"}, defaults, "standard"},
        {R"({"rootDirectory":"/lib","previewCacheProfile":" highPerformance "})", "blender", {"blender", "max"},
         defaults, "highPerformance"},
        {R"({"rootDirectory":"/lib","previewCacheProfile":"HighPerformance"})", "blender", {"blender", "max"},
         defaults, "standard"},
    };
    for (const auto& c : cases) {
        settings_file(c.text);
        const ManagerSettings s = base::load_manager_settings();
        EXPECT_EQ(s.root_directory, "/lib") << c.text;
        EXPECT_EQ(s.active_workspace, c.active) << c.text;
        EXPECT_EQ(s.enabled_workspaces, c.workspaces) << c.text;
        EXPECT_EQ(s.enabled_renderers_by_workspace, c.renderers) << c.text;
        EXPECT_EQ(s.preview_cache_profile, c.profile) << c.text;
    }
}

// Trimming serves only to detect a blank root; the spaces and quotes remain in the value.
TEST_F(LoadManagerSettings, ARootIsKeptVerbatim) {
    settings_file(R"({"rootDirectory":"  \"/lib\" "})");
    EXPECT_EQ(base::load_manager_settings().root_directory, "  \"/lib\" ");
}

// Outer white space, including the ideographic space U+3000, and case are ignored, but inner
// spaces are not. Any other name becomes "blender".
TEST(WorkspaceRules, NormaliseNames) {
    for (const char* max : {"max", "MAX", " Max ", "\u3000mAx\t"}) EXPECT_EQ(base::normalize_workspace_name(max), "max");
    for (const char* other : {"", "blender", "comfyui", "maxx", "m ax"})
        EXPECT_EQ(base::normalize_workspace_name(other), "blender") << other;
    // The result follows table order rather than input order, and duplicates merge.
    EXPECT_EQ(base::normalize_enabled_workspaces({"max", "Blender", " MAX ", "x"}), (Strings{"blender", "max"}));
    EXPECT_EQ(base::normalize_enabled_workspaces({}), Strings{});
    EXPECT_EQ(base::default_active_workspace(), "blender");
    EXPECT_EQ(base::default_preview_cache_profile(), "standard");
}

// The defaults need the exact lower-case name, so "Max" finds none. Normalising a renderer list
// ignores case, removes duplicates and drops names the workspace doesn't offer, such as "blender"
// under max.
TEST(RendererRules, FollowTheWorkspaceTable) {
    EXPECT_EQ(base::default_enabled_renderers("blender"), Strings{"blender"});
    EXPECT_EQ(base::default_enabled_renderers("max"), (Strings{"vray", "corona"}));
    EXPECT_EQ(base::default_enabled_renderers("comfyui"), Strings{});
    EXPECT_EQ(base::default_enabled_renderers("Max"), Strings{});
    EXPECT_EQ(base::normalize_enabled_renderers("max", {"D5", "fstorm", "VRAY", "vray", "blender"}),
              (Strings{"vray", "fstorm", "d5"}));
    EXPECT_EQ(base::normalize_enabled_renderers("comfyui", {"vray"}), Strings{});

    // Filled by hand to bypass the loader's normalisation. The key "Max" isn't found under "max",
    // so that lookup answers the defaults, while blender's list is still cleaned when read: "VRay"
    // becomes "vray" and "cycles" goes.
    ManagerSettings s;
    s.enabled_renderers_by_workspace = {{"Max", {"d5"}}, {"blender", {"VRay", "cycles"}}};
    EXPECT_EQ(base::enabled_renderers_for(s, "max"), (Strings{"vray", "corona"})) << "the name is not normalised";
    EXPECT_EQ(base::enabled_renderers_for(s, "blender"), Strings{"vray"});
    EXPECT_EQ(base::enabled_renderers_for(s, "comfyui"), Strings{});

    EXPECT_EQ(base::enabled_workspaces_of(ManagerSettings{}), (Strings{"blender", "max"}));
}

// A trailing slash must not hide the folder name, since std::filesystem reports an empty filename
// for such a path. "/" has no name at all and gives an empty list.
TEST(RendererRules, WorkspaceFolderUsesItsLastComponent) {
    ConfigSandbox sandbox;
    ConfigSandbox::write(sandbox.config_dir() / "settings.json",
                         R"({"rootDirectory":"/lib","enabledRenderersByWorkspace":{"max":["d5"]}})");
    EXPECT_EQ(base::enabled_renderers_of_workspace_folder("/lib/vantorel/max"), Strings{"d5"});
    EXPECT_EQ(base::enabled_renderers_of_workspace_folder("/lib/vantorel/max/"), Strings{"d5"});
    EXPECT_EQ(base::enabled_renderers_of_workspace_folder("/lib/vantorel/blender"), Strings{"blender"});
    EXPECT_EQ(base::enabled_renderers_of_workspace_folder("/"), Strings{});
}

}  // namespace
