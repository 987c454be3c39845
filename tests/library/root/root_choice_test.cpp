/*
 * Checks the folders offered as a library root, the storage information for the root in use, and
 * the small helpers behind both. The candidates come from a mount table written by the fixture and
 * from the environment, so the lists do not depend on the machine's own disks. The storage
 * information is more than a read: it saves the settings again and then prepares the library
 * layout before it answers, and a failing step ends it with that step's error. The last test
 * reaches both through the command runner as JSON.
 */
#include "library/root/root_choice.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file_io.hpp"
#include "library/root/library_layout.hpp"
#include "library/root/register_commands.hpp"
#include "library/store/register_commands.hpp"
#include "records/json_codec.hpp"
#include "support/command_runner.hpp"
#include "support/config_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = vantorel::library;
using vantorel::ManagerRootCandidate;
using vantorel::test::CommandRunner;
using vantorel::test::ConfigSandbox;
using vantorel::test::ScratchDir;
using Candidates = std::vector<ManagerRootCandidate>;

// ---------------------------------------------------------------------------------------------
// Candidates

class RootCandidates : public ::testing::Test {
protected:
    // The members below are initialised before this body runs, so the paths are ready. The two
    // disk folders must exist, because a mount point that is gone, like the fourth line of the
    // table, is not offered.
    RootCandidates() {
        fs::create_directories(disk_a_);
        fs::create_directories(disk_b_);
        // Block devices in table order (b before a), a pseudo file system, a device whose mount
        // point is gone, and b mounted a second time.
        ConfigSandbox::write(tables_.mountinfo,
                             "20 1 8:2 / " + disk_b_.string() + " rw - ext4 /dev/sda2 rw\n"
                             "21 1 0:5 / " + sandbox_.root().string() + " rw - tmpfs tmpfs rw\n"
                             "22 1 8:1 / " + disk_a_.string() + "/ rw shared:1 - ext4 /dev/sda1 rw\n"
                             "23 1 8:3 / " + (sandbox_.root() / "gone").string() + " rw - ext4 /dev/sda3 rw\n"
                             "24 1 8:2 / " + disk_b_.string() + " rw - ext4 /dev/sda2 rw\n");
    }

    Candidates candidates() const { return lib::list_manager_root_candidates(tables_); }

    // Has to stay the first member: the initialisers below read its root, and members are built in
    // the order of declaration.
    ConfigSandbox sandbox_;
    fs::path disk_a_ = sandbox_.root() / "disks" / "a";
    fs::path disk_b_ = sandbox_.root() / "disks" / "b";
    fs::path home_ = sandbox_.root() / "home";
    fs::path config_ = sandbox_.root() / "config";
    vantorel::base::DriveTables tables_{sandbox_.root() / "mountinfo", sandbox_.root() / "sys-block"};
};

// The order of the mount table is kept, so b comes before a, and its second mount adds nothing.
// The tmpfs line and the missing mount point are left out, and the slash at the end of a's mount
// point is gone from both label and path.
TEST_F(RootCandidates, MountPointsThenUserFoldersThenAppDataThenTheDefault) {
    // Only the documents folder is configured, with $HOME to be filled in. The desktop and
    // downloads entries fall back to their usual names below the home folder.
    ConfigSandbox::write(config_ / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/我的文档\"\n");
    const Candidates expected = {
        {disk_b_.string() + " 盘", disk_b_.string()},
        {disk_a_.string() + " 盘", disk_a_.string()},
        {"文档", (home_ / "我的文档").string()},
        {"桌面", (home_ / "Desktop").string()},
        {"下载", (home_ / "Downloads").string()},
        {"用户目录", home_.string()},
        {"应用数据", config_.string()},
        {"当前默认目录", sandbox_.config_dir().string()},
    };
    EXPECT_EQ(candidates(), expected);
}

// When home and app data are one folder, the path is already listed as the home folder, so the app
// data entry drops out. A relative or unset HOME removes the four entries built on it, while app
// data and the default root remain.
TEST_F(RootCandidates, HomeVariants) {
    struct Case {
        const char* name;
        std::optional<std::string> home;
        bool app_data_is_home;
        std::vector<std::string> labels;
    };
    const std::vector<std::string> disks = {disk_b_.string() + " 盘", disk_a_.string() + " 盘"};
    const auto with_disks = [&](std::vector<std::string> rest) {
        auto labels = disks;
        labels.insert(labels.end(), rest.begin(), rest.end());
        return labels;
    };
    const Case cases[] = {
        {"home equals app data", home_.string(), true, with_disks({"文档", "桌面", "下载", "用户目录", "当前默认目录"})},
        {"relative home", "relative/home", false, with_disks({"应用数据", "当前默认目录"})},
        {"unset home", std::nullopt, false, with_disks({"应用数据", "当前默认目录"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew in each round, so the variables of one case do not reach the next.
        vantorel::test::ScopedEnv env;
        if (c.home) env.set("HOME", *c.home);
        else env.unset("HOME");
        if (c.app_data_is_home) env.set("XDG_CONFIG_HOME", home_.string());
        std::vector<std::string> labels;
        for (const auto& candidate : candidates()) labels.push_back(candidate.label);
        EXPECT_EQ(labels, c.labels);
    }
}

// Paths are compared as text and the first label wins: the second entry for /data is dropped, and
// so is the relative path "data".
TEST(AddRootCandidate, KeepsTheFirstLabelOfAPathAndOnlyAbsolutePaths) {
    Candidates list;
    lib::add_root_candidate(list, "一", "/data");
    lib::add_root_candidate(list, "二", "/data");
    lib::add_root_candidate(list, "三", "data");
    lib::add_root_candidate(list, "四", "/data/");  // another text: kept
    EXPECT_EQ(list, (Candidates{{"一", "/data"}, {"四", "/data/"}}));
}

// ---------------------------------------------------------------------------------------------
// Storage information

class StorageInfo : public ::testing::Test {
protected:
    // Writes the file by hand instead of saving through the program, so that quotes, spaces or
    // slashes in the root reach the loader exactly as given.
    void settings(const std::string& root_text) {
        ConfigSandbox::write(sandbox_.config_dir() / "settings.json",
                             nlohmann::json{{"rootDirectory", root_text}, {"activeWorkspace", "max"}}.dump());
    }

    ConfigSandbox sandbox_;
    // Just a path; the folder is not created here, so its presence later shows that the layout was
    // prepared.
    fs::path root_ = sandbox_.root() / "lib";
};

TEST_F(StorageInfo, AnswersEighteenKeysForTheCleanedRootAndPreparesIt) {
    settings(" \"" + root_.string() + "\" ");
    const auto info = lib::get_manager_storage_info();
    ASSERT_TRUE(info) << info.error();
    const std::string r = root_.string();
    const std::string w = r + "/vantorel/max";
    // An ordered_json compares its keys in sequence, so this fixes their order as well as their
    // values. Note that downloads and the shared library lie beside the workspace folder, not in
    // it.
    const nlohmann::ordered_json expected = {
        {"rootDirectory", r},
        {"workspace", "max"},
        {"enabledWorkspaces", {"blender", "max"}},
        {"enabledRenderersByWorkspace", {{"blender", {"blender"}}, {"max", {"vray", "corona"}}}},
        {"workspaceDirectory", w},
        {"usingDefaultRoot", false},
        {"configFile", (sandbox_.config_dir() / "settings.json").string()},
        {"installedFile", w + "/records/installed.json"},
        {"exportNamesFile", w + "/profiles/blender-export-names.json"},
        {"resourceCategoriesFile", w + "/profiles/resource-categories.json"},
        {"resourceFilesFile", w + "/records/library.db"},
        {"assetLibraryDirectory", w + "/Library"},
        {"sharedAssetLibraryDirectory", r + "/vantorel/shared/Library"},
        {"pluginsDirectory", w + "/plugins"},
        {"resourcesDirectory", w + "/resources"},
        {"downloadsDirectory", r + "/vantorel/updates"},
        {"tempDirectory", w + "/temp"},
        {"migrationWarning", ""},
    };
    EXPECT_EQ(nlohmann::ordered_json::parse(vantorel::json::to_compact(*info)), expected);
    // Asking for the information has prepared the root: it did not exist before the call and now
    // carries the layout's ready mark.
    EXPECT_TRUE(fs::exists(root_ / "vantorel" / ".layout-v4-ready"));
    EXPECT_EQ(ScratchDir::read(sandbox_.config_dir() / "data-root.txt"), r + "/vantorel");
    // The settings were saved again in the program's own form.
    EXPECT_NE(ScratchDir::read(sandbox_.config_dir() / "settings.json").find("\n  \"rootDirectory\""),
              std::string::npos);
}

// The slash is ignored when the root is compared with the settings folder; comparing plain texts
// would report a root of the user's own.
TEST_F(StorageInfo, TheSettingsFolderWithATrailingSlashIsTheDefaultRoot) {
    settings(sandbox_.config_dir().string() + "/");
    const auto info = lib::get_manager_storage_info();
    ASSERT_TRUE(info) << info.error();
    EXPECT_TRUE(info->using_default_root);
}

TEST_F(StorageInfo, AFailingStepAnswersItsTextAlone) {
    // The layout cannot be made under a file.
    ConfigSandbox::write(sandbox_.root() / "file", "x");
    // "file" is a regular file, so no folder can be made below it and the layout step fails after
    // the settings were read.
    settings((sandbox_.root() / "file" / "lib").string());
    const auto layout = lib::get_manager_storage_info();
    ASSERT_FALSE(layout);
    // Compared with the error of the layout step called directly: the text must come through with
    // nothing added.
    EXPECT_EQ(layout.error(), lib::ensure_library_layout_cached(sandbox_.root() / "file" / "lib").error());

    // The settings cannot be written: nothing else happens.
    settings(root_.string());
    const std::string before = ScratchDir::read(sandbox_.config_dir() / "settings.json");
    vantorel::base::FileFaults failing_rename;
    // Fails each rename, whatever its target. It is installed after settings.json is in place and
    // stays to the end of the test.
    failing_rename.rename = [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::io_error); };
    const vantorel::base::ScopedFileFaults faults(failing_rename);
    const auto saved = lib::get_manager_storage_info();
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find(std::make_error_code(std::errc::io_error).message()), std::string::npos)
        << saved.error();
    // The file is replaced by a rename, so when that fails the old content is still whole.
    EXPECT_EQ(ScratchDir::read(sandbox_.config_dir() / "settings.json"), before);
    // The save comes before the layout: a root that could not be recorded is not created either.
    EXPECT_FALSE(fs::exists(root_));
}

// A missing path and a regular file answer false just like an empty folder, so a caller needs no
// check of its own beforehand.
TEST(FolderHasEntries, MissingEmptyAndFilledFolders) {
    ScratchDir dir;
    EXPECT_EQ(lib::folder_has_entries(dir / "missing"), false);
    dir.write("file", "x");
    EXPECT_EQ(lib::folder_has_entries(dir / "file"), false);
    fs::create_directories(dir / "empty");
    EXPECT_EQ(lib::folder_has_entries(dir / "empty"), false);
    EXPECT_EQ(lib::folder_has_entries(dir.root()), true);
}

TEST(RootCommands, AnswerThroughTheRunner) {
    ConfigSandbox sandbox;
    const CommandRunner runner([](vantorel::commands::CommandRegistry& registry) { lib::register_store_commands(registry); lib::register_root_commands(registry); });
    const auto candidates = runner.call("list_manager_root_candidates", nlohmann::json::object());
    ASSERT_TRUE(candidates.ok) << candidates.text;
    // The default root closes the list, so back() finds it however many disks the machine has.
    EXPECT_EQ(nlohmann::json::parse(candidates.text).back(),
              (nlohmann::json{{"label", "当前默认目录"}, {"path", sandbox.config_dir().string()}}));
    const auto info = runner.call("get_manager_storage_info", nlohmann::json::object());
    ASSERT_TRUE(info.ok) << info.text;
    // The test writes no settings, so the root in use is the default one.
    EXPECT_EQ(nlohmann::json::parse(info.text).at("usingDefaultRoot"), true);
    runner.shell()->shutdown();
}

}  // namespace
