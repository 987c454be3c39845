// Saving an application's workflow as a custom application, through the dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/file_io.hpp"
#include "comfyui/comfyui_commands.hpp"
#include "comfyui/custom_applications.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace vantorel::comfyui;
using vantorel::test::ComfyUiCommands;
using vantorel::test::ScratchDir;

const std::string canvas_bytes = "{\n  \"nodes\": [ {\"id\": 1} ],\n  \"links\": []\n}\n";
const std::string api_bytes = R"({"1": {"class_type": "LoadImage", "inputs": {"image": "x.png"}}})";
const std::string no_canvas_message = "该应用只有运行用 API 工作流，未找到可编辑的画布源工作流，未创建无效副本。";

TEST(CustomApplicationTitles, Sanitised) {
    const struct {
        std::string title;
        std::string stem;
    } cases[] = {
        {"My App", "My App"},
        {" . . ", "未命名自建应用"},
        {"", "未命名自建应用"},
        {"a:b?c", "a_b_c"},
        {"\t..My App.. \n", "My App"},
        {"a\\b/c|d*e\"f<g>h", "a_b_c_d_e_f_g_h"},
        {"x\x01y\xC2\x85z", "x_y_z"},
        {"模型 应用", "模型 应用"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_custom_application_title(c.title), c.stem) << c.title;
    EXPECT_EQ(sanitize_custom_application_title(std::string(200, 'a')), std::string(96, 'a'));
    // Counted in characters after the first trim; what the cut leaves is trimmed again.
    std::string cjk;
    for (int i = 0; i < 120; ++i) cjk += "应";
    std::string cjk96;
    for (int i = 0; i < 96; ++i) cjk96 += "应";
    EXPECT_EQ(sanitize_custom_application_title("  " + cjk), cjk96);
    EXPECT_EQ(sanitize_custom_application_title(std::string(95, 'a') + " .b"), std::string(95, 'a'));
}

class CustomApplications : public ::testing::Test {
protected:
    CustomApplications() {
        top_ = cmds_.box() / "portable";
        vantorel::test::make_portable_tree(top_);
        root_ = top_ / "ComfyUI";
        cmds_.write_settings(top_, 8188);
        workflows_ = root_ / "user" / "default" / "workflows";
        target_ = workflows_ / "自建应用";
    }

    vantorel::platform::Answer save(const std::string& source, const std::string& title) const {
        return cmds_.call("save_comfyui_workflow_as_custom_application", {{"sourcePath", source}, {"title", title}});
    }
    std::string error(const std::string& source, const std::string& title = "My App") const {
        const auto answer = save(source, title);
        EXPECT_FALSE(answer.ok) << answer.text;
        return answer.ok ? std::string() : answer.text;
    }
    json copy(const std::string& source, const std::string& title) const {
        return cmds_.value("save_comfyui_workflow_as_custom_application", {{"sourcePath", source}, {"title", title}});
    }
    std::string template_folder(const char* python) const {
        return (top_ / python / "Lib" / "site-packages" / "comfyui_workflow_templates_json" / "templates").string();
    }
    bool no_copies() const { return !fs::exists(target_) || fs::is_empty(target_); }

    ComfyUiCommands cmds_;
    fs::path top_;
    fs::path root_;
    fs::path workflows_;
    fs::path target_;
};

TEST_F(CustomApplications, ACanvasWorkflowIsCopiedUnchangedAndNumbered) {
    const auto source = ScratchDir::write_at(workflows_ / "app.json", canvas_bytes);
    const auto first = copy(source.string(), "My App");
    EXPECT_EQ(first, (json{{"title", "My App"},
                           {"path", (target_ / "My App.json").string()},
                           {"relativePath", "user/default/workflows/自建应用/My App.json"}}));
    EXPECT_EQ(ScratchDir::read(target_ / "My App.json"), canvas_bytes);

    const auto answer = save(source.string(), "My App");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text.find("\"title\""), 1u);
    EXPECT_LT(answer.text.find("\"path\""), answer.text.find("\"relativePath\""));
    const auto second = json::parse(answer.text);
    EXPECT_EQ(second["title"], "My App (2)");
    EXPECT_EQ(second["relativePath"], "user/default/workflows/自建应用/My App (2).json");
    EXPECT_EQ(ScratchDir::read(target_ / "My App (2).json"), canvas_bytes);

    EXPECT_EQ(copy(source.string(), " . . ")["title"], "未命名自建应用");
    EXPECT_TRUE(fs::is_regular_file(target_ / "未命名自建应用.json"));
    EXPECT_EQ(copy(source.string(), "a:b?c")["title"], "a_b_c");
    EXPECT_TRUE(fs::is_regular_file(target_ / "a_b_c.json"));
    EXPECT_EQ(copy(source.string(), std::string(200, 'x'))["title"], std::string(96, 'x'));
    // 96 CJK characters are 288 bytes: the name is cut at a character boundary to fit 255 bytes
    // with ".json" (and " (2)") kept.
    std::string cjk;
    for (int i = 0; i < 96; ++i) cjk += "图";
    const std::string fits = cjk.substr(0, 250 / 3 * 3);
    EXPECT_EQ(copy(source.string(), cjk)["title"], fits);
    EXPECT_TRUE(fs::is_regular_file(target_ / (fits + ".json")));
    const std::string numbered = cjk.substr(0, 246 / 3 * 3) + " (2)";
    EXPECT_EQ(copy(source.string(), cjk)["title"], numbered);
    EXPECT_TRUE(fs::is_regular_file(target_ / (numbered + ".json")));

    // Upper-case extension, and a source already inside the custom application folder.
    const auto upper = ScratchDir::write_at(root_ / "input" / "APP.JSON", canvas_bytes);
    EXPECT_EQ(copy(upper.string(), "Upper")["title"], "Upper");
    EXPECT_EQ(copy((target_ / "Upper.json").string(), "Upper")["title"], "Upper (2)");
}

TEST_F(CustomApplications, AnApiWorkflowIsCopiedFromItsCanvasTemplate) {
    const auto api = ScratchDir::write_at(workflows_ / "utility_face_detection_mediapipe.JSON", api_bytes);
    EXPECT_EQ(error(api.string()), no_canvas_message);
    EXPECT_TRUE(no_copies());

    // The blueprint is the last place tried for this one template.
    const std::string blueprint = "{\"nodes\":[],\"links\":[],\"from\":\"blueprint\"}";
    ScratchDir::write_at(root_ / "blueprints" / "Image Face Detection (Mediapipe).json", blueprint);
    EXPECT_EQ(copy(api.string(), "Faces")["title"], "Faces");
    EXPECT_EQ(ScratchDir::read(target_ / "Faces.json"), blueprint);

    // The portable build's templates come first; a template that is no canvas workflow is passed.
    ScratchDir::write_at(fs::path(template_folder("python_embeded")) / "utility_face_detection_mediapipe.JSON",
                         api_bytes);
    const std::string second_python = "{\"nodes\":[],\"links\":[],\"from\":\"python_embedded\"}";
    ScratchDir::write_at(fs::path(template_folder("python_embedded")) / "utility_face_detection_mediapipe.JSON",
                         second_python);
    copy(api.string(), "Faces 2");
    EXPECT_EQ(ScratchDir::read(target_ / "Faces 2.json"), second_python);

    const std::string first_python = "{\"nodes\":[],\"links\":[],\"from\":\"python_embeded\"}";
    ScratchDir::write_at(fs::path(template_folder("python_embeded")) / "utility_face_detection_mediapipe.JSON",
                         first_python);
    copy(api.string(), "Faces 3");
    EXPECT_EQ(ScratchDir::read(target_ / "Faces 3.json"), first_python);

    // Other names have no blueprint.
    const auto other = ScratchDir::write_at(workflows_ / "other.json", api_bytes);
    const auto before = ScratchDir::names_in(target_);
    EXPECT_EQ(error(other.string()), no_canvas_message);
    EXPECT_EQ(ScratchDir::names_in(target_), before);

    const auto neither = ScratchDir::write_at(workflows_ / "neither.json", R"({"a": 1})");
    EXPECT_EQ(error(neither.string()), "原应用不是可识别的 ComfyUI API 或画布工作流。");
    const auto broken = ScratchDir::write_at(workflows_ / "broken.json", "{");
    EXPECT_TRUE(error(broken.string()).starts_with("原应用工作流 JSON 无效："));
}

TEST(CustomApplicationsVenv, TemplatesOfALinuxVirtualEnvironmentAreFound) {
    ComfyUiCommands cmds;
    const auto root = cmds.box() / "checkout";
    vantorel::test::make_venv_tree(root);
    cmds.write_settings(root, 8188);
    const std::string canvas = "{\"nodes\":[],\"links\":[],\"from\":\"venv\"}";
    ScratchDir::write_at(root / ".venv" / "lib" / "python3.11" / "site-packages" / "comfyui_workflow_templates_json" /
                             "templates" / "video.json",
                         canvas);
    const auto api = ScratchDir::write_at(root / "user" / "default" / "workflows" / "video.json", api_bytes);
    const auto answer = cmds.value("save_comfyui_workflow_as_custom_application",
                                   {{"sourcePath", api.string()}, {"title", "Video"}});
    EXPECT_EQ(answer["relativePath"], "user/default/workflows/自建应用/Video.json");
    EXPECT_EQ(ScratchDir::read(root / "user" / "default" / "workflows" / "自建应用" / "Video.json"), canvas);
}

TEST_F(CustomApplications, SourcesThatAreRefused) {
    const auto outside = ScratchDir::write_at(cmds_.box() / "elsewhere" / "app.json", canvas_bytes);
    EXPECT_EQ(error(outside.string()), "原应用工作流不在当前 ComfyUI 根目录中。");
    fs::create_directory_symlink(outside.parent_path(), root_ / "linked");
    EXPECT_EQ(error((root_ / "linked" / "app.json").string()), "原应用工作流不在当前 ComfyUI 根目录中。");

    const auto inside = ScratchDir::write_at(workflows_ / "app.json", canvas_bytes);
    fs::create_symlink(inside, workflows_ / "link.json");
    EXPECT_EQ(error((workflows_ / "link.json").string()), "原应用工作流不是可复制的普通文件。");
    EXPECT_EQ(error(workflows_.string()), "原应用工作流不是可复制的普通文件。");

    const auto text = ScratchDir::write_at(workflows_ / "app.txt", canvas_bytes);
    EXPECT_EQ(error(text.string()), "只有 JSON 工作流可以另存为自建应用。");

    EXPECT_EQ(error(" " + inside.string()), "无法读取原应用工作流：No such file or directory");
    EXPECT_EQ(error(""), "无法读取原应用工作流：No such file or directory");
    EXPECT_TRUE(no_copies());
}

TEST_F(CustomApplications, SixteenMebibytesAtMost) {
    std::string exact = canvas_bytes;
    exact.resize(16u * 1024 * 1024, ' ');
    const auto source = ScratchDir::write_at(workflows_ / "big.json", exact);
    copy(source.string(), "Big");
    EXPECT_EQ(fs::file_size(target_ / "Big.json"), exact.size());

    exact.push_back(' ');
    ScratchDir::write_at(source, exact);
    EXPECT_EQ(error(source.string()), "原应用工作流过大，已拒绝另存。");
}

TEST_F(CustomApplications, NamesRunOutAtNineHundredNinetyNine) {
    const auto source = ScratchDir::write_at(workflows_ / "app.json", canvas_bytes);
    ScratchDir::write_at(target_ / "Full.json", "");
    for (int n = 2; n <= 998; ++n) ScratchDir::write_at(target_ / ("Full (" + std::to_string(n) + ").json"), "");
    EXPECT_EQ(copy(source.string(), "Full")["title"], "Full (999)");
    EXPECT_EQ(error(source.string(), "Full"), "同名自建应用过多，请更换应用名称。");
}

TEST_F(CustomApplications, AFailedWriteLeavesNoFile) {
    const auto source = ScratchDir::write_at(workflows_ / "app.json", canvas_bytes);
    {
        vantorel::base::FileFaults short_write;
        short_write.write_capacity = [](const fs::path&) -> std::optional<std::size_t> { return 3; };
        vantorel::base::ScopedFileFaults faults(std::move(short_write));
        EXPECT_EQ(error(source.string()), "无法写入自建应用副本：No space left on device");
    }
    EXPECT_TRUE(no_copies());
    {
        vantorel::base::FileFaults failed_flush;
        failed_flush.fsync = [](const fs::path&) { return std::make_error_code(std::errc::io_error); };
        vantorel::base::ScopedFileFaults faults(std::move(failed_flush));
        EXPECT_EQ(error(source.string()), "无法写入自建应用副本：Input/output error");
    }
    EXPECT_TRUE(no_copies());
}

TEST_F(CustomApplications, TargetFolderAndInstallationFailures) {
    const auto source = ScratchDir::write_at(workflows_ / "app.json", canvas_bytes);
    fs::create_directories(cmds_.box() / "other");
    fs::create_directory_symlink(cmds_.box() / "other", target_);
    EXPECT_EQ(error(source.string()), "资源目标目录包含链接或非目录路径，已拒绝写入。");
    EXPECT_TRUE(fs::is_empty(cmds_.box() / "other"));

    fs::remove(cmds_.settings_path());
    EXPECT_EQ(error(source.string()), "尚未导入 ComfyUI，请先选择已有安装目录。");
    cmds_.write_settings(cmds_.box() / "nothing-here", 8188);
    EXPECT_EQ(error(source.string()), "ComfyUI 安装无效，不能另存应用。");
    vantorel::test::write_text(cmds_.settings_path(), "{");
    EXPECT_TRUE(error(source.string()).starts_with("ComfyUI 配置格式无效："));
}

}  // namespace
