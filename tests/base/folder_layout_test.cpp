#include "base/folder_layout.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/config_sandbox.hpp"

namespace {

using vantorel::test::ConfigSandbox;
namespace fs = std::filesystem;
namespace base = vantorel::base;

std::string password_home() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry ? entry->pw_dir : "/";
}

void write_settings(ConfigSandbox& sandbox, const nlohmann::json& settings) {
    ConfigSandbox::write(sandbox.config_dir() / "settings.json", settings.dump());
}

TEST(ConfigurationFolder, FollowsTheXdgRulesAndIsNeverRelative) {
    ConfigSandbox sandbox;
    const std::string home = (sandbox.root() / "home").string();
    struct Case {
        const char* what;
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"absolute XDG_CONFIG_HOME", "/x", home, "/x/Vantorel/plugin-manager"},
        {"unset XDG_CONFIG_HOME", std::nullopt, home, home + "/.config/Vantorel/plugin-manager"},
        {"empty XDG_CONFIG_HOME", "", home, home + "/.config/Vantorel/plugin-manager"},
        {"relative XDG_CONFIG_HOME", "rel/config", home, home + "/.config/Vantorel/plugin-manager"},
        {"XDG_CONFIG_HOME not UTF-8", "/x\xff", home, home + "/.config/Vantorel/plugin-manager"},
        {"HOME unset too", std::nullopt, std::nullopt, password_home() + "/.config/Vantorel/plugin-manager"},
        {"relative HOME", "", "relative-home", password_home() + "/.config/Vantorel/plugin-manager"},
    };
    for (const auto& c : cases) {
        if (c.xdg) sandbox.env().set("XDG_CONFIG_HOME", *c.xdg);
        else sandbox.env().unset("XDG_CONFIG_HOME");
        if (c.home) sandbox.env().set("HOME", *c.home);
        else sandbox.env().unset("HOME");
        const fs::path dir = base::manager_config_dir();
        EXPECT_EQ(fs::path(c.expected).lexically_normal(), dir.lexically_normal()) << c.what;
        EXPECT_TRUE(dir.is_absolute()) << c.what;
        EXPECT_EQ(base::manager_settings_path(), dir / "settings.json") << c.what;
    }
}

TEST(LibraryRoot, IsCleanedFromTheSettingsFile) {
    ConfigSandbox sandbox;
    struct Case {
        std::string stored;
        fs::path expected;
    };
    const fs::path config = sandbox.config_dir();
    const std::vector<Case> cases{
        {"  \"/a/lib\"  ", "/a/lib"},
        {"\" /a\"", " /a"},                           // white space inside the quotes stays
        {"\"\"/a\"\"", "/a"},                         // every leading and trailing quote goes
        {"\t\u3000/a/lib\u00a0\n", "/a/lib"},         // Unicode white space
        {"\"  /a/lib  \" ", "  /a/lib  "},
        {"/plain/root", "/plain/root"},
        {"", config},                                  // blank roots: the loader's default
        {"   ", config},
        {"\"\"", config},                              // quotes alone: the default root
        {" \"\"\"\" ", config},
    };
    for (const auto& c : cases) {
        write_settings(sandbox, {{"rootDirectory", c.stored}});
        EXPECT_EQ(base::manager_root_directory(), c.expected) << "stored root: [" << c.stored << "]";
    }
    fs::remove(sandbox.config_dir() / "settings.json");
    EXPECT_EQ(base::manager_root_directory(), config) << "missing settings file";
}

TEST(LibraryRoot, CleaningTrimsOnceThenStripsQuotes) {
    EXPECT_EQ(base::clean_root_text("  \"  /a  \"  "), "  /a  ");
    EXPECT_EQ(base::clean_root_text("\" /a\" x"), " /a\" x");
    EXPECT_EQ(base::clean_root_text("\"\"\""), "");
    EXPECT_EQ(base::clean_root_text(""), "");
}

TEST(Workspaces, NamesPickTheMaxOrTheBlenderFolder) {
    const fs::path root = "/lib";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"max", "/lib/vantorel/max"},        {"MAX", "/lib/vantorel/max"},
        {" Max ", "/lib/vantorel/max"},      {"blender", "/lib/vantorel/blender"},
        {"comfyui", "/lib/vantorel/blender"}, {"", "/lib/vantorel/blender"},
        {"maxx", "/lib/vantorel/blender"},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(base::workspace_dir(root, name).string(), expected) << "[" << name << "]";
        EXPECT_EQ(base::workspace_temp_dir_for(root, name).string(), expected + "/temp") << "[" << name << "]";
    }
}

TEST(Workspaces, RootFoldersJoinWithOneSeparator) {
    EXPECT_EQ(base::shared_library_dir_under("/").string(), "/vantorel/shared");
    EXPECT_EQ(base::updates_dir_under("/").string(), "/vantorel/updates");
    EXPECT_EQ(base::shared_library_dir_under("/lib/").string(), "/lib/vantorel/shared");
    EXPECT_EQ(base::updates_dir_under("/lib").string(), "/lib/vantorel/updates");
}

TEST(ProfileFiles, LieInTheProfilesFolderOfALibraryFolder) {
    const fs::path dir = "/lib/vantorel/shared";
    EXPECT_EQ(base::legacy_resource_files_path(dir).string(), "/lib/vantorel/shared/profiles/resource-files.json");
    EXPECT_EQ(base::resource_categories_path(dir).string(), "/lib/vantorel/shared/profiles/resource-categories.json");
    EXPECT_EQ(base::render_queue_file_path(dir).string(), "/lib/vantorel/shared/profiles/resource-render-queue.json");
}

TEST(ActiveWorkspace, IsReadAfreshOnEveryCallAndCreatesNothing) {
    ConfigSandbox sandbox;
    write_settings(sandbox, {{"rootDirectory", "/lib"}, {"activeWorkspace", " MAX "}});
    EXPECT_EQ(base::active_workspace(), "max");
    EXPECT_EQ(base::active_workspace_dir().string(), "/lib/vantorel/max");
    EXPECT_EQ(base::workspace_temp_dir().string(), "/lib/vantorel/max/temp");
    EXPECT_EQ(base::shared_library_dir().string(), "/lib/vantorel/shared");

    write_settings(sandbox, {{"rootDirectory", "/other"}, {"activeWorkspace", "comfyui"}});
    EXPECT_EQ(base::active_workspace(), "blender");
    EXPECT_EQ(base::active_workspace_dir().string(), "/other/vantorel/blender");
    EXPECT_EQ(base::shared_library_dir().string(), "/other/vantorel/shared");

    // Without a settings file every path derives from the configuration folder, and nothing is
    // created on the way.
    fs::remove_all(sandbox.root() / "config");
    EXPECT_EQ(base::active_workspace_dir(), sandbox.config_dir() / "vantorel" / "blender");
    EXPECT_EQ(base::workspace_temp_dir(), sandbox.config_dir() / "vantorel" / "blender" / "temp");
    EXPECT_FALSE(fs::exists(sandbox.root() / "config"));
    EXPECT_FALSE(fs::exists(sandbox.root() / "home"));
}

}  // namespace
