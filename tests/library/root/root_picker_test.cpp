// The library's root picker command, answered through the dispatcher with scripted picker answers.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "library/root/register_commands.hpp"
#include "library/store/register_commands.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/command_runner.hpp"

namespace {

using vantorel::platform::Answer;

TEST(RootPicker, AnswersTheChosenFolderNullOrThePickersMessage) {
    const vantorel::test::CommandRunner runner([](vantorel::commands::CommandRegistry& registry) { vantorel::library::register_store_commands(registry); vantorel::library::register_root_commands(registry); });
    const auto& shell = runner.shell();
    // The shell hands out scripted answers in order, one per call: a chosen path, an empty
    // optional for no choice, then an error.
    shell->push_folder_answer(std::optional<std::string>("/srv/资源 库"));
    shell->push_folder_answer(std::optional<std::string>{});
    shell->push_folder_answer(std::unexpected(std::string("无法读取所选文件夹路径。")));
    const auto pick = [&] { return runner.call("select_manager_root_directory", nlohmann::json::object()); };
    // A success carries JSON text, so the path is expected in quotes, and no choice is a
    // successful null, not a failure. The error text comes through as it is.
    EXPECT_EQ(pick(), Answer::success(nlohmann::json("/srv/资源 库").dump()));
    EXPECT_EQ(pick(), Answer::success("null"));
    EXPECT_EQ(pick(), Answer::failure("无法读取所选文件夹路径。"));
    // Three equal entries show that each call opened the picker, whatever its answer was.
    EXPECT_EQ(shell->picker_titles(), std::vector<std::string>(3, "选择本地资料总目录或父级文件夹"));
    EXPECT_EQ(shell->picker_owners(), std::vector<std::string>(3, "main"));
    shell->shutdown();
}

}  // namespace
