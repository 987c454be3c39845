// The device id as a user reads it through the runner program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/config_sandbox.hpp"
#include "support/invoke_program.hpp"
#include "support/scratch_dir.hpp"

namespace {

// Both runs share one sandbox, so the second finds what the first left there; the id must outlive
// a single run.
TEST(AccountRunner, TheDeviceIdIsMadeOnceAndThenKept) {
    vantorel::test::ConfigSandbox sandbox;
    const auto first = vantorel::test::run_invoke_program({"get_client_device_id", "{}"});
    ASSERT_EQ(first.status, 0) << first.out;
    const auto id = nlohmann::json::parse(first.out).get<std::string>();
    // The id is 64 lower-case hex digits, so upper-case digits or a trailing newline would fail
    // here.
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // The printed answer is JSON and is parsed first; the file is compared with the bare id,
    // without quotes.
    EXPECT_EQ(vantorel::test::ScratchDir::read(sandbox.config_dir() / "client-device-id"), id);

    const auto second = vantorel::test::run_invoke_program({"get_client_device_id", "{}"});
    EXPECT_EQ(second.out, first.out);
}

TEST(AccountRunner, AFreshMessageFolderLoadsNoMessages) {
    vantorel::test::ConfigSandbox sandbox;
    // Set before the run so that it takes effect; the test does not create this folder itself.
    sandbox.env().set("VANTOREL_MESSAGES_DIR", (sandbox.root() / "messages").string());
    const auto run = vantorel::test::run_invoke_program({"message_records_load", "{}"});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(nlohmann::json::parse(run.out), nlohmann::json::array());
    // Loading alone creates the folder and the database, even though there is nothing to return.
    EXPECT_TRUE(std::filesystem::is_regular_file(sandbox.root() / "messages" / "messages.db"));
}

}  // namespace
