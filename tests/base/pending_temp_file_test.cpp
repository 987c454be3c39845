#include "base/pending_temp_file.hpp"

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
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
