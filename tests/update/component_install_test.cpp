#include "update/component_install.hpp"

#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;
using update::ComponentFile;

base::FileFaults rename_fault(std::function<std::error_code(const fs::path&, const fs::path&)> hook) {
    base::FileFaults faults;
    faults.rename = std::move(hook);
    return faults;
}

// Every stage file left anywhere under the folder.
std::vector<fs::path> stage_files(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(".vantorel-stage-")) found.push_back(entry.path());
    }
    return found;
}

// The timestamp folders of a folder's backup area.
std::set<std::string> backup_stamps(const fs::path& folder) {
    const auto area = folder / ".vantorel-component-backups";
    if (!fs::exists(area)) return {};
    return ScratchDir::names_in(area);
}

TEST(ComponentInstall, FilesAlreadyRightChangeNothing) {
    ScratchDir dir;
    dir.write("a/one.mse", "one");
    dir.write("b/two.dll", "two");
    dir.write("c/real.py", "three");
    fs::create_symlink(dir / "c" / "real.py", dir / "b" / "linked.py");
    const auto changed = update::install_component_files_locked(
        {{dir / "a/one.mse", "one"}, {dir / "b/two.dll", "two"}, {dir / "b/linked.py", "three"}});
    EXPECT_EQ(changed, false);
    EXPECT_TRUE(stage_files(dir.root()).empty());
    EXPECT_TRUE(backup_stamps(dir / "a").empty());
    EXPECT_TRUE(backup_stamps(dir / "b").empty());
    EXPECT_TRUE(fs::is_symlink(dir / "b/linked.py"));
}

TEST(ComponentInstall, ReplacesWithOneBackupStampAcrossFolders) {
    ScratchDir dir;
    dir.write("a/one.mse", "old one");
    dir.write("b/two.dll", "old two");
    const auto changed = update::install_component_files_locked(
        {{dir / "a/one.mse", "new one"}, {dir / "b/two.dll", "new two"}, {dir / "c/new/three.py", "three"}});
    EXPECT_EQ(changed, true);
    EXPECT_EQ(ScratchDir::read(dir / "a/one.mse"), "new one");
    EXPECT_EQ(ScratchDir::read(dir / "b/two.dll"), "new two");
    EXPECT_EQ(ScratchDir::read(dir / "c/new/three.py"), "three");

    const auto stamps_a = backup_stamps(dir / "a");
    ASSERT_EQ(stamps_a.size(), 1u);
    EXPECT_EQ(backup_stamps(dir / "b"), stamps_a);
    EXPECT_TRUE(backup_stamps(dir / "c/new").empty());  // an absent target has nothing to back up
    const auto stamp = *stamps_a.begin();
    EXPECT_EQ(ScratchDir::read(dir / "a/.vantorel-component-backups" / stamp / "one.mse.backup"), "old one");
    EXPECT_EQ(ScratchDir::read(dir / "b/.vantorel-component-backups" / stamp / "two.dll.backup"), "old two");
    EXPECT_TRUE(stage_files(dir.root()).empty());
}

TEST(ComponentInstall, RefusesALinkWithOtherContentAndATargetWithoutFolder) {
    ScratchDir dir;
    dir.write("real.dll", "linked content");
    fs::create_symlink(dir / "real.dll", dir / "core.dll");
    dir.write("first.dll", "old");
    EXPECT_EQ(update::install_component_files_locked({{dir / "first.dll", "new"}, {dir / "core.dll", "other content"}}),
              std::unexpected(std::string("linked component requires review")));
    EXPECT_EQ(ScratchDir::read(dir / "first.dll"), "old");
    EXPECT_EQ(ScratchDir::read(dir / "real.dll"), "linked content");
    EXPECT_TRUE(stage_files(dir.root()).empty());

    EXPECT_EQ(update::install_component_files_locked({{"core.dll", "x"}}),
              std::unexpected(std::string("missing component directory")));
    EXPECT_EQ(update::stage_component_file("/", "x"), std::unexpected(std::string("missing component directory")));
}

// Another program changes a later target after staging: the earlier targets get their previous
// bytes back, a created one disappears, and no stage file stays.
TEST(ComponentInstall, TargetChangedBeforeReplacementRollsBack) {
    ScratchDir dir;
    dir.write("a/one.mse", "old one");
    dir.write("b/three.dll", "old three");
    const fs::path one = dir / "a/one.mse", two = dir / "a/two.mcr", three = dir / "b/three.dll";
    base::ScopedFileFaults faults(rename_fault([&](const fs::path&, const fs::path& to) {
        if (to == two) ScratchDir::write_at(three, "changed by another program");
        return std::error_code();
    }));
    const auto result = update::install_component_files_locked({{one, "new one"}, {two, "new two"}, {three, "new three"}});
    EXPECT_EQ(result, std::unexpected(std::string("component changed before replacement")));
    EXPECT_EQ(ScratchDir::read(one), "old one");
    EXPECT_FALSE(fs::exists(two));
    EXPECT_EQ(ScratchDir::read(three), "changed by another program");
    EXPECT_TRUE(stage_files(dir.root()).empty());
}

// A rename that fails during the rollback as well: the first error with the repair note, and the
// previous content is still in the backup folder.
TEST(ComponentInstall, FailedRollbackSaysRepairIsNeeded) {
    ScratchDir dir;
    dir.write("a/one.mse", "old one");
    dir.write("a/two.mse", "old two");
    const fs::path one = dir / "a/one.mse", two = dir / "a/two.mse";
    bool two_failed = false;
    base::ScopedFileFaults faults(rename_fault([&](const fs::path&, const fs::path& to) {
        if (to == two) two_failed = true;
        if (to == two || (to == one && two_failed)) return std::make_error_code(std::errc::device_or_resource_busy);
        return std::error_code();
    }));
    const auto result = update::install_component_files_locked({{one, "new one"}, {two, "new two"}});
    const std::string busy = std::make_error_code(std::errc::device_or_resource_busy).message();
    EXPECT_EQ(result, std::unexpected(busy + "; component rollback needs repair; original files are backed up"));
    EXPECT_EQ(ScratchDir::read(one), "new one");
    EXPECT_EQ(ScratchDir::read(two), "old two");
    const auto stamps = backup_stamps(dir / "a");
    ASSERT_EQ(stamps.size(), 1u);
    EXPECT_EQ(ScratchDir::read(dir / "a/.vantorel-component-backups" / *stamps.begin() / "one.mse.backup"), "old one");
    EXPECT_TRUE(stage_files(dir.root()).empty());
}

TEST(ComponentInstall, ReplacementFailureRestoresEarlierTargets) {
    ScratchDir dir;
    dir.write("a/one.mse", "old one");
    const fs::path one = dir / "a/one.mse", two = dir / "a/two.mse";
    base::ScopedFileFaults faults(rename_fault([&](const fs::path&, const fs::path& to) {
        return to == two ? std::make_error_code(std::errc::permission_denied) : std::error_code();
    }));
    EXPECT_EQ(update::install_component_files_locked({{one, "new one"}, {two, "new two"}}),
              std::unexpected(std::make_error_code(std::errc::permission_denied).message()));
    EXPECT_EQ(ScratchDir::read(one), "old one");
    EXPECT_FALSE(fs::exists(two));
    EXPECT_TRUE(stage_files(dir.root()).empty());
}

TEST(ComponentInstall, StageFileIsVerifiedAndNamed) {
    ScratchDir dir;
    const auto stage = update::stage_component_file(dir / "new/folder/core.dll", "bytes");
    ASSERT_TRUE(stage) << stage.error();
    EXPECT_EQ(stage->parent_path(), dir / "new/folder");
    EXPECT_TRUE(stage->filename().string().starts_with(".vantorel-stage-"));
    EXPECT_TRUE(stage->filename().string().ends_with("-" + std::to_string(::getpid())));
    EXPECT_EQ(ScratchDir::read(*stage), "bytes");

    // A write cut short leaves no stage file.
    base::FileFaults short_write;
    short_write.write_capacity = [](const fs::path&) { return std::optional<std::size_t>(2); };
    base::ScopedFileFaults faults(short_write);
    EXPECT_FALSE(update::stage_component_file(dir / "other/core.dll", "bytes"));
    EXPECT_TRUE(stage_files(dir / "other").empty());
}

TEST(ComponentBackups, RenamesScriptsInStampFoldersOnly) {
    ScratchDir dir;
    const auto area = dir / "startup/.vantorel-component-backups";
    dir.write("startup/.vantorel-component-backups/123/VantorelMaxBridge.mse", "bridge");
    dir.write("startup/.vantorel-component-backups/123/Rules.MS", "rules");
    dir.write("startup/.vantorel-component-backups/123/core.dll", "dll");
    dir.write("startup/.vantorel-component-backups/12a/VantorelMaxBridge.mse", "lettered");
    fs::create_directories(area / "123" / "deeper.py");

    EXPECT_EQ(update::component_backup_file_path("/a/b/VantorelMaxBridge.mse"), "VantorelMaxBridge.mse.backup");
    EXPECT_EQ(update::move_component_to_backup(dir / "startup"), true);
    EXPECT_EQ(ScratchDir::names_in(area / "123"),
              (std::set<std::string>{"VantorelMaxBridge.mse.backup", "Rules.MS.backup", "core.dll", "deeper.py"}));
    EXPECT_EQ(ScratchDir::read(area / "123/VantorelMaxBridge.mse.backup"), "bridge");
    EXPECT_EQ(ScratchDir::names_in(area / "12a"), std::set<std::string>{"VantorelMaxBridge.mse"});
    EXPECT_EQ(update::move_component_to_backup(dir / "startup"), false);  // nothing left to rename
    EXPECT_EQ(update::move_component_to_backup(dir / "no-backups"), false);

    dir.write("startup/.vantorel-component-backups/456/VantorelMaxBridge.mse", "new");
    dir.write("startup/.vantorel-component-backups/456/VantorelMaxBridge.mse.backup", "taken");
    EXPECT_EQ(update::move_component_to_backup(dir / "startup"),
              std::unexpected(std::string("component backup destination already exists")));
    EXPECT_EQ(ScratchDir::read(area / "456/VantorelMaxBridge.mse"), "new");

    // A backup area that is a link (or a file) is refused, and so is an installation there.
    fs::create_directories(dir / "elsewhere");
    fs::create_directories(dir / "linked");
    fs::create_directory_symlink(dir / "elsewhere", dir / "linked/.vantorel-component-backups");
    const std::string not_directory = "component backup directory is not a regular directory";
    EXPECT_EQ(update::move_component_to_backup(dir / "linked"), std::unexpected(not_directory));
    EXPECT_EQ(update::install_component_files_locked({{dir / "linked/core.dll", "x"}}), std::unexpected(not_directory));
    EXPECT_FALSE(fs::exists(dir / "linked/core.dll"));
}

// A thread that ended abnormally while holding the lock does not block later installations.
TEST(ComponentInstall, LockIsTakenAfterAnAbnormalHolder) {
    ScratchDir dir;
    update::component_file_lock().poison_for_test();
    EXPECT_EQ(update::install_component_files_locked({{dir / "core.dll", "x"}}), true);
}

}  // namespace
}  // namespace vantorel
