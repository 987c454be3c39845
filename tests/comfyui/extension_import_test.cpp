#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "comfyui/comfyui_commands.hpp"
#include "comfyui/extension_import.hpp"
#include "comfyui/runtime_state.hpp"
#include "extensions/extension_catalog.hpp"
#include "extensions/install_receipts.hpp"
#include "fakes/comfyui_trees.hpp"
#include "support/command_runner.hpp"
#include "support/loopback_port.hpp"

namespace {

using namespace vantorel;
using platform::Answer;
using nlohmann::json;
namespace fs = std::filesystem;

// A stand-in AppImage of `size` bytes: the ELF and AppImage marks, then filler.
void write_bytes(const fs::path& path, std::size_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "\x7f" "ELF" << std::string(4, '\x01') << "AI\x02"
                                                            << std::string(size - 11, 'x');
}

struct ExtensionImport : ::testing::Test {
    test::ComfyUiCommands commands;
    fs::path package = commands.box() / "downloads" / "Blockbench_5.2.2.AppImage";
    fs::path location = commands.box() / "apps";

    ExtensionImport() { fs::create_directories(location); }
    std::shared_ptr<platform::headless::HeadlessShell> shell() { return commands.runner().shell(); }
    Answer import(const std::string& id) { return commands.call("import_extension_package", {{"extensionId", id}}); }
    void pick(std::optional<std::string> file, std::optional<std::string> folder) {
        shell()->push_files_answer(file ? std::vector<std::string>{*file} : std::vector<std::string>{});
        if (folder) shell()->push_folder_answer(std::optional<std::string>(*folder));
    }
    bool receipt_exists(const std::string& id) { return extensions::read_extension_install_receipt(id).value().has_value(); }
};

TEST_F(ExtensionImport, InstallsThroughBothPickers) {
    write_bytes(package, 70'000);
    pick(package.string(), location.string());
    const auto answer = import(" blockbench ");
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto result = json::parse(answer.text);
    EXPECT_EQ(result["extensionId"], "blockbench");
    EXPECT_EQ(result["packageBytes"], 70'000);
    EXPECT_FALSE(result["verified"]);  // the catalogue holds no digest for it
    EXPECT_TRUE(fs::exists(location / "Blockbench" / "Blockbench.AppImage"));
    EXPECT_TRUE(receipt_exists("blockbench"));

    EXPECT_EQ(shell()->picker_titles(), (std::vector<std::string>{"选择已下载的安装包", "选择安装位置"}));
    const auto filters = shell()->files_picker_filters();
    ASSERT_EQ(filters.size(), 1u);
    ASSERT_EQ(filters[0].size(), 2u);
    EXPECT_EQ(filters[0][0].name, "安装包");
    EXPECT_EQ(filters[0][0].patterns, (std::vector<std::string>{"*.tar.xz", "*.tar.gz", "*.zip", "*.7z", "*.tar",
                                                                 "*.AppImage", "*.bin", "*_linux", "*.sh"}));
    EXPECT_EQ(filters[0][1].name, "所有文件");
}

TEST_F(ExtensionImport, CancellingEitherPickerWritesNothing) {
    write_bytes(package, 70'000);
    pick(std::nullopt, std::nullopt);
    EXPECT_EQ(import("blockbench"), Answer::success("null"));
    pick(package.string(), std::nullopt);  // the folder picker has no answer: cancelled
    EXPECT_EQ(import("blockbench"), Answer::success("null"));
    EXPECT_FALSE(receipt_exists("blockbench"));
    EXPECT_TRUE(fs::is_empty(location));
}

TEST_F(ExtensionImport, Refusals) {
    EXPECT_EQ(import("  "), Answer::failure("扩展信息异常，请重新打开该页面。"));
    shell()->push_files_answer(std::unexpected(platform::PickerFailure{7, "broken"}));
    EXPECT_EQ(import("blockbench"), Answer::failure("无法打开安装包选择器（错误代码 7）。"));

    write_bytes(package, 65'535);
    pick(package.string(), location.string());
    EXPECT_EQ(import("blockbench"), Answer::failure("所选文件太小，不像是完整的安装包。"));

    auto document = json::parse(extensions::embedded_extension_catalog());
    document["extensions"][4]["linux"]["downloads"][0]["sha256"] = std::string(64, '0');
    const extensions::ScopedExtensionCatalogForTest catalog(document.dump());
    write_bytes(package, 70'000);
    pick(package.string(), location.string());
    const auto mismatch = import("blockbench");
    EXPECT_FALSE(mismatch.ok);
    EXPECT_TRUE(mismatch.text.starts_with("安装包校验不通过，请重新下载。期望 " + std::string(64, '0') + "，实际 "))
        << mismatch.text;
    EXPECT_FALSE(receipt_exists("blockbench"));
}

TEST_F(ExtensionImport, ComfyUiIsRefusedWhileItsServerRunsBeforeAnyPicker) {
    const fs::path root = commands.box() / "served";
    test::make_venv_tree(root);
    commands.write_settings(fs::canonical(root), test::free_local_port());
    ASSERT_TRUE(commands.call("start_comfyui").ok);
    EXPECT_EQ(import("comfyui"), Answer::failure("ComfyUI 正在运行，请先停止后再安装。"));
    EXPECT_TRUE(shell()->picker_titles().empty());
}

TEST(ExtensionImportTask, AWorkerThatThrowsIsReportedAndAnswered) {
    auto state = std::make_shared<comfyui::ComfyUiRuntimeState>();
    const test::CommandRunner runner([](commands::CommandRegistry& registry) {
        comfyui::register_extension_import_command(
            registry,
            [](std::string_view, const fs::path&, std::string_view)
                -> std::expected<extensions::ExtensionPackageInstallResult, std::string> {
                throw std::runtime_error("磁盘坏了");
            });
    });
    runner.shell()->states().manage(state);
    runner.shell()->push_files_answer(std::vector<std::string>{"/tmp/package.zip"});
    runner.shell()->push_folder_answer(std::optional<std::string>("/tmp"));
    ::testing::internal::CaptureStderr();
    const auto answer = runner.call("import_extension_package", {{"extensionId", "typst"}});
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, Answer::failure("导入未完成，请重试。"));
    EXPECT_NE(errors.find("[extension] 导入任务异常：磁盘坏了"), std::string::npos) << errors;
}

}  // namespace
