#include "comfyui/root_selection.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comfyui/comfyui_commands.hpp"
#include "fakes/fake_comfyui_server.hpp"

namespace {

using namespace vantorel;
using vantorel::test::ComfyUiCommands;
namespace fs = std::filesystem;
using json = nlohmann::json;

std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr std::string_view stop_first = "请先停止由 Vantorel 启动的 ComfyUI，再切换安装目录。";

TEST(ComfyUiRootCommands, AManagedServerBlocksSwitchingButNotReading) {
    ComfyUiCommands commands;
    test::make_venv_tree(commands.box() / "venv");
    test::make_venv_tree(commands.box() / "other");
    commands.write_settings(commands.box() / "venv", test::free_local_port());
    ASSERT_TRUE(commands.call("start_comfyui").ok);
    const auto before = read_bytes(commands.settings_path());
    const auto other = (commands.box() / "other").string();
    commands.runner().shell()->push_folder_answer(std::optional<std::string>(other));

    struct Case {
        const char* command;
        json args;
    };
    const Case switches[] = {
        {"select_comfyui_root", json::object()},
        {"import_comfyui_root", {{"rootDirectory", other}}},
        {"select_comfyui_root_path", {{"rootDirectory", other}}},
    };
    for (const auto& c : switches) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(commands.call(c.command, c.args), platform::Answer::failure(std::string(stop_first)));
        EXPECT_EQ(read_bytes(commands.settings_path()), before);
        EXPECT_TRUE(commands.has_record());
    }
    EXPECT_TRUE(commands.runner().shell()->picker_titles().empty());  // refused before the picker

    EXPECT_EQ(commands.value("get_comfyui_installation")["configuredRoot"], fs::canonical(commands.box() / "venv").string());
    EXPECT_EQ(commands.value("browse_comfyui_root_folder"), other);
}

TEST(ComfyUiRootCommands, AForeignServerBlocksNothing) {
    ComfyUiCommands commands;
    test::FakeComfyUiServer foreign;
    test::make_venv_tree(commands.box() / "venv");
    test::make_venv_tree(commands.box() / "other");
    commands.write_settings(commands.box() / "venv", foreign.port());

    const auto installation = commands.value(
        "import_comfyui_root", {{"rootDirectory", (commands.box() / "other").string()}, {"port", foreign.port()}});
    EXPECT_EQ(installation["configuredRoot"], fs::canonical(commands.box() / "other").string());
    EXPECT_EQ(commands.value("get_comfyui_installation"), installation);
}

TEST(ComfyUiRootCommands, SelectingWithThePicker) {
    ComfyUiCommands commands;
    const auto shell = commands.runner().shell();
    test::make_venv_tree(commands.box() / "venv");
    const auto port = test::free_local_port();

    // Cancelled: null, and nothing is written.
    shell->push_folder_answer(std::optional<std::string>{});
    EXPECT_EQ(commands.call("select_comfyui_root", {{"port", port}}), platform::Answer::success("null"));
    EXPECT_FALSE(fs::exists(commands.settings_path()));

    // A choice: saved, and the status of what was saved answered. The picker belongs to the
    // focused window.
    ASSERT_TRUE(shell->get_window("desktop-icon")->set_focus());
    shell->push_folder_answer(std::optional<std::string>((commands.box() / "venv").string()));
    const auto status = commands.value("select_comfyui_root", {{"port", port}});
    EXPECT_EQ(status["phase"], "stopped");
    EXPECT_EQ(status["rootDirectory"], fs::canonical(commands.box() / "venv").string());
    EXPECT_EQ(status["port"], port);
    EXPECT_TRUE(fs::exists(commands.settings_path()));

    // The picker's own failure is the answer.
    shell->push_folder_answer(std::unexpected(std::string("无法读取所选文件夹路径。")));
    EXPECT_EQ(commands.call("select_comfyui_root", json::object()), platform::Answer::failure("无法读取所选文件夹路径。"));

    EXPECT_EQ(shell->picker_titles(), std::vector<std::string>(3, "选择本地资料总目录或父级文件夹"));
    EXPECT_EQ(shell->picker_owners(), (std::vector<std::string>{"main", "desktop-icon", "desktop-icon"}));
}

TEST(ComfyUiRootCommands, BrowsingOnlyFromTheMainWindow) {
    ComfyUiCommands commands;
    const auto shell = commands.runner().shell();
    ASSERT_TRUE(shell->get_window("desktop-icon")->set_focus());
    shell->push_folder_answer(std::optional<std::string>("/srv/comfy"));
    shell->push_folder_answer(std::optional<std::string>{});

    EXPECT_EQ(commands.value("browse_comfyui_root_folder"), "/srv/comfy");
    EXPECT_EQ(commands.call("browse_comfyui_root_folder"), platform::Answer::success("null"));
    EXPECT_EQ(shell->invoke("desktop-icon", "browse_comfyui_root_folder", json::object()).wait().answer,
              platform::Answer::failure("主窗口不可用"));
    // Owned by the main window even while another one has the focus; nothing is saved.
    EXPECT_EQ(shell->picker_titles(), std::vector<std::string>(2, "选择 ComfyUI 根目录"));
    EXPECT_EQ(shell->picker_owners(), std::vector<std::string>(2, "main"));
    EXPECT_FALSE(fs::exists(commands.settings_path()));
}

TEST(ComfyUiRootCommands, ImportingAndTypingAPath) {
    ComfyUiCommands commands;
    test::make_venv_tree(commands.box() / "venv");
    fs::create_directories(commands.box() / "empty");

    EXPECT_EQ(commands.call("get_comfyui_installation"), platform::Answer::success("null"));

    const auto refused = commands.call("import_comfyui_root", {{"rootDirectory", (commands.box() / "empty").string()}});
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.text.starts_with("未找到 ComfyUI main.py。")) << refused.text;
    EXPECT_FALSE(fs::exists(commands.settings_path()));

    const auto quoted = "  \"" + (commands.box() / "venv").string() + "\" ";
    const auto status = commands.value("select_comfyui_root_path", {{"rootDirectory", quoted}});
    EXPECT_EQ(status["rootDirectory"], fs::canonical(commands.box() / "venv").string());
    EXPECT_EQ(status["port"], 8188);

    commands.state().fail_blocking_work_for_test("boom");
    EXPECT_EQ(commands.call("select_comfyui_root_path", {{"rootDirectory", quoted}}),
              platform::Answer::failure("ComfyUI 导入线程异常：boom"));
}

}  // namespace
