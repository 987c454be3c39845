#include "base/pending_temp_file.hpp"

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/json_files.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel::base;
using vantorel::test::ScratchDir;

TempFileBeside filled_temp(const fs::path& target, const std::string& bytes) {
    auto temp = create_temp_file_beside(target);
    EXPECT_TRUE(temp.has_value());
    EXPECT_TRUE(write_all(temp->file.get(), *temp->guard.path(), bytes).has_value());
    EXPECT_TRUE(temp->file.close().has_value());
    return std::move(*temp);
}

TEST(PendingTempFile, DroppedWhilePendingDeletesItsFile) {
    ScratchDir dir;
    fs::path temp_path;
    {
        auto temp = filled_temp(dir / "state.json", "x");
        temp_path = *temp.guard.path();
        EXPECT_EQ(temp_path.parent_path(), dir.root());
        EXPECT_TRUE(fs::exists(temp_path));
    }
    EXPECT_FALSE(fs::exists(temp_path));
    EXPECT_TRUE(ScratchDir::names_in(dir.root()).empty());
}

TEST(PendingTempFile, TwoTempFilesBesideOneTargetNeverShareAName) {
    ScratchDir dir;
    auto first = create_temp_file_beside(dir / "state.json");
    auto second = create_temp_file_beside(dir / "state.json");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first->guard.path(), *second->guard.path());
}

TEST(PendingTempFile, ReplacingCommitReplacesTheTarget) {
    ScratchDir dir;
    const auto target = dir.write("settings.json", "old");
    auto temp = filled_temp(target, "new");
    ASSERT_TRUE(commit_temp_file_replacing(std::move(temp.guard), target).has_value());
    EXPECT_EQ(ScratchDir::read(target), "new");
    EXPECT_EQ(ScratchDir::names_in(dir.root()), std::set<std::string>{"settings.json"});

    // The guard was consumed: a second commit finds nothing to commit.
    EXPECT_EQ(commit_temp_file_replacing(std::move(temp.guard), target).error(), "临时文件已提交。");
}

TEST(PendingTempFile, FailedReplacingCommitDeletesTheTemporaryFile) {
    ScratchDir dir;
    dir.write("occupied/inside.txt", "i");  // a non-empty folder cannot be replaced by a file
    auto temp = filled_temp(dir / "occupied", "new");
    EXPECT_EQ(commit_temp_file_replacing(std::move(temp.guard), dir / "occupied").error(), "Is a directory");
    EXPECT_EQ(ScratchDir::names_in(dir.root()), std::set<std::string>{"occupied"});
}

TEST(PendingTempFile, NoReplaceCommit) {
    ScratchDir dir;
    const auto existing = dir.write("setup.msi", "original");
    auto temp = filled_temp(existing, "download");
    EXPECT_EQ(commit_temp_file_no_replace(std::move(temp.guard), existing).error(), "File exists");
    EXPECT_EQ(ScratchDir::read(existing), "original");
    EXPECT_EQ(ScratchDir::names_in(dir.root()), std::set<std::string>{"setup.msi"});
    EXPECT_EQ(commit_temp_file_no_replace(std::move(temp.guard), existing).error(), "临时下载文件已被提交");

    auto fresh = filled_temp(dir / "setup-2.msi", "download");
    ASSERT_TRUE(commit_temp_file_no_replace(std::move(fresh.guard), dir / "setup-2.msi").has_value());
    EXPECT_EQ(ScratchDir::read(dir / "setup-2.msi"), "download");
    EXPECT_EQ(ScratchDir::names_in(dir.root()), (std::set<std::string>{"setup.msi", "setup-2.msi"}));
}

TEST(PendingTempFile, TakesOverAnExistingPartialFile) {
    ScratchDir dir;
    const auto partial = dir.write(".download.part", "bytes");
    {
        PendingTempFile guard(partial);
        PendingTempFile moved(std::move(guard));
        EXPECT_FALSE(guard.path().has_value());
        EXPECT_EQ(moved.path(), partial);
    }
    EXPECT_FALSE(fs::exists(partial));
}

// ---- atomic writes with a caller's options -----------------------------------------------------

std::string step_name(AtomicWriteStep step) {
    switch (step) {
        case AtomicWriteStep::create: return "create";
        case AtomicWriteStep::no_free_name: return "no_free_name";
        case AtomicWriteStep::write: return "write";
        case AtomicWriteStep::sync_file: return "sync_file";
        case AtomicWriteStep::close: return "close";
        case AtomicWriteStep::rename: return "rename";
        case AtomicWriteStep::sync_folder: return "sync_folder";
    }
    return "?";
}

AtomicWriteOptions naming_the_step() {
    AtomicWriteOptions options;
    options.failure_text = [](AtomicWriteStep step, const std::string& error) {
        return step_name(step) + ": " + error;
    };
    return options;
}

// The seams' fault for a step: the written bytes stop short, the flush fails, the rename fails.
FileFaults fault_at(AtomicWriteStep step) {
    FileFaults faults;
    if (step == AtomicWriteStep::write)
        faults.write_capacity = [](const fs::path&) { return std::optional<std::size_t>(1); };
    if (step == AtomicWriteStep::sync_file)
        faults.fsync = [](const fs::path&) { return std::error_code(EIO, std::system_category()); };
    if (step == AtomicWriteStep::rename)
        faults.rename = [](const fs::path&, const fs::path&) { return std::error_code(EXDEV, std::system_category()); };
    return faults;
}

// Each failure reaches the caller's text with its own step; the target keeps its old bytes and
// no temporary file is left.
TEST(AtomicWrite, CallerTextNamesTheFailedStep) {
    ScratchDir dir;
    const auto file = dir.write("queue.json", "old");
    const std::vector<std::pair<AtomicWriteStep, std::string>> cases{
        {AtomicWriteStep::write, "write: No space left on device"},
        {AtomicWriteStep::sync_file, "sync_file: Input/output error"},
        {AtomicWriteStep::rename, "rename: Invalid cross-device link"},
    };
    for (const auto& [step, error] : cases) {
        SCOPED_TRACE(error);
        ScopedFileFaults scoped(fault_at(step));
        EXPECT_EQ(write_file_atomically(file, "new", naming_the_step()).error(), error);
        EXPECT_EQ(ScratchDir::read(file), "old");
        EXPECT_EQ(ScratchDir::names_in(dir.root()), std::set<std::string>{"queue.json"});
    }

    auto elsewhere = naming_the_step();
    elsewhere.temp_path = [&dir] { return dir / "missing" / "temp"; };
    EXPECT_EQ(write_file_atomically(file, "new", elsewhere).error(), "create: No such file or directory");
}

// The caller's names are tried in turn, as many as it allows; names already taken stay as they are.
TEST(AtomicWrite, TriesTheCallersNamesUpToItsLimit) {
    ScratchDir dir;
    const auto file = dir / "list.json";
    dir.write("t0", "held");
    dir.write("t1", "held");
    for (const int attempts : {2, 3, 0}) {
        SCOPED_TRACE(attempts);
        auto options = naming_the_step();
        options.attempts = attempts;
        int n = 0;
        options.temp_path = [&dir, &n] { return dir / ("t" + std::to_string(n++)); };
        auto written = write_file_atomically(file, "new", options);
        if (attempts == 2) {
            EXPECT_EQ(written.error(), "no_free_name: File exists");
            EXPECT_FALSE(fs::exists(file));
        } else {
            EXPECT_TRUE(written.has_value());
            EXPECT_EQ(ScratchDir::read(file), "new");
        }
        EXPECT_EQ(ScratchDir::read(dir / "t0"), "held");
        EXPECT_EQ(ScratchDir::read(dir / "t1"), "held");
        EXPECT_EQ(ScratchDir::names_in(dir.root()).size(), attempts == 2 ? 2u : 3u);
    }
}

// A failed flush of the folder fails the write (the new bytes are in place by then) unless the
// caller ignores late failures.
TEST(AtomicWrite, FolderFlushFailureCountsUnlessIgnored) {
    ScratchDir dir;
    const auto file = dir.write("queue.json", "old");
    FileFaults faults;
    faults.fsync = [folder = dir.root()](const fs::path& path) {
        return path == folder ? std::error_code(EIO, std::system_category()) : std::error_code();
    };
    ScopedFileFaults scoped(std::move(faults));
    EXPECT_EQ(write_file_atomically(file, "new", naming_the_step()).error(), "sync_folder: Input/output error");
    EXPECT_EQ(ScratchDir::read(file), "new");
    auto lenient = naming_the_step();
    lenient.ignore_late_failures = true;
    EXPECT_TRUE(write_file_atomically(file, "newer", lenient).has_value());
    EXPECT_EQ(ScratchDir::read(file), "newer");
}

// The caller's permission bits; a stop before the rename leaves the old target and the new bytes
// in the temporary file.
TEST(AtomicWrite, ModeAndStopBeforeTheRename) {
    ScratchDir dir;
    const auto file = dir.write("list.json", "old");
    AtomicWriteOptions options;
    options.mode = 0600;
    ASSERT_TRUE(write_file_atomically(file, "new", options).has_value());
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    fs::path stopped_at;
    options.before_rename = [&stopped_at](const fs::path& temp) {
        stopped_at = temp;
        return false;
    };
    ASSERT_TRUE(write_file_atomically(file, "newer", options).has_value());
    EXPECT_EQ(ScratchDir::read(file), "new");
    EXPECT_EQ(stopped_at.parent_path(), dir.root());
    EXPECT_EQ(ScratchDir::read(stopped_at), "newer");  // left behind, as after a crash
}

// ---- JSON state files ------------------------------------------------------------------------

using Texts = std::vector<std::string>;

TEST(JsonStateFiles, WritesIndentedJsonWithoutFinalLineBreak) {
    ScratchDir dir;
    const auto file = dir / "profiles/deeper/list.json";
    ASSERT_TRUE(write_pretty_json_file(file, Texts{"a", "木"}).has_value());
    EXPECT_EQ(ScratchDir::read(file), "[\n  \"a\",\n  \"木\"\n]");
    EXPECT_EQ(ScratchDir::names_in(file.parent_path()), std::set<std::string>{"list.json"});

    EXPECT_EQ(read_optional_json_file<Texts>(file).value(), Texts({"a", "木"}));
}

TEST(JsonStateFiles, FailedWritesLeaveTheOldFileAndNoTemporaryFile) {
    ScratchDir dir;
    const auto file = dir.write("installed.json", "[\n  \"old\"\n]");
    const Texts replacement{"new-1", "new-2", "new-3"};
    const auto full_size = vantorel::json::to_pretty(replacement).size();

    struct Case {
        const char* name;
        FileFaults faults;
        std::string error;
    };
    std::vector<Case> cases;
    {
        FileFaults faults;
        faults.write_capacity = [full_size](const fs::path&) { return std::optional<std::size_t>(full_size / 2); };
        cases.push_back({"write stops half-way", std::move(faults), "No space left on device"});
    }
    {
        FileFaults faults;
        faults.fsync = [](const fs::path&) { return std::error_code(EIO, std::system_category()); };
        cases.push_back({"flush fails", std::move(faults), "Input/output error"});
    }
    {
        FileFaults faults;
        faults.rename = [](const fs::path&, const fs::path&) { return std::error_code(EXDEV, std::system_category()); };
        cases.push_back({"rename fails", std::move(faults), "Invalid cross-device link"});
    }
    for (auto& c : cases) {
        ScopedFileFaults scoped(std::move(c.faults));
        EXPECT_EQ(write_pretty_json_file(file, replacement).error(), c.error) << c.name;
        EXPECT_EQ(ScratchDir::read(file), "[\n  \"old\"\n]") << c.name;
        EXPECT_EQ(ScratchDir::names_in(dir.root()), std::set<std::string>{"installed.json"}) << c.name;
    }
}

TEST(JsonStateFiles, ParentThatIsAFileFails) {
    ScratchDir dir;
    dir.write("profiles", "not a folder");
    EXPECT_EQ(write_pretty_json_file(dir / "profiles/resource-files.json", Texts{}).error(), "Not a directory");
}

TEST(JsonStateFiles, ReadOptionalJsonFile) {
    ScratchDir dir;
    EXPECT_EQ(read_optional_json_file<Texts>(dir / "missing.json").value(), std::nullopt);
    EXPECT_EQ(read_optional_json_file<Texts>(dir.root()).value(), std::nullopt);
    fs::create_symlink("loop.json", dir / "loop.json");
    EXPECT_EQ(read_optional_json_file<Texts>(dir / "loop.json").value(), std::nullopt);

    const auto broken = dir.write("broken.json", "[\"a\",");
    EXPECT_EQ(read_optional_json_file<Texts>(broken).error(),
              "读取 " + broken.string() + " 失败：EOF while parsing a value at line 1 column 5");

    const auto wrong = dir.write("wrong.json", "{\n  \"a\": 1\n}");
    EXPECT_EQ(read_optional_json_file<Texts>(wrong).error(),
              "读取 " + wrong.string() + " 失败：invalid type: map, expected a sequence at line 1 column 0");

    const auto latin1 = dir.write("latin1.json", "[\"caf\xe9\"]");
    EXPECT_EQ(read_optional_json_file<Texts>(latin1).error(), invalid_utf8_error_text());
    EXPECT_EQ(invalid_utf8_error_text(), "Invalid or incomplete multibyte or wide character");
}

}  // namespace
