#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "comfyui/comfyui_commands.hpp"
#include "comfyui/output_files.hpp"
#include "fakes/comfyui_trees.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace vantorel::comfyui;
using vantorel::test::ComfyUiCommands;
using vantorel::test::place_comfyui_app;
using vantorel::test::write_text;

std::string read_output(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class OutputSaving : public ::testing::Test {
protected:
    OutputSaving() {
        root_ = cmds_.box() / "ComfyUI";
        place_comfyui_app(root_);
        cmds_.write_settings(root_, 8188);
        write_text(root_ / "output" / "sub" / "image.png", "PNG-BYTES");
        write_text(root_ / "models" / "x.safetensors", "x");
    }
    vantorel::platform::headless::HeadlessShell& shell() { return *cmds_.runner().shell(); }
    vantorel::platform::Answer save(const std::string& source) {
        return cmds_.call("save_comfyui_output_file", {{"sourcePath", source}});
    }

    ComfyUiCommands cmds_;
    fs::path root_;
};

TEST_F(OutputSaving, AQuotedOutputFileIsCopiedOverTheChosenTarget) {
    const auto target = cmds_.box() / "saved" / "copy.png";
    write_text(target, "older content");
    shell().push_save_file_answer(std::optional<std::string>(target.string()));
    const auto answer = save("  \"" + (root_ / "output" / "sub" / "image.png").string() + "\" ");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(json::parse(answer.text), target.string());
    EXPECT_EQ(read_output(target), "PNG-BYTES");

    const auto requests = shell().save_file_requests();
    ASSERT_EQ(requests.size(), 1u);
    vantorel::platform::SaveFileRequest expected;
    expected.title = "保存 ComfyUI 输出";
    expected.filters = {{"原始文件 (*.png)", {"*.png"}}, {"所有文件 (*.*)", {"*"}}};
    expected.default_extension = "png";
    expected.confirm_overwrite = true;
    expected.proposed_name = "image.png";
    EXPECT_EQ(requests[0], expected);
    EXPECT_EQ(shell().picker_owners(), std::vector<std::string>{"main"});
    // Nothing is left beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(OutputSaving, RefusalsCancelAndTheSourceItself) {
    {
        SCOPED_TRACE("a model file: no picker");
        EXPECT_EQ(save((root_ / "models" / "x.safetensors").string()).text,
                  "只能保存 ComfyUI 的 output、temp 或 input 文件。");
        EXPECT_TRUE(shell().picker_titles().empty());
    }
    {
        SCOPED_TRACE("cancelled");
        const auto answer = save((root_ / "output" / "sub" / "image.png").string());
        ASSERT_TRUE(answer.ok) << answer.text;
        EXPECT_EQ(answer.text, "null");
    }
    {
        SCOPED_TRACE("the source chosen");
        const auto source = fs::canonical(root_ / "output" / "sub" / "image.png");
        shell().push_save_file_answer(std::optional<std::string>(source.string()));
        const auto answer = save(source.string());
        ASSERT_TRUE(answer.ok) << answer.text;
        EXPECT_EQ(json::parse(answer.text), source.string());
        EXPECT_EQ(read_output(source), "PNG-BYTES");
    }
    {
        SCOPED_TRACE("a failing copy");
        shell().push_save_file_answer(std::optional<std::string>((cmds_.box() / "missing" / "x.png").string()));
        EXPECT_TRUE(save((root_ / "output" / "sub" / "image.png").string()).text.starts_with("保存 ComfyUI 输出失败："));
    }
    {
        SCOPED_TRACE("a failing task");
        cmds_.state().fail_blocking_work_for_test("boom");
        EXPECT_EQ(save((root_ / "output" / "sub" / "image.png").string()).text, "保存 ComfyUI 输出线程异常：boom");
    }
}

TEST_F(OutputSaving, NoSettings) {
    fs::remove(cmds_.settings_path());
    EXPECT_EQ(save((root_ / "output" / "sub" / "image.png").string()).text, "尚未导入 ComfyUI。");
}

TEST_F(OutputSaving, ResolverChecksInOrder) {
    write_text(root_ / "main.txt", "x");
    write_text(root_ / "Output" / "a.png", "x");
    write_text(root_ / "temp" / "t.png", "x");
    write_text(root_ / "input" / "i.png", "x");
    write_text(cmds_.box() / "elsewhere" / "e.png", "x");
    fs::create_symlink(cmds_.box() / "elsewhere" / "e.png", root_ / "output" / "escape.png");
    const auto refused_folder = "只能保存 ComfyUI 的 output、temp 或 input 文件。";
    const struct {
        fs::path file;
        std::string outcome;  // "" for accepted
    } cases[] = {
        {root_ / "output" / "sub" / "image.png", ""},
        {root_ / "temp" / "t.png", ""},
        {root_ / "input" / "i.png", ""},
        {root_ / "main.txt", refused_folder},
        {root_ / "Output" / "a.png", refused_folder},
        {root_ / "output" / "sub", "所选输出不是文件。"},
        {root_ / "output" / "escape.png", "只能保存当前 ComfyUI 目录中的输出文件。"},
        {cmds_.box() / "elsewhere" / "e.png", "只能保存当前 ComfyUI 目录中的输出文件。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        const auto resolved = resolve_saveable_comfyui_file(root_, c.file);
        if (c.outcome.empty()) {
            ASSERT_TRUE(resolved.has_value()) << resolved.error();
            EXPECT_EQ(*resolved, fs::canonical(c.file));
        } else {
            ASSERT_FALSE(resolved.has_value());
            EXPECT_EQ(resolved.error(), c.outcome);
        }
    }
    EXPECT_TRUE(resolve_saveable_comfyui_file(root_, root_ / "output" / "none.png")
                    .error()
                    .starts_with("输出文件不存在或无法访问："));
    EXPECT_TRUE(resolve_saveable_comfyui_file(cmds_.box() / "no-root", root_ / "output" / "sub" / "image.png")
                    .error()
                    .starts_with("无法校验 ComfyUI 根目录："));
}

TEST(OutputSaveRequest, ProposedNameAndExtension) {
    const struct {
        const char* source;
        const char* name;
        const char* extension;
    } cases[] = {
        {"/o/it's.png", "it's.png", "png"},
        {"/o/noext", "noext", "bin"},
        {"/o/   ", "ComfyUI-output", "bin"},
        {"/o/\xff.webp", "ComfyUI-output", "webp"},
        {"/o/a. ", "a. ", "bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const auto request = comfyui_output_save_request(c.source);
        EXPECT_EQ(request.proposed_name, c.name);
        EXPECT_EQ(request.default_extension, c.extension);
        EXPECT_EQ(request.filters.at(0).name, std::string("原始文件 (*.") + c.extension + ")");
    }
}

// ---- clipboard ----

class ComfyUiClipboard : public ::testing::Test {
protected:
    vantorel::platform::headless::HeadlessShell& shell() { return *cmds_.runner().shell(); }
    vantorel::platform::Answer read(const char* window = "main") {
        return shell().invoke(window, "read_comfyui_clipboard_text", json::object()).wait().answer;
    }
    ComfyUiCommands cmds_;
};

TEST_F(ComfyUiClipboard, AnswersPerWindowAndClipboardState) {
    shell().set_clipboard_text("提示词 text");
    EXPECT_EQ(read("desktop-icon").text, "无法读取剪贴板。");
    EXPECT_EQ(shell().clipboard_opens(), 0u);
    EXPECT_EQ(json::parse(read().text), "提示词 text");
    shell().set_clipboard_text(std::nullopt);
    EXPECT_EQ(json::parse(read().text), "");
    shell().set_clipboard_busy(10);
    EXPECT_EQ(read().text, "剪贴板正忙，请稍后重试。");
    cmds_.state().fail_blocking_work_for_test("boom");
    EXPECT_EQ(read().text, "剪贴板文字无法读取。");
}

}  // namespace
