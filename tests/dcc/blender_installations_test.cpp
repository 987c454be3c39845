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
#include "base/file_utils.hpp"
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
// every place the detection searches is a folder of its own: a search path, the fixed program
// paths "usr/bin/blender", "usr/local/bin/blender" and "snap/bin/blender", and the unpack roots
// "opt" and "programs". Fake programs answer `--version` as a shell script and count their runs.
class BlenderDetection : public ::testing::Test {
public:  // the layout tables below build their trees through it
    void SetUp() override {
        for (const char* folder : {"opt", "programs", "config"}) fs::create_directories(dir_ / folder);
    }
    void TearDown() override { set_blender_search_places(std::nullopt); }

    BlenderSearchPlaces places() const {
        BlenderSearchPlaces places;
        places.program_search_path = search_path_;
        places.programs = {dir_ / "usr/bin/blender", dir_ / "usr/local/bin/blender", dir_ / "snap/bin/blender"};
        places.unpack_roots = {dir_ / "opt", dir_ / "programs"};
        places.version_time_limit = limit_;
        return places;
    }

    // An executable script in the scratch tree that prints `answer` for --version (and counts
    // that in "probes/<its name>").
    fs::path program(const fs::path& relative, const std::string& answer = "Blender 4.2.3\n\tbuild date: 2024") const {
        const std::string counter = (dir_ / "probes" / relative.filename()).string();
        fs::create_directories(dir_ / "probes");
        const auto path = dir_.write(relative, "#!/bin/sh\necho run >> '" + counter + "'\nprintf '%s' '" + answer + "'\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    fs::path script(const fs::path& relative, const std::string& body) const {
        const auto path = dir_.write(relative, "#!/bin/sh\n" + body + "\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    void folder(const fs::path& relative) const { fs::create_directories(dir_ / relative); }
    void link(const fs::path& relative, const fs::path& target) const {
        fs::create_directories((dir_ / relative).parent_path());
        fs::create_symlink(target, dir_ / relative);
    }
    void config_folder(const std::string& name) const { fs::create_directories(blender_user_config_dir() / name); }
    void add_to_search_path(const fs::path& relative) {
        search_path_ += (search_path_.empty() ? "" : ":") + (dir_ / relative).string();
    }

    ConfigSandbox sandbox_;
    ScratchDir dir_;
    std::string search_path_;
    std::chrono::milliseconds limit_{10'000};
};

TEST_F(BlenderDetection, LayoutsGiveTheirInstallations) {
    struct Case {
        const char* name;
        std::function<void(BlenderDetection&)> layout;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"nothing anywhere", [](BlenderDetection&) {}, {}},
        {"a distribution without a version folder: the program's own answer",
         [](BlenderDetection& t) {
             t.program("usr/bin/blender", "Blender 3.4.1\n\tbuild date: 2023-01-23\n");
             t.folder("usr/share/blender/scripts");
             t.folder("usr/share/blender/datafiles");
         },
         {"3.4 usr/bin/blender"}},
        {"a distribution with share/blender/<version>",
         [](BlenderDetection& t) {
             t.program("usr/bin/blender", "no answer needed");
             t.folder("usr/share/blender/4.1");
         },
         {"4.1 usr/bin/blender"}},
        {"an official archive keeps a version folder beside the program",
         [](BlenderDetection& t) {
             t.program("opt/blender-4.2.3-linux-x64/blender", "Blender 9.9.9");
             t.folder("opt/blender-4.2.3-linux-x64/4.2");
             t.folder("opt/blender-4.2.3-linux-x64/lib");
         },
         {"4.2 opt/blender-4.2.3-linux-x64/blender"}},
        {"every blender on the search path, and a link to one found once",
         [](BlenderDetection& t) {
             t.program("programs/blender-4.1.1-linux-x64/blender", "Blender 4.1.1");
             t.link("usr/local/bin/blender", t.dir_ / "programs/blender-4.1.1-linux-x64/blender");
             t.program("tools/3.6/blender", "Blender 3.6.5\n");
             t.program("usr/bin/blender", "Blender 3.4.1\n");
             t.search_path_ = "relative/bin";
             t.add_to_search_path("usr/local/bin");
             t.add_to_search_path("tools/3.6");
             t.add_to_search_path("usr/bin");
         },
         {"4.1 programs/blender-4.1.1-linux-x64/blender", "3.6 tools/3.6/blender", "3.4 usr/bin/blender"}},
        {"a configuration folder of an installed version adds nothing; others stand alone",
         [](BlenderDetection& t) {
             t.config_folder("4.3");
             t.config_folder("4.2");
             t.config_folder("scripts");
             t.config_folder("bin");
             t.program("opt/blender-4.2.3-linux-x64/blender");
         },
         {"4.3 ", "4.2 opt/blender-4.2.3-linux-x64/blender"}},
        {"a program without a version is left out, the text bin never is one",
         [](BlenderDetection& t) {
             t.program("usr/bin/blender", "");
             t.program("usr/local/bin/blender", "blender: unknown option\n");
             t.program("opt/blender-nightly/blender", "Blender \n");
             t.program("opt/blender-odd/blender", "Blender 4\n");
         },
         {}},
        {"a launcher link of another name is kept as found",
         [](BlenderDetection& t) {
             t.program("usr/lib/snapd/snap", "Blender 4.0.2\n");
             t.link("snap/bin/blender", t.dir_ / "usr/lib/snapd/snap");
         },
         {"4.0 snap/bin/blender"}},
        {"two builds of one series: the executable text that sorts first",
         [](BlenderDetection& t) {
             t.program("programs/blender-4.2.0-linux-x64/blender", "Blender 4.2.0");
             t.program("opt/blender-4.2.3-linux-x64/blender", "Blender 4.2.3");
         },
         {"4.2 opt/blender-4.2.3-linux-x64/blender"}},
        {"folders without blender in their name, files and other program names are not searched",
         [](BlenderDetection& t) {
             t.program("opt/maya-2024/blender");
             t.program("opt/blender-file");
             t.program("opt/Blender 4.4/Blender");
             t.folder("opt/blender-empty/4.0");
             t.program("opt/blender-readonly/blender");
             fs::permissions(t.dir_ / "opt/blender-readonly/blender", fs::perms::owner_read);
         },
         {}},
        {"versions in descending byte order",
         [](BlenderDetection& t) {
             t.program("opt/blender-4.9/blender", "Blender 4.9.0");
             t.program("opt/blender-4.10/blender", "Blender 4.10.1");
             t.program("opt/blender-3.6/blender", "Blender 3.6.0 LTS");
         },
         {"4.9 opt/blender-4.9/blender", "4.10 opt/blender-4.10/blender", "3.6 opt/blender-3.6/blender"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each layout starts from an empty tree and an empty configuration folder.
        fs::remove_all(blender_user_config_dir());
        for (const char* folder : {"opt", "programs", "usr", "snap", "tools", "probes"}) fs::remove_all(dir_ / folder);
        search_path_.clear();
        c.layout(*this);
        EXPECT_EQ(describe(detect_blender_installations(places()), dir_.root()), c.expected);
    }
}

TEST_F(BlenderDetection, TheVersionAnswerIsReadOncePerBuild) {
    const auto executable = program("usr/bin/blender", "Blender 3.4.1\n");
    const auto runs = [&] { return ScratchDir::read(dir_ / "probes/blender"); };
    EXPECT_EQ(describe(detect_blender_installations(places()), dir_.root()), std::vector<std::string>{"3.4 usr/bin/blender"});
    EXPECT_EQ(describe(detect_blender_installations(places()), dir_.root()), std::vector<std::string>{"3.4 usr/bin/blender"});
    EXPECT_EQ(runs(), "run\n");
    // Another build in its place (another size and time) is asked again.
    program("usr/bin/blender", "Blender 3.5.0\n");
    fs::last_write_time(executable, fs::last_write_time(executable) + std::chrono::seconds(5));
    EXPECT_EQ(describe(detect_blender_installations(places()), dir_.root()), std::vector<std::string>{"3.5 usr/bin/blender"});
    EXPECT_EQ(runs(), "run\nrun\n");
}

TEST_F(BlenderDetection, AProgramThatHangsIsLeftOutWithinTheLimit) {
    limit_ = std::chrono::milliseconds(500);
    script("usr/bin/blender", "exec sleep 60");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(detect_blender_installations(places()).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // Its answer (none) is kept too: the next detection does not wait again.
    const auto again = std::chrono::steady_clock::now();
    EXPECT_TRUE(detect_blender_installations(places()).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(400));
}

TEST_F(BlenderDetection, TheVersionIsAskedWithoutUserScripts) {
    const auto args = dir_ / "args";
    script("usr/bin/blender", "printf '%s\\n' \"$@\" > '" + args.string() + "'\necho 'Blender 3.4.1'");
    EXPECT_EQ(detect_blender_installations(places()).size(), 1u);
    EXPECT_EQ(ScratchDir::read(args), "--factory-startup\n--version\n");
}

TEST(BlenderVersionAnswer, FirstLineOnly) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"Blender 3.4.1\n\tbuild date: 2023-01-23\n", "3.4.1"},
        {"Blender 4.2.3 LTS\r\n", "4.2.3"},
        {"Blender 4.2", "4.2"},
        {"Blender 4.\n", std::nullopt},
        {"Blender 4\n", std::nullopt},
        {"blender 4.2.0\n", std::nullopt},
        {"Warning: no sound\nBlender 4.2.0\n", std::nullopt},
        {"", std::nullopt},
        {"Blender bin\n", std::nullopt},
    };
    for (const auto& [output, expected] : cases) EXPECT_EQ(blender_version_from_output(output), expected) << output;
}

TEST_F(BlenderDetection, EntriesCarryTheirExtensionsFolder) {
    program("opt/blender-4.2.3-linux-x64/blender");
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
    const auto executable = program("opt/blender-4.2.3-linux-x64/blender");
    set_blender_search_places(places());
    prime_cache(std::nullopt);
    const auto start = std::chrono::steady_clock::now();
    auto now = start;
    const MonotonicClock clock = [&] { return now; };
    const auto detections = [base = blender_detection_count()] { return blender_detection_count() - base; };

    EXPECT_EQ(describe(cached_blender_installations_at(false, clock), dir_.root()),
              std::vector<std::string>{"4.2 opt/blender-4.2.3-linux-x64/blender"});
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
            program("opt/blender-4.2.3-linux-x64/blender");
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
    program("opt/blender-4.2.3-linux-x64/blender");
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
        {"render, a saved folder name asks for none", {b42, b41}, [] { return select_blender_for_render("bin"); }, "4.2"},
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
    program("opt/blender-4.2.3-linux-x64/blender");
    set_blender_search_places(places());
    prime_cache(std::nullopt);
    const test::CommandRunner runner(register_commands);
    const auto call = [&](const char* args) { return runner.call("detect_blender_installs", nlohmann::json::parse(args)); };
    const auto base = blender_detection_count();
    const std::string expected = "[{\"version\":\"4.2\",\"executable\":" +
                                 nlohmann::json((dir_ / "opt/blender-4.2.3-linux-x64/blender").string()).dump() +
                                 ",\"extensionsDirectory\":" + nlohmann::json(blender_user_extensions_dir("4.2")).dump() + "}]";
    EXPECT_EQ(call("{}"), platform::Answer::success(expected));
    EXPECT_EQ(call(R"({"refresh":null})"), platform::Answer::success(expected));
    EXPECT_EQ(call(R"({"refresh":false})"), platform::Answer::success(expected));
    EXPECT_EQ(blender_detection_count() - base, 1u);
    program("opt/blender-3.6.0-linux-x64/blender", "Blender 3.6.0");
    const auto refreshed = call(R"({"refresh":true})");
    EXPECT_EQ(nlohmann::json::parse(refreshed.text).size(), 2u);
    EXPECT_EQ(blender_detection_count() - base, 2u);
    EXPECT_FALSE(call(R"({"refresh":"yes"})").ok);
    runner.shell()->shutdown();
}

TEST(BlenderSearchPlacesOfTheSystem, ReadFromTheEnvironment) {
    ConfigSandbox sandbox;
    auto& env = sandbox.env();
    env.set("XDG_DATA_HOME", "/data");
    env.set("PATH", "/usr/bin:/bin");
    const auto places = system_blender_search_places();
    EXPECT_EQ(places.program_search_path, "/usr/bin:/bin");
    EXPECT_EQ(places.programs,
              (std::vector<fs::path>{"/usr/bin/blender", "/usr/local/bin/blender", "/snap/bin/blender"}));
    EXPECT_EQ(places.unpack_roots, (std::vector<fs::path>{"/opt", "/data/Programs"}));
    EXPECT_EQ(places.version_time_limit, std::chrono::seconds(10));
}

TEST(BlenderInstallationMap, LaterExecutablesReplaceConfigurationEntriesStay) {
    ScratchDir dir;
    const auto executable = dir.write("blender-4.2.3-linux-x64/blender", "#!/bin/sh\n");
    fs::permissions(executable, fs::perms::owner_all);
    fs::create_directories(dir / "blender-4.2.3-linux-x64/4.2");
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

namespace {

// Debian's own Blender (3.4, data in /usr/share/blender without a version folder), where the
// test machine has it: found through the search path and /bin (merged /usr) as one entry.
TEST(RealBlenderDetection, DebiansBlenderIsFoundWithItsVersion) {
    if (!vantorel::base::is_executable_file("/usr/bin/blender")) GTEST_SKIP() << "no /usr/bin/blender";
    ConfigSandbox sandbox;
    BlenderSearchPlaces places;
    places.program_search_path = "/usr/local/bin:/usr/bin:/bin";
    places.programs = {"/usr/bin/blender"};
    const auto found = detect_blender_installations(places);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].version, "3.4");
    EXPECT_EQ(found[0].executable, "/usr/bin/blender");
    EXPECT_EQ(found[0].extensions_directory, (sandbox.root() / "config/blender/3.4/extensions/user_default").string());
}

}  // namespace
