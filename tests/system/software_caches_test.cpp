#include "system/software_caches.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/command_runner.hpp"
#include "support/config_sandbox.hpp"
#include "support/scratch_dir.hpp"
#include "system/register_commands.hpp"

namespace {

using namespace vantorel;
namespace fs = std::filesystem;

// A fake home: HOME, the XDG cache and configuration bases inside the scratch folder, TMPDIR unset
// so that nothing here can reach the real temporary folder.
struct CacheHome {
    test::ScratchDir dir;
    test::ScopedEnv env;
    fs::path local = dir / "cache";
    fs::path roaming = dir / "config";
    CacheHome() {
        env.set("HOME", (dir / "home").string());
        env.set("XDG_CACHE_HOME", local.string());
        env.set("XDG_CONFIG_HOME", roaming.string());
        env.unset("TMPDIR");
    }
    const system::CacheTarget& target(const std::vector<system::CacheTarget>& targets, const std::string& key) {
        return *std::ranges::find(targets, key, &system::CacheTarget::key);
    }
};

const std::vector<std::string> all_keys = {"chrome", "edge", "qqbrowser", "firefox", "vscode",
                                           "max",    "adobe", "wps",      "comfyui", "system-temp"};

TEST(SoftwareCaches, ScanWithoutProgramsListsTenUndetectedTargets) {
    CacheHome home;
    const auto scan = system::scan_software_caches(42);
    ASSERT_EQ(scan.entries.size(), 10u);
    std::vector<std::string> keys;
    for (const auto& entry : scan.entries) {
        keys.push_back(entry.key);
        EXPECT_FALSE(entry.detected) << entry.key;
        EXPECT_EQ(entry.size_bytes, 0u);
        EXPECT_EQ(entry.file_count, 0u);
    }
    EXPECT_EQ(keys, all_keys);
    EXPECT_EQ(scan.entries[2].name, "QQ浏览器");
    EXPECT_EQ(scan.entries[9].name, "Windows 临时文件");
    EXPECT_EQ(scan.scanned_at, 42u);
    EXPECT_EQ(scan.error, "");
    // Without HOME and XDG bases nothing is resolved against the current folder.
    home.env.unset("HOME");
    home.env.unset("XDG_CACHE_HOME");
    home.env.unset("XDG_CONFIG_HOME");
    for (const auto& target : system::known_cache_targets())
        if (target.key != "comfyui") {
            EXPECT_TRUE(target.paths.empty()) << target.key;
        }
}

TEST(SoftwareCaches, FindsProfileAndNamedCacheFolders) {
    CacheHome home;
    const fs::path user_data = home.local / "google-chrome";
    for (const char* profile : {"Profile 2", "Default", "Profile X", "System Profile", "Profile "})
        fs::create_directories(user_data / profile);
    home.dir.write("cache/google-chrome/Profile 2/Cache/a", "12345");
    const auto folders = system::chromium_profile_cache_folders(user_data);
    ASSERT_EQ(folders.size(), 14u);
    EXPECT_EQ(folders[0], user_data / "Default" / "Cache");
    EXPECT_EQ(folders[6], user_data / "Default" / "Service Worker");
    EXPECT_EQ(folders[7], user_data / "Profile 2" / "Cache");

    // Depth 3: a cache four levels down is not found, CACHE two levels down is.
    const fs::path wps = home.local / "Kingsoft" / "WPS Office";
    fs::create_directories(wps / "x" / "y" / "z" / "cache");
    fs::create_directories(wps / "b" / "CACHE" / "cache");
    fs::create_directories(wps / "a" / "cache");
    fs::create_directories(home.roaming / "Kingsoft" / "WPS Office" / "Cache");
    const auto targets = system::known_cache_targets();
    EXPECT_EQ(home.target(targets, "wps").paths,
              (std::vector<fs::path>{wps / "a" / "cache", wps / "b" / "CACHE",
                                     home.roaming / "Kingsoft" / "WPS Office" / "Cache"}));

    const auto scan = system::scan_software_caches(0);
    EXPECT_TRUE(scan.entries[0].detected);
    EXPECT_EQ(scan.entries[0].size_bytes, 5u);
    EXPECT_EQ(scan.entries[0].file_count, 1u);
    EXPECT_TRUE(scan.entries[7].detected);
    EXPECT_EQ(scan.total_bytes, 5u);
}

TEST(SoftwareCaches, ComfyUiTempFollowsTheSettingsRoot) {
    CacheHome home;
    const fs::path settings = home.roaming / "Vantorel" / "plugin-manager" / "comfyui.json";
    const struct {
        std::string text;
        std::vector<fs::path> paths;
    } cases[] = {
        {R"({"rootDirectory":"   "})", {}},
        {R"({"rootDirectory":"  /srv/comfy "})", {"/srv/comfy/temp"}},
        {R"({"rootDirectory":3})", {}},
        {"not json", {}},
    };
    for (const auto& c : cases) {
        test::ConfigSandbox::write(settings, c.text);
        EXPECT_EQ(home.target(system::known_cache_targets(), "comfyui").paths, c.paths) << c.text;
    }
}

TEST(SoftwareCaches, LinksInsideAreNeitherCountedNorTouched) {
    CacheHome home;
    const fs::path outside = home.dir / "outside";
    home.dir.write("outside/keep.txt", "keep");
    const fs::path cache = home.local / "google-chrome" / "Default" / "Cache";
    home.dir.write("cache/google-chrome/Default/Cache/data", "123");
    fs::create_directory_symlink(outside, cache / "linked-folder");
    fs::create_symlink(outside / "keep.txt", cache / "linked-file");
    // A table folder that is itself a link is measured and emptied through it.
    home.dir.write("real-code-cache/sub/f", "abcdef");
    fs::create_directories(home.roaming / "Code");
    fs::create_directory_symlink(home.dir / "real-code-cache", home.roaming / "Code" / "Cache");

    const auto scan = system::scan_software_caches(0);
    EXPECT_EQ(scan.entries[0].size_bytes, 3u);
    EXPECT_EQ(scan.entries[0].file_count, 1u);
    EXPECT_EQ(scan.entries[4].size_bytes, 6u);
    EXPECT_TRUE(scan.entries[4].detected);

    const auto cleaned = system::clean_software_caches({"vscode", "chrome"}, 7);
    ASSERT_EQ(cleaned.cleaned.size(), 2u);
    EXPECT_EQ(cleaned.cleaned[0].key, "chrome");
    EXPECT_EQ(cleaned.cleaned[0].freed_bytes, 3u);
    EXPECT_EQ(cleaned.cleaned[1].key, "vscode");
    EXPECT_EQ(cleaned.cleaned[1].freed_bytes, 6u);
    EXPECT_EQ(cleaned.skipped_count, 0u);
    EXPECT_EQ(cleaned.cleaned_at, 7u);
    EXPECT_TRUE(fs::is_symlink(cache / "linked-folder"));
    EXPECT_TRUE(fs::is_symlink(cache / "linked-file"));
    EXPECT_EQ(test::ScratchDir::read(outside / "keep.txt"), "keep");
    EXPECT_TRUE(fs::is_symlink(home.roaming / "Code" / "Cache"));
    EXPECT_TRUE(fs::is_empty(home.dir / "real-code-cache"));
}

TEST(SoftwareCaches, CleaningSelectsByExactKeyAndCountsFailures) {
    CacheHome home;
    const fs::path cache = home.local / "google-chrome" / "Default" / "Cache";
    const auto fill = [&] {
        home.dir.write("cache/google-chrome/Default/Cache/top", "1234");
        home.dir.write("cache/google-chrome/Default/Cache/sub/inner", "12");
        home.dir.write("cache/google-chrome/Default/Cache/sub/deeper/more", "1");
    };
    fill();
    for (const auto& keys : {std::vector<std::string>{}, std::vector<std::string>{"Chrome", "nothing"}}) {
        const auto result = system::clean_software_caches(keys, 0);
        EXPECT_TRUE(result.cleaned.empty());
        EXPECT_EQ(result.freed_bytes, 0u);
        EXPECT_EQ(result.file_count, 0u);
    }
    EXPECT_TRUE(fs::exists(cache / "top"));

    const auto refuse = [](const std::string& name) {
        return [name](const fs::path& file) { return file.filename() != name && system::remove_file(file); };
    };
    const struct {
        std::string failing;
        std::uint64_t files, bytes, skipped;
    } cases[] = {{"", 3, 7, 0}, {"top", 2, 3, 1}, {"inner", 2, 5, 2}, {"more", 2, 6, 3}};
    for (const auto& c : cases) {
        fill();
        const auto result = system::clean_software_caches({"chrome", "chrome", "edge"}, 0, refuse(c.failing));
        ASSERT_EQ(result.cleaned.size(), 2u) << c.failing;
        EXPECT_EQ(result.cleaned[0].file_count, c.files) << c.failing;
        EXPECT_EQ(result.cleaned[0].freed_bytes, c.bytes) << c.failing;
        EXPECT_EQ(result.cleaned[0].skipped_count, c.skipped) << c.failing;
        EXPECT_EQ(result.cleaned[1].key, "edge");
        EXPECT_EQ(result.cleaned[1].file_count, 0u);
        EXPECT_EQ(result.file_count, c.files);
        EXPECT_EQ(result.skipped_count, c.skipped);
        EXPECT_TRUE(fs::is_directory(cache));
        if (!c.failing.empty()) fs::remove_all(cache / "sub");
    }
}

TEST(SoftwareCaches, TemporaryFolderOnlyWhenPrivate) {
    CacheHome home;
    const auto temp_paths = [&] { return home.target(system::known_cache_targets(), "system-temp").paths; };
    EXPECT_TRUE(temp_paths().empty());
    for (const char* shared : {"/tmp", "/var/tmp", "relative/tmp"}) {
        home.env.set("TMPDIR", shared);
        EXPECT_TRUE(temp_paths().empty()) << shared;
    }
    const fs::path open_temp = home.dir / "open-temp";
    fs::create_directories(open_temp);
    fs::permissions(open_temp, fs::perms::all);
    home.env.set("TMPDIR", open_temp.string());
    EXPECT_TRUE(temp_paths().empty());

    const fs::path own = home.dir / "own-temp";
    home.dir.write("own-temp/a/b.txt", "abc");
    fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_EQ(::mkfifo((own / "pipe").c_str(), 0600), 0);
    home.env.set("TMPDIR", own.string());
    EXPECT_EQ(temp_paths(), std::vector<fs::path>{own});
    EXPECT_TRUE(system::scan_software_caches(0).entries[9].detected);
    const auto result = system::clean_software_caches({"system-temp"}, 0);
    ASSERT_EQ(result.cleaned.size(), 1u);
    EXPECT_EQ(result.file_count, 1u);
    EXPECT_EQ(result.freed_bytes, 3u);
    EXPECT_EQ(result.skipped_count, 1u);  // the FIFO stays
    EXPECT_TRUE(fs::is_fifo(own / "pipe"));
    EXPECT_FALSE(fs::exists(own / "a"));
}

TEST(SoftwareCaches, CommandsAnswerTheirRecords) {
    CacheHome home;
    const test::CommandRunner runner(system::register_commands);
    const auto scan = runner.call("scan_software_caches", nlohmann::json::object());
    ASSERT_TRUE(scan.ok) << scan.text;
    const auto record = nlohmann::json::parse(scan.text);
    EXPECT_EQ(record["entries"].size(), 10u);
    EXPECT_EQ(record["error"], "");
    EXPECT_GT(record["scannedAt"].get<std::uint64_t>(), 0u);
    const auto cleaned = runner.call("clean_software_caches", {{"keys", {"firefox"}}});
    ASSERT_TRUE(cleaned.ok) << cleaned.text;
    EXPECT_EQ(nlohmann::json::parse(cleaned.text)["cleaned"][0]["key"], "firefox");
    EXPECT_FALSE(runner.call("clean_software_caches", nlohmann::json::object()).ok);
    EXPECT_FALSE(runner.call("clean_software_caches", {{"keys", "chrome"}}).ok);
}

}  // namespace
