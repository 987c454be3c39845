/*
 * Checks how the outcome of an update installation is picked up from a JSON file in the update
 * folder: it is handed over once, and the file and the restart marker are then removed. The
 * fixture writes both files into a sandboxed library and calls the registered command, so the
 * answers are the ones the front end gets. A file that cannot be read as text is kept, unlike one
 * with broken JSON. The last test calls the parser directly.
 */
#include "update/update_install_result.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/command_runner.hpp"
#include "support/config_sandbox.hpp"
#include "support/library_sandbox.hpp"
#include "update/register_commands.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;

class TakeUpdateInstallResult : public ::testing::Test {
protected:
    fs::path updates() const { return sandbox_.library_root() / "vantorel" / "updates"; }
    fs::path result_file() const { return updates() / "install-update-result.json"; }
    // The name carries a version, which has to match the one update_unelevation_marker_path()
    // uses.
    fs::path marker() const { return updates() / "install-update-unelevation-attempted-0.2.13.marker"; }
    void write_result(const std::string& bytes) const { test::ConfigSandbox::write(result_file(), bytes); }
    void write_marker() const { test::ConfigSandbox::write(marker(), ""); }
    platform::Answer take() const { return runner_.call("take_update_install_result", nlohmann::json::object()); }

    // Declared before the runner, so the sandbox is in place when the commands are registered and
    // outlives them.
    test::LibrarySandbox sandbox_;
    test::CommandRunner runner_{update::register_commands};
};

TEST_F(TakeUpdateInstallResult, PathsLieInTheUpdateFolder) {
    EXPECT_EQ(update::update_unelevation_marker_path(), marker());
    EXPECT_EQ(update::update_result_path(), result_file());
}

// The steps build on each other: each take() has to clear the folder for the next one.
TEST_F(TakeUpdateInstallResult, HandsEachOutcomeOverOnce) {
    // Nothing to report: null, and a marker left from a restart is deleted.
    write_marker();
    EXPECT_EQ(take(), platform::Answer::success("null"));
    EXPECT_FALSE(fs::exists(marker()));

    // With a byte order mark and only the status.
    write_result("\xEF\xBB\xBF  {\"status\":\"success\",\"extra\":1}\r\n");
    write_marker();
    const auto first = take();
    ASSERT_TRUE(first.ok) << first.text;
    // Only the status is required. A missing exit code becomes 0, missing texts become empty and
    // unknown keys are dropped.
    EXPECT_EQ(nlohmann::json::parse(first.text),
              nlohmann::json::parse(R"({"status":"success","exitCode":0,"message":"","expectedVersion":""})"));
    EXPECT_FALSE(fs::exists(result_file()));
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(take(), platform::Answer::success("null"));

    // A broken file is reported once; the next call finds nothing.
    write_result(R"({"status":)");
    // The text stops after the colon. The file is removed although parsing fails, or the same
    // error would come back at every call.
    const auto broken = take();
    EXPECT_FALSE(broken.ok);
    EXPECT_TRUE(broken.text.starts_with("更新安装结果格式无效：")) << broken.text;
    EXPECT_EQ(take(), platform::Answer::success("null"));

    // A record without its status is just as invalid.
    write_result(R"({"exitCode":0})");
    // The text is 14 characters long, so column 14 is the closing brace, where the missing field
    // is noticed.
    EXPECT_EQ(take(), platform::Answer::failure("更新安装结果格式无效：missing field `status` at line 1 column 14"));

    // Only white space and byte order marks: null, both files gone.
    write_result("\xEF\xBB\xBF\xEF\xBB\xBF \n");
    write_marker();
    EXPECT_EQ(take(), platform::Answer::success("null"));
    EXPECT_FALSE(fs::exists(result_file()));
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(TakeUpdateInstallResult, KeepsWhatCannotBeRead) {
    // The byte 0xFF occurs nowhere in valid UTF-8, so this fails while reading, before any JSON is
    // parsed. Both files then stay.
    write_result("{\"status\":\"error\xff\"}");
    write_marker();
    const auto answer = take();
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.text.starts_with("无法读取更新安装结果：")) << answer.text;
    EXPECT_TRUE(fs::exists(result_file()));
    EXPECT_TRUE(fs::exists(marker()));

    // A folder at the result path is no result.
    fs::remove(result_file());
    // The file has to go first, as a folder cannot be made at a path a file holds. The marker is
    // still there from the step above and is cleared as if there were no result.
    fs::create_directories(result_file());
    EXPECT_EQ(take(), platform::Answer::success("null"));
    EXPECT_TRUE(fs::is_directory(result_file()));
    EXPECT_FALSE(fs::exists(marker()));
}

TEST(UpdateInstallResultText, FullRecordAndUnknownKeys) {
    const auto parsed = update::parse_update_install_result(
        R"({"status":"error","exitCode":1603,"message":"Install failed.","expectedVersion":"0.2.14","x":[1]})");
    // Two layers: the outer one tells whether parsing worked, the inner one whether there was a
    // record. Both must hold before the fields are read.
    ASSERT_TRUE(parsed && *parsed);
    EXPECT_EQ((*parsed)->exit_code, 1603);
    EXPECT_EQ((*parsed)->message, "Install failed.");
    EXPECT_EQ((*parsed)->expected_version, "0.2.14");
}

}  // namespace
}  // namespace vantorel
