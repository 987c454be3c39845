/*
 * Checks how a chosen root folder and port become comfyui.json: quotes and spaces are taken off,
 * port and folder are checked, and the file is written and can be loaded again. Every case of the
 * table starts from the same previous file, so a refused save can be shown to leave it untouched.
 * The later tests cover a folder without Python and targets that cannot be created or replaced.
 */
#include "comfyui/settings_file.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "comfyui/comfyui_sandbox.hpp"
#include "comfyui/installation.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::comfyui;
using vantorel::test::ComfyUiSandbox;
using vantorel::test::ScratchDir;
namespace fs = std::filesystem;

// The exact text a save must produce, down to key order, indentation and the final newline. The
// path goes in without JSON escaping, so this holds only for paths without quotes, backslashes or
// control characters.
std::string settings_text(const fs::path& root, int port) {
    return "{\n  \"version\": 1,\n  \"rootDirectory\": \"" + root.string() + "\",\n  \"port\": " + std::to_string(port) +
           "\n}";
}

TEST(SaveComfyUiRoot, TheChosenRootAndPortAsATable) {
    ComfyUiSandbox box;
    const auto comfy = box / "comfy";
    test::make_venv_tree(comfy);
    const auto spaced = box / " spaced ";  // white space inside the quotes stays
    test::make_venv_tree(spaced);
    test::place_comfyui_app(box / "no-python");
    fs::create_directories(box / "empty");
    // No case saves port 8200, so a file that was not rewritten cannot pass for a saved one.
    const std::string previous = settings_text(box / "previous", 8200);

    struct Case {
        const char* name;
        std::string root;
        std::optional<std::uint16_t> port;
        std::string error;               // empty: saved
        // The defaults let the refused cases leave out what would have been saved.
        fs::path saved_root{};
        int saved_port = 0;
    };
    // With the outer spaces and then the quotes removed, `  "/x/comfy"  ` becomes /x/comfy, while
    // a space inside the quotes belongs to the path. Input made of quotes and spaces only leaves
    // at most white space and counts as no choice. No port means 8188; 1024 and 65535 are
    // accepted, 1023 is not. When both port and folder are wrong, the port is reported.
    const Case cases[] = {
        {"quotes and spaces around", "  \"" + comfy.string() + "\"  ", std::nullopt, "", comfy, 8188},
        {"spaces inside the quotes", "\"" + spaced.string() + "\"", 1024, "", spaced, 1024},
        {"several quotes, the highest port", "\"\"" + comfy.string() + "\"", 65535, "", comfy, 65535},
        {"a root that is not canonical", comfy.string() + "/./", 8189, "", comfy, 8189},
        {"quotes and spaces only", " \" \"\" ", 9000, "请选择 ComfyUI 根目录。"},
        {"quotes only", "\"\"", 9000, "请选择 ComfyUI 根目录。"},
        {"nothing", "", std::nullopt, "请选择 ComfyUI 根目录。"},
        {"port 1023", comfy.string(), 1023, "ComfyUI 端口必须在 1024-65535 范围内。"},
        {"the port before the folder", (box / "missing").string(), 80, "ComfyUI 端口必须在 1024-65535 范围内。"},
        {"a relative root", "comfy", std::nullopt, "ComfyUI 根目录必须使用绝对路径。"},
        {"a missing folder", (box / "missing").string(), std::nullopt, "所选 ComfyUI 根目录不存在或不是文件夹。"},
        {"a folder without main.py", (box / "empty").string(), std::nullopt,
         "未找到 ComfyUI main.py。已检查：" + (box / "empty").string() +
             "\n期望结构：ComfyUI 根目录下有 main.py，或 ComfyUI/ComfyUI_windows_portable 子目录下有 main.py。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written afresh for each case, so one case's save cannot hide another's mistake.
        box.write_settings(previous);
        const auto saved = save_comfyui_root(box.settings_path(), c.root, c.port);
        if (!c.error.empty()) {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error(), c.error);
            EXPECT_EQ(ScratchDir::read(box.settings_path()), previous);  // byte for byte
            continue;
        }
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(saved->configured_root, c.saved_root.string());
        EXPECT_EQ(saved->port, c.saved_port);
        EXPECT_EQ(ScratchDir::read(box.settings_path()), settings_text(c.saved_root, c.saved_port));
        // What was saved loads back as the same installation.
        const auto loaded = load_comfyui_installation(box.settings_path());
        // Two layers to check before `**loaded`: the result of loading, then the optional
        // installation inside it.
        ASSERT_TRUE(loaded && loaded->has_value());
        // Comparing the compact JSON covers every field it contains in one step.
        EXPECT_EQ(vantorel::json::to_compact(**loaded), vantorel::json::to_compact(*saved));
    }
    // Only the file itself is left: the write went through one rename.
    EXPECT_EQ(ScratchDir::names_in(box.settings_path().parent_path()), std::set<std::string>{"comfyui.json"});
}

TEST(SaveComfyUiRoot, AValidFolderWithoutPythonIsSavedAndNotRunnable) {
    ComfyUiSandbox box;
    test::place_comfyui_app(box / "no-python");
    const auto saved = save_comfyui_root(box.settings_path(), (box / "no-python").string(), std::nullopt);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(saved->valid);
    // main.py alone makes a folder valid; being runnable also takes a Python. The save goes
    // through, with the gap reported in `issue`.
    EXPECT_FALSE(saved->runnable);
    EXPECT_EQ(saved->issue, "已找到 main.py，但未找到便携版、虚拟环境或 PATH 中的 Python。");
    EXPECT_EQ(ScratchDir::read(box.settings_path()), settings_text(box / "no-python", 8188));
}

TEST(SaveComfyUiRoot, TheConfigurationFolderIsCreatedOrTheFailureSaysWhy) {
    ComfyUiSandbox box;
    test::make_venv_tree(box / "comfy");
    // Missing folders on the way are created.
    const auto deep = box / "a" / "b" / "comfyui.json";
    // Neither `a` nor `a/b` exists yet, so both levels have to be created.
    ASSERT_TRUE(save_comfyui_root(deep, (box / "comfy").string(), 8188));
    EXPECT_TRUE(fs::is_regular_file(deep));

    // A file where the folder should be.
    test::write_text(box / "blocked", "x");
    const auto blocked = save_comfyui_root(box / "blocked" / "comfyui.json", (box / "comfy").string(), 8188);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("无法创建 ComfyUI 配置目录：")) << blocked.error();
    // Something must follow the fixed beginning, namely the reason for the failure.
    EXPECT_GT(blocked.error().size(), std::string("无法创建 ComfyUI 配置目录：").size());

    // A folder where the file should be: nothing can replace it.
    fs::create_directories(box / "c" / "comfyui.json" / "inside");
    // A rename cannot put a file in the place of a folder, so the save fails at its last step and
    // the folder's content stays.
    const auto unwritable = save_comfyui_root(box / "c" / "comfyui.json", (box / "comfy").string(), 8188);
    ASSERT_FALSE(unwritable);
    EXPECT_TRUE(unwritable.error().starts_with("无法保存 ComfyUI 配置：")) << unwritable.error();
    EXPECT_TRUE(fs::exists(box / "c" / "comfyui.json" / "inside"));
}

}  // namespace
