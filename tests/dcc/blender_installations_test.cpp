#include "dcc/blender_installations.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/command_registry.hpp"
#include "commands/dispatcher.hpp"
#include "dcc/blender_user_folders.hpp"
#include "dcc/installation_caches.hpp"
#include "dcc/register_commands.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/command_runner.hpp"
#include "support/config_sandbox.hpp"
#include "support/scratch_dir.hpp"
#include "support/thread_race.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::dcc;
using vantorel::test::ConfigSandbox;
using vantorel::test::ScratchDir;
namespace fs = std::filesystem;

// "<version> <executable>" per installation, executables relative to `base` where they lie in it.
std::vector<std::string> describe(const std::vector<BlenderInstallation>& installations, const fs::path& base) {
    std::vector<std::string> out;
    const std::string prefix = base.string() + "/";
    for (const auto& installation : installations) {
        std::string executable = installation.executable;
        if (executable.starts_with(prefix)) executable.erase(0, prefix.size());
        out.push_back(installation.version + " " + executable);
    }
    return out;
}

// A private home (the Blender configuration folders live in it) and a scratch tree in which
// every place the detection searches is a folder of its own: "pf" (ProgramFiles), "local"
// (LOCALAPPDATA), "opt" (an unpack root), the mount table and block devices of "fixed" (a fixed
// disk) and "usb" (a removable one), a search path and an installed-programs list.
class BlenderDetection : public ::testing::Test {
public:  // the layout tables below build their trees through it
    void SetUp() override {
        dir_.write("mountinfo", "22 1 8:1 / " + (dir_ / "fixed").string() + " rw - ext4 /dev/sda1 rw\n" +
                                    "23 1 8:17 / " + (dir_ / "usb").string() + " rw - vfat /dev/sdb1 rw\n");
        dir_.write("block/sda/dev", "8:0\n");
        dir_.write("block/sda/removable", "0\n");
        dir_.write("block/sda/sda1/dev", "8:1\n");
        dir_.write("block/sdb/dev", "8:16\n");
        dir_.write("block/sdb/removable", "1\n");
        dir_.write("block/sdb/sdb1/dev", "8:17\n");
        for (const char* folder : {"pf", "local", "opt", "fixed", "usb", "config"}) fs::create_directories(dir_ / folder);
    }
    void TearDown() override { set_blender_search_places(std::nullopt); }

    BlenderSearchPlaces places() const {
        BlenderSearchPlaces places;
        places.program_files = (dir_ / "pf").string();
        places.local_app_data = (dir_ / "local").string();
        places.drive_tables = {dir_ / "mountinfo", dir_ / "block"};
        places.unpack_roots = {dir_ / "opt"};
        places.program_search_path = search_path_;
        places.installed_programs = [entries = programs_] { return entries; };
        return places;
    }

    // An executable file in the scratch tree.
    fs::path program(const fs::path& relative) const {
        const auto path = dir_.write(relative, "#!/bin/sh\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    void folder(const fs::path& relative) const { fs::create_directories(dir_ / relative); }
    void config_folder(const std::string& name) const { fs::create_directories(blender_user_config_dir() / name); }
    void installed(std::string display_name, std::string location, std::string icon = "") {
        programs_.push_back({std::move(display_name), "1.0", std::move(location), std::move(icon), "uninstall.exe"});
    }

    ConfigSandbox sandbox_;
    ScratchDir dir_;
    std::string search_path_;
    std::vector<UninstallRegistryEntry> programs_;
};

TEST_F(BlenderDetection, LayoutsGiveTheirInstallations) {
    struct Case {
        const char* name;
        std::function<void(BlenderDetection&)> layout;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"nothing anywhere", [](BlenderDetection&) {}, {}},
        {"one executable reached by the scan, the programs list and the search path",
         [](BlenderDetection& t) {
             t.program("opt/Blender 4.2/blender");
             t.installed("Blender 4.2", (t.dir_ / "opt/Blender 4.2").string());
             t.search_path_ = "relative/bin:" + (t.dir_ / "opt/Blender 4.2").string();
         },
         {"4.2 opt/Blender 4.2/blender"}},
        {"two copies of one series: the executable text that sorts first",
         [](BlenderDetection& t) {
             t.program("pf/Blender Foundation/Blender 4.2/blender");
             t.program("opt/blender-4.2.3-linux-x64/blender");
         },
         {"4.2 opt/blender-4.2.3-linux-x64/blender"}},
        {"a long-term series keeps its suffix",
         [](BlenderDetection& t) { t.program("pf/Blender Foundation/Blender 4.2 LTS/blender"); },
         {"4.2 LTS pf/Blender Foundation/Blender 4.2 LTS/blender"}},
        {"every leading product word is removed",
         [](BlenderDetection& t) { t.program("local/Programs/Blender Blender 4.0/blender"); },
         {"4.0 local/Programs/Blender Blender 4.0/blender"}},
        {"a data folder names the version",
         [](BlenderDetection& t) {
             t.program("opt/blender-4.1.1-linux-x64/blender");
             t.folder("opt/blender-4.1.1-linux-x64/4.1");
             t.folder("opt/blender-4.1.1-linux-x64/lib");
         },
         {"4.1 opt/blender-4.1.1-linux-x64/blender"}},
        {"without a data folder the digits of the name",
         [](BlenderDetection& t) { t.program("opt/blender-4.1.1-linux-x64/blender"); },
         {"4.1 opt/blender-4.1.1-linux-x64/blender"}},
        {"the greatest data folder of a plain name",
         [](BlenderDetection& t) {
             t.program("opt/Blender/blender");
             t.folder("opt/Blender/3.5");
             t.folder("opt/Blender/3.6");
         },
         {"3.6 opt/Blender/blender"}},
        {"a distribution keeps its data in share/blender",
         [](BlenderDetection& t) {
             t.program("usr/bin/blender");
             t.folder("usr/share/blender/3.4");
             t.search_path_ = (t.dir_ / "usr/bin").string();
         },
         {"3.4 usr/bin/blender"}},
        {"the search path's first blender only",
         [](BlenderDetection& t) {
             t.program("a/blender");  // not executable below
             fs::permissions(t.dir_ / "a/blender", fs::perms::owner_read);
             t.program("b/Blender 3.3/blender");
             t.program("c/Blender 3.2/blender");
             t.search_path_ = (t.dir_ / "a").string() + ":" + (t.dir_ / "b/Blender 3.3").string() + ":" +
                              (t.dir_ / "c/Blender 3.2").string();
         },
         {"3.3 b/Blender 3.3/blender"}},
        {"a folder without the program, a file and other names are not installations",
         [](BlenderDetection& t) {
             t.folder("opt/blender-empty/4.0");
             t.program("opt/blender-file");
             t.program("opt/Maya 2024/blender");
             t.program("opt/Blender 4.4/Blender");
         },
         {}},
        {"configuration folders without an installation",
         [](BlenderDetection& t) {
             t.config_folder("4.3");
             t.config_folder("scripts");
             t.config_folder("4.2");
             t.program("opt/Blender 4.2/blender");
         },
         {"4.3 ", "4.2 opt/Blender 4.2/blender"}},
        {"installed programs: the quoted display icon with its index, the install folder",
         [](BlenderDetection& t) {
             t.program("apps/b40/blender");
             t.installed("Blender 4.0", "  ", " \"" + (t.dir_ / "apps/b40/blender").string() + "\",0 ");
             t.program("apps/b39/blender");
             t.installed("blender", "\"" + (t.dir_ / "apps/b39").string() + "\"");
             // The location names a file of another name: the icon is tried next.
             t.program("apps/b38/launcher");
             t.program("apps/b38/BLENDER");
             t.installed("Blender 3.8", (t.dir_ / "apps/b38/launcher").string(),
                         (t.dir_ / "apps/b38/BLENDER").string() + ",12");
         },
         {"40 apps/b40/blender", "39 apps/b39/blender", "38 apps/b38/BLENDER"}},
        {"installed programs that are not Blender or name another file",
         [](BlenderDetection& t) {
             t.program("apps/x/blender");
             t.installed("Other 3D Suite", (t.dir_ / "apps/x").string());
             t.program("apps/y/blender-launcher");
             t.installed("Blender Launcher", (t.dir_ / "apps/y/blender-launcher").string());
             t.installed("Blender Gone", (t.dir_ / "apps/missing").string(), ",0");
         },
         {}},
        {"versions in descending byte order",
         [](BlenderDetection& t) {
             t.program("opt/Blender 4.9/blender");
             t.program("opt/Blender 4.10/blender");
             t.program("opt/Blender 3.6/blender");
         },
         {"4.9 opt/Blender 4.9/blender", "4.10 opt/Blender 4.10/blender", "3.6 opt/Blender 3.6/blender"}},
        {"fixed disks are searched, removable ones are not",
         [](BlenderDetection& t) {
             t.program("fixed/Blender 4.2/blender");
             t.program("usb/Blender 3.6/blender");
         },
         {"4.2 fixed/Blender 4.2/blender"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each layout starts from an empty tree and an empty configuration folder.
        fs::remove_all(blender_user_config_dir());
        for (const char* folder : {"pf", "local", "opt", "fixed", "usb", "apps", "usr", "a", "b", "c"})
            fs::remove_all(dir_ / folder);
        search_path_.clear();
        programs_.clear();
        c.layout(*this);
        EXPECT_EQ(describe(detect_blender_installations(places()), dir_.root()), c.expected);
    }
}

TEST_F(BlenderDetection, EntriesCarryTheirExtensionsFolder) {
    program("opt/Blender 4.2/blender");
    config_folder("4.3");
    const auto found = detect_blender_installations(places());
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].version, "4.3");
    EXPECT_EQ(found[0].executable, "");
    EXPECT_EQ(found[0].extensions_directory, (sandbox_.root() / "config/blender/4.3/extensions/user_default").string());
    EXPECT_EQ(found[1].extensions_directory, (sandbox_.root() / "config/blender/4.2/extensions/user_default").string());
}

// Puts a list into the process-wide cache as if it had been detected at `when`.
void prime_cache(std::optional<std::vector<BlenderInstallation>> installations,
                 std::chrono::steady_clock::time_point when = std::chrono::steady_clock::now()) {
    auto cache = blender_installation_cache().lock();
    ASSERT_TRUE(cache.has_value());
    (*cache)->installations = std::move(installations);
    (*cache)->detected_at = when;
}

TEST_F(BlenderDetection, CacheKeepsADetectionForAMinute) {
    const auto executable = program("opt/Blender 4.2/blender");
    set_blender_search_places(places());
    prime_cache(std::nullopt);
    const auto start = std::chrono::steady_clock::now();
    auto now = start;
    const MonotonicClock clock = [&] { return now; };
    const auto detections = [base = blender_detection_count()] { return blender_detection_count() - base; };

    EXPECT_EQ(describe(cached_blender_installations_at(false, clock), dir_.root()),
              std::vector<std::string>{"4.2 opt/Blender 4.2/blender"});
    now = start + std::chrono::seconds(59);
    cached_blender_installations_at(false, clock);
    EXPECT_EQ(detections(), 1u);
    now = start + std::chrono::milliseconds(59'999);
    cached_blender_installations_at(false, clock);
    EXPECT_EQ(detections(), 1u);
    now = start + std::chrono::seconds(60);
    cached_blender_installations_at(false, clock);
    EXPECT_EQ(detections(), 2u);
    cached_blender_installations_at(true, clock);
    EXPECT_EQ(detections(), 3u);

    // A removed executable is noticed within the minute; the new (empty) list then holds.
    fs::remove(executable);
    now += std::chrono::seconds(1);
    EXPECT_TRUE(cached_blender_installations_at(false, clock).empty());
    EXPECT_EQ(detections(), 4u);
    EXPECT_TRUE(cached_blender_installations_at(false, clock).empty());
    EXPECT_EQ(detections(), 4u);

    // Configuration entries have no executable to test; a blank-padded one is tested trimmed.
    const auto other = program("apps/blender");
    prime_cache(std::vector<BlenderInstallation>{{"4.3", "", "x"}, {"4.1", " " + other.string() + "\t", ""}}, now);
    EXPECT_EQ(cached_blender_installations_at(false, clock).size(), 2u);
    EXPECT_EQ(detections(), 4u);
}

TEST_F(BlenderDetection, APoisonedCacheDetectsEveryTimeAndStaysAsItWas) {
    EXPECT_EXIT(
        {
            program("opt/Blender 4.2/blender");
            set_blender_search_places(places());
            prime_cache(std::vector<BlenderInstallation>{{"9.9", "", "kept"}});
            blender_installation_cache().poison_for_test();
            const auto base = blender_detection_count();
            for (int i = 0; i < 2; ++i)
                if (cached_blender_installations(false).size() != 1) _exit(1);
            if (blender_detection_count() - base != 2) _exit(2);
            auto cache = blender_installation_cache().lock_ignoring_poison();
            _exit(cache->installations && cache->installations->at(0).version == "9.9" ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(BlenderDetection, CallersDuringADetectionShareIt) {
    program("opt/Blender 4.2/blender");
    set_blender_search_places(places());
    prime_cache(std::nullopt);
    const auto base = blender_detection_count();
    const auto results = test::race8([] { return describe(cached_blender_installations(false), {}); });
    test::expect_all_same(results);
    EXPECT_EQ(results.front().size(), 1u);
    EXPECT_EQ(blender_detection_count() - base, 1u);
}

TEST_F(BlenderDetection, ChoiceForRenderingAndLaunching) {
    // Nothing is found by a detection here: a list that forced one would show as empty.
    set_blender_search_places(places());
    const auto exe42 = program("apps/Blender 4.2/blender");
    const auto exe41 = program("apps/Blender 4.1/blender");
    const auto elsewhere = program("apps/other/blender");
    fs::create_symlink(exe41, dir_ / "apps/linked-blender");
    const std::string doubled = (dir_ / "apps").string() + "//Blender 4.1//blender";
    const std::string other_case = (dir_ / "apps/Blender 4.1/BLENDER").string();
    const BlenderInstallation b42{"4.2", exe42.string(), ""}, b41{"4.1", exe41.string(), ""};
    const BlenderInstallation padded42{"4.2", " " + exe42.string() + " ", ""};
    const std::vector<BlenderInstallation> config_only{{"4.3", "", ""}, {"4.2", "", ""}};

    using Choice = std::function<std::expected<BlenderInstallation, std::string>()>;
    struct Case {
        const char* name;
        std::vector<BlenderInstallation> cached;
        Choice choose;
        std::string expected;  // the chosen version, or the message
    };
    const std::string none_for_render = "未检测到可用于渲染的 Blender。请先在设置中检测 Blender。";
    const std::string none_to_launch = "没有检测到可启动的 Blender，请先在设置中检测 Blender。";
    const std::string gone = "所选 Blender 版本已不可用，请重新选择。";
    const Case cases[] = {
        {"render, blank request: the first usable", {b42, b41}, [] { return select_blender_for_render("  "); }, "4.2"},
        {"render tests executables as they stand", {padded42, b41}, [] { return select_blender_for_render(""); }, "4.1"},
        {"render, requested version", {b42, b41}, [] { return select_blender_for_render(" 4.1 "); }, "4.1"},
        {"render, missing version", {b41}, [] { return select_blender_for_render("4.2"); }, "所选 Blender 版本不可用于渲染"},
        {"render, only configuration entries", config_only, [] { return select_blender_for_render(""); }, none_for_render},
        {"launch without a request: the first existing, trimmed", {{"4.3", "", ""}, padded42, b41},
         [] { return launchable_blender(std::nullopt); }, "4.2"},
        {"launch, blank request", {b41}, [] { return launchable_blender("  "); }, "4.1"},
        {"launch, only configuration entries", config_only, [] { return launchable_blender(std::nullopt); }, none_to_launch},
        {"launch, the requested path", {b42, b41}, [&] { return launchable_blender(" " + exe41.string() + " "); }, "4.1"},
        {"launch, doubled separators", {b42, b41}, [&] { return launchable_blender(doubled); }, "4.1"},
        {"launch, through a link", {b42, b41}, [&] { return launchable_blender((dir_ / "apps/linked-blender").string()); }, "4.1"},
        {"launch, another file", {b42, b41}, [&] { return launchable_blender(elsewhere.string()); }, gone},
        {"launch, another letter case", {b42, b41}, [&] { return launchable_blender(other_case); }, gone},
        {"launch, a configuration entry is never chosen by path", config_only, [&] { return launchable_blender(exe42.string()); }, gone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prime_cache(c.cached);
        const auto chosen = c.choose();
        EXPECT_EQ(chosen ? chosen->version : chosen.error(), c.expected);
    }
}

TEST_F(BlenderDetection, CommandAnswersTheCachedList) {
    program("opt/Blender 4.2/blender");
    set_blender_search_places(places());
    prime_cache(std::nullopt);
    const test::CommandRunner runner(register_commands);
    const auto call = [&](const char* args) { return runner.call("detect_blender_installs", nlohmann::json::parse(args)); };
    const auto base = blender_detection_count();
    const std::string expected = "[{\"version\":\"4.2\",\"executable\":" +
                                 nlohmann::json((dir_ / "opt/Blender 4.2/blender").string()).dump() +
                                 ",\"extensionsDirectory\":" + nlohmann::json(blender_user_extensions_dir("4.2")).dump() + "}]";
    EXPECT_EQ(call("{}"), platform::Answer::success(expected));
    EXPECT_EQ(call(R"({"refresh":null})"), platform::Answer::success(expected));
    EXPECT_EQ(call(R"({"refresh":false})"), platform::Answer::success(expected));
    EXPECT_EQ(blender_detection_count() - base, 1u);
    program("opt/Blender 3.6/blender");
    const auto refreshed = call(R"({"refresh":true})");
    EXPECT_EQ(nlohmann::json::parse(refreshed.text).size(), 2u);
    EXPECT_EQ(blender_detection_count() - base, 2u);
    EXPECT_FALSE(call(R"({"refresh":"yes"})").ok);
    runner.shell()->shutdown();
}

TEST(BlenderSearchPlacesOfTheSystem, ReadFromTheEnvironment) {
    ConfigSandbox sandbox;
    auto& env = sandbox.env();
    env.set("ProgramFiles", "/programs");
    env.set("ProgramFiles(x86)", "");
    env.set("LOCALAPPDATA", "/bad\xff");
    env.set("XDG_DATA_HOME", "/data");
    env.set("PATH", "/usr/bin:/bin");
    const auto places = system_blender_search_places();
    EXPECT_EQ(places.program_files, "/programs");
    EXPECT_EQ(places.program_files_x86, std::nullopt);
    EXPECT_EQ(places.local_app_data, std::nullopt);
    EXPECT_EQ(places.unpack_roots, (std::vector<fs::path>{"/opt", "/data/Programs"}));
    EXPECT_EQ(places.program_search_path, "/usr/bin:/bin");
    env.unset("ProgramFiles");
    EXPECT_EQ(system_blender_search_places().program_files, std::nullopt);
}

TEST(BlenderInstallationMap, LaterExecutablesReplaceConfigurationEntriesStay) {
    ScratchDir dir;
    const auto executable = dir.write("Blender 4.2/blender", "x");
    BlenderInstallationMap found;
    found["config|4.2"] = {"4.2", "", "first"};
    read_blender_installation(found, dir / "missing/blender");
    EXPECT_EQ(found.size(), 1u);
    read_blender_installation(found, executable);
    found[executable.string() + "|4.2"].extensions_directory = "changed";
    read_blender_installation(found, executable);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found.begin()->first, executable.string() + "|4.2");
    EXPECT_EQ(found.begin()->second.extensions_directory, blender_user_extensions_dir("4.2"));
    EXPECT_EQ(found["config|4.2"].extensions_directory, "first");
}

TEST(BlenderUserFolders, ExtensionsFolderFollowsTheConfigurationHome) {
    ConfigSandbox sandbox;
    EXPECT_EQ(blender_user_extensions_dir("4.2"), (sandbox.root() / "config/blender/4.2/extensions/user_default").string());
    EXPECT_EQ(blender_user_version_dir("4.2"), sandbox.root() / "config/blender/4.2");
    sandbox.env().unset("XDG_CONFIG_HOME");
    EXPECT_EQ(blender_user_extensions_dir("4.2"), (sandbox.root() / "home/.config/blender/4.2/extensions/user_default").string());
    sandbox.env().set("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(blender_user_extensions_dir("4.2"), (sandbox.root() / "home/.config/blender/4.2/extensions/user_default").string());
}

TEST(BlenderUserFolders, AddonFolders) {
    ScratchDir dir;
    dir.write("manifest/blender_manifest.toml", "id = \"x\"\n");
    dir.write("legacy/__init__.py", "");
    fs::create_directories(dir / "folders/__init__.py");
    fs::create_directories(dir / "folders/blender_manifest.toml");
    fs::create_directories(dir / "empty");
    EXPECT_TRUE(is_blender_addon_folder(dir / "manifest"));
    EXPECT_TRUE(is_blender_addon_folder(dir / "legacy"));
    EXPECT_FALSE(is_blender_addon_folder(dir / "folders"));
    EXPECT_FALSE(is_blender_addon_folder(dir / "empty"));
    EXPECT_FALSE(is_blender_addon_folder(dir / "missing"));

    dir.write("unpacked/zeta/__init__.py", "");
    dir.write("unpacked/alpha/__init__.py", "");
    dir.write("unpacked/docs/readme.txt", "");
    dir.write("unpacked/loose.py", "");
    dir.write("unpacked/__init__.py", "");
    fs::create_directories(dir / "unpacked/dir_init/__init__.py");
    EXPECT_EQ(addon_package_subfolders(dir / "unpacked"), (std::vector<fs::path>{dir / "unpacked/alpha", dir / "unpacked/zeta"}));
    EXPECT_TRUE(addon_package_subfolders(dir / "missing").empty());
}

}  // namespace
