#include <sys/stat.h>

#include "comfyui/installation.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comfyui/comfyui_sandbox.hpp"
#include "support/config_sandbox.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::comfyui;
using vantorel::test::ComfyUiSandbox;
namespace fs = std::filesystem;

ComfyUiInstallation detect(const fs::path& root, std::uint16_t port = 8188) {
    auto detected = detect_comfyui_installation(root.string(), port);
    EXPECT_TRUE(detected) << detected.error();
    return detected ? *detected : ComfyUiInstallation{};
}

// ------------------------------------------------------------------------------------------------
// Where main.py and the Python are found.

TEST(DetectComfyUi, APortableTreeGivesItsComfyUiFolderAndTheEmbeddedPython) {
    ComfyUiSandbox box;
    const auto top = box / "ComfyUI_windows_portable";
    const auto python = test::make_portable_tree(top);

    // Chosen at the top, or its ComfyUI folder directly: the Python is found through the parent.
    for (const auto& chosen : {top, top / "ComfyUI"}) {
        SCOPED_TRACE(chosen);
        const auto found = detect(chosen, 8190);
        EXPECT_EQ(found.configured_root, chosen.string());
        EXPECT_EQ(found.comfyui_root, (top / "ComfyUI").string());
        EXPECT_EQ(found.main_py, (top / "ComfyUI" / "main.py").string());
        EXPECT_EQ(found.python_executable, python.string());
        EXPECT_EQ(found.python_kind, "portable");
        EXPECT_TRUE(found.portable);
        EXPECT_TRUE(found.valid);
        EXPECT_TRUE(found.runnable);
        EXPECT_EQ(found.port, 8190);
        EXPECT_EQ(found.url, "http://127.0.0.1:8190");
        EXPECT_EQ(found.issue, std::nullopt);
    }
}

TEST(DetectComfyUi, EachPythonPassInTurn) {
    ComfyUiSandbox box;
    // A virtual environment (the portable pass finds nothing here).
    const auto venv_python = test::make_venv_tree(box / "venv-checkout");
    auto found = detect(box / "venv-checkout");
    EXPECT_EQ(found.python_executable, venv_python.string());
    EXPECT_EQ(found.python_kind, "virtualEnvironment");
    EXPECT_FALSE(found.portable);

    // The portable pass comes first: a portable Python beside a virtual environment wins.
    const auto portable_python =
        test::place_fake_python(box / "venv-checkout" / "python_embedded" / "bin" / "python3");
    EXPECT_EQ(detect(box / "venv-checkout").python_executable, portable_python.string());

    // A checkout without either: the Python of PATH, folder by folder, canonical.
    test::place_comfyui_app(box / "bare");
    const auto bin1 = box / "bin1";
    const auto bin2 = box / "bin2";
    fs::create_directories(bin1);
    test::place_fake_python(bin2 / "python3");
    fs::create_symlink(bin2 / "python3", bin2 / "python");
    box.env().set("PATH", bin1.string() + ":" + bin2.string());
    found = detect(box / "bare");
    EXPECT_EQ(found.python_executable, (bin2 / "python3").string());
    EXPECT_EQ(found.python_kind, "systemPath");
    EXPECT_TRUE(found.runnable);

    // python.exe is no Python here, even executable; a link is taken resolved.
    test::place_fake_python(bin1 / "python.exe");
    test::place_fake_python(bin1 / "real" / "py");
    fs::create_symlink(bin1 / "real" / "py", bin1 / "python");
    EXPECT_EQ(detect(box / "bare").python_executable, (bin1 / "real" / "py").string());

    // No Python anywhere: valid, not runnable, with the reason.
    box.env().set("PATH", (box / "empty-path").string());
    found = detect(box / "bare");
    EXPECT_TRUE(found.valid);
    EXPECT_FALSE(found.runnable);
    EXPECT_EQ(found.python_executable, std::nullopt);
    EXPECT_EQ(found.python_kind, "unavailable");
    EXPECT_EQ(found.issue, "已找到 main.py，但未找到便携版、虚拟环境或 PATH 中的 Python。");
    box.env().unset("PATH");
    EXPECT_EQ(detect(box / "bare").python_kind, "unavailable");
}

TEST(DetectComfyUi, TheWindowsPortableBuildIsFoundButNotRunnable) {
    ComfyUiSandbox box;
    const auto top = box / "ComfyUI_windows_portable";
    const auto python_exe = test::make_windows_portable_tree(top);
    ::chmod(python_exe.c_str(), 0755);  // even with the executable bit set
    // A Python on PATH would not have the package's modules: it is not offered either.
    test::place_fake_python(box / "bin" / "python3");
    box.env().set("PATH", (box / "bin").string());
    for (const auto& chosen : {top, top / "ComfyUI"}) {
        SCOPED_TRACE(chosen);
        const auto found = detect(chosen);
        EXPECT_TRUE(found.valid);
        EXPECT_FALSE(found.runnable);
        EXPECT_FALSE(found.portable);
        EXPECT_EQ(found.python_executable, std::nullopt);
        EXPECT_EQ(found.python_kind, "unavailable");
        EXPECT_EQ(found.issue, windows_portable_issue(python_exe.string()));
        EXPECT_TRUE(found.issue->starts_with("该目录是 ComfyUI 的 Windows 便携版，其中的 python.exe（"));
    }
    // The same folder with a virtual environment made beside ComfyUI runs from it.
    const auto venv_python = test::place_fake_python(top / "ComfyUI" / ".venv" / "bin" / "python");
    const auto found = detect(top);
    EXPECT_TRUE(found.runnable);
    EXPECT_EQ(found.python_executable, venv_python.string());
    EXPECT_EQ(found.python_kind, "virtualEnvironment");
    EXPECT_EQ(found.issue, std::nullopt);
}

TEST(DetectComfyUi, MainPyBelowTheRootNeedsTypicalFoldersAndLiesAtMostOneLevelDown) {
    ComfyUiSandbox box;
    struct Case {
        const char* name;
        std::string app_folder;          // relative to the root; where main.py goes
        std::vector<std::string> beside;  // typical folders beside it
        bool valid;
    };
    const Case cases[] = {
        {"in a sub-folder with models and input", "X", {"models", "input"}, true},
        {"in a sub-folder with output and custom_nodes", "X", {"output", "custom_nodes"}, true},
        {"in a sub-folder with models only", "X", {"models"}, false},
        {"at the root needs no typical folder", "", {}, true},
        {"in ComfyUI needs no typical folder", "ComfyUI", {}, true},
        {"two levels down", "X/Y", {"models", "input", "output"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScratchDir dir;
        const auto root = dir.root();
        const auto app = c.app_folder.empty() ? root : root / c.app_folder;
        test::place_comfyui_app(app, c.beside);
        const auto found = detect(root);
        EXPECT_EQ(found.valid, c.valid);
        EXPECT_EQ(found.configured_root, root.string());
        if (c.valid) {
            EXPECT_EQ(found.comfyui_root, app.string());
            continue;
        }
        EXPECT_EQ(found.comfyui_root, root.string());
        EXPECT_EQ(found.python_executable, std::nullopt);
        EXPECT_EQ(found.python_kind, "unavailable");
        EXPECT_FALSE(found.runnable);
        EXPECT_FALSE(found.portable);
        if (c.app_folder == "X") {
            EXPECT_EQ(found.main_py, (app / "main.py").string());
            EXPECT_EQ(found.issue, "在 " + (app / "main.py").string() +
                                       " 找到 main.py，但该目录缺少 ComfyUI 典型子目录（models/custom_nodes/input/output "
                                       "至少两个）。请确认选择的是 ComfyUI 根目录。");
        } else {
            EXPECT_EQ(found.main_py, (root / "main.py").string());
            EXPECT_EQ(found.issue, "未找到 ComfyUI main.py。已检查：" + root.string() +
                                       "\n期望结构：ComfyUI 根目录下有 main.py，或 ComfyUI/ComfyUI_windows_portable "
                                       "子目录下有 main.py。");
        }
    }
}

TEST(DetectComfyUi, TheRootMustBeAnAbsoluteExistingFolderAndIsTakenCanonical) {
    ComfyUiSandbox box;
    test::place_comfyui_app(box / "real");
    fs::create_symlink(box / "real", box / "link");
    const auto file = test::place_comfyui_app(box / "other");

    EXPECT_EQ(detect_comfyui_installation("ComfyUI", 8188).error(), "ComfyUI 根目录必须使用绝对路径。");
    EXPECT_EQ(detect_comfyui_installation("", 8188).error(), "ComfyUI 根目录必须使用绝对路径。");
    EXPECT_EQ(detect_comfyui_installation((box / "missing").string(), 8188).error(),
              "所选 ComfyUI 根目录不存在或不是文件夹。");
    EXPECT_EQ(detect_comfyui_installation(file.string(), 8188).error(), "所选 ComfyUI 根目录不存在或不是文件夹。");

    const auto through_link = detect(box / "link" / ".");
    EXPECT_EQ(through_link.configured_root, (box / "real").string());
    EXPECT_EQ(through_link.main_py, (box / "real" / "main.py").string());
}

TEST(FindComfyUiMainPy, LooksAtTheFolderThenItsSubFoldersDownToTheDepth) {
    test::ScratchDir dir;
    test::write_text(dir / "a" / "b" / "main.py", "");
    EXPECT_EQ(find_comfyui_main_py(dir.root(), 2), std::nullopt);
    EXPECT_EQ(find_comfyui_main_py(dir.root(), 3), dir / "a" / "b" / "main.py");
    EXPECT_EQ(find_comfyui_main_py(dir / "a", 2), dir / "a" / "b" / "main.py");
    EXPECT_EQ(find_comfyui_main_py(dir / "a" / "b", 0), std::nullopt);
    EXPECT_EQ(find_comfyui_main_py(dir / "missing", 2), std::nullopt);
    // A folder named main.py is not the file.
    fs::create_directories(dir / "c" / "main.py");
    EXPECT_EQ(find_comfyui_main_py(dir / "c", 1), std::nullopt);
}

// ------------------------------------------------------------------------------------------------
// Loading the settings file.

TEST(LoadComfyUiInstallation, TheSettingsFileAsATable) {
    ComfyUiSandbox box;
    const auto root = box / "comfy";
    test::make_venv_tree(root);
    const std::string r = root.string();
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no file
        std::string error_prefix;          // empty: loads
        std::optional<std::uint16_t> port;  // when it loads and is configured
    };
    const Case cases[] = {
        {"no file", std::nullopt, "", std::nullopt},
        {"the three members", R"({"version":1,"rootDirectory":")" + r + R"(","port":8188})", "", 8188},
        {"the array form", R"([1,")" + r + R"(",9000])", "", 9000},
        {"other members ignored", R"({"port":1024,"x":[1],"rootDirectory":")" + r + R"(","version":7})", "", 1024},
        {"the highest port", R"({"version":1,"rootDirectory":")" + r + R"(","port":65535})", "", 65535},
        {"a missing member", R"({"version":1,"rootDirectory":")" + r + R"("})", "ComfyUI 配置格式无效：missing field `port`",
         std::nullopt},
        {"a repeated member", R"({"version":1,"rootDirectory":")" + r + R"(","port":8188,"port":8189})",
         "ComfyUI 配置格式无效：duplicate field `port`", std::nullopt},
        {"a port above 65535", R"({"version":1,"rootDirectory":")" + r + R"(","port":70000})", "ComfyUI 配置格式无效：",
         std::nullopt},
        {"a string port", R"({"version":1,"rootDirectory":")" + r + R"(","port":"8188"})", "ComfyUI 配置格式无效：",
         std::nullopt},
        {"not JSON", "{", "ComfyUI 配置格式无效：", std::nullopt},
        {"a port below 1024", R"({"version":1,"rootDirectory":")" + r + R"(","port":1023})",
         "ComfyUI 端口必须在 1024-65535 范围内。", std::nullopt},
        {"a blank root", R"({"version":1,"rootDirectory":" \t　","port":8188})", "ComfyUI 配置未包含根目录。", std::nullopt},
        {"not UTF-8", "{\"version\":1,\"rootDirectory\":\"\xff\",\"port\":8188}", "无法读取 ComfyUI 配置：", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(box.settings_path());
        if (c.file) box.write_settings(*c.file);
        const auto loaded = load_comfyui_installation(box.settings_path());
        if (!c.error_prefix.empty()) {
            ASSERT_FALSE(loaded);
            EXPECT_TRUE(loaded.error().starts_with(c.error_prefix)) << loaded.error();
            if (c.error_prefix.ends_with("。")) {
                EXPECT_EQ(loaded.error(), c.error_prefix);
            }
            continue;
        }
        ASSERT_TRUE(loaded) << loaded.error();
        if (!c.port) {
            EXPECT_EQ(*loaded, std::nullopt);
            continue;
        }
        ASSERT_TRUE(loaded->has_value());
        EXPECT_EQ((*loaded)->port, *c.port);
        EXPECT_TRUE((*loaded)->valid);
        EXPECT_EQ((*loaded)->configured_root, r);
        EXPECT_EQ((*loaded)->python_kind, "virtualEnvironment");
    }

    // A folder where the file should be counts as no file.
    fs::remove(box.settings_path());
    fs::create_directories(box.settings_path());
    const auto folder = load_comfyui_installation(box.settings_path());
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, std::nullopt);
}

TEST(LoadComfyUiInstallation, ARootThatCannotBeDetectedGivesAnInvalidInstallationWithTheReason) {
    ComfyUiSandbox box;
    struct Case {
        std::string stored;
        std::string issue;
    };
    const Case cases[] = {
        {(box / "deleted").string(), "所选 ComfyUI 根目录不存在或不是文件夹。"},
        {"ComfyUI", "ComfyUI 根目录必须使用绝对路径。"},
        {" " + (box / "deleted").string(), "ComfyUI 根目录必须使用绝对路径。"},  // used untrimmed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        box.write_settings(c.stored, 8190);
        const auto loaded = load_comfyui_installation(box.settings_path());
        ASSERT_TRUE(loaded) << loaded.error();
        ASSERT_TRUE(loaded->has_value());
        const auto& i = **loaded;
        EXPECT_EQ(i.configured_root, c.stored);
        EXPECT_EQ(i.comfyui_root, c.stored);
        EXPECT_EQ(i.main_py, (fs::path(c.stored) / "main.py").string());
        EXPECT_EQ(i.python_executable, std::nullopt);
        EXPECT_EQ(i.python_kind, "unavailable");
        EXPECT_FALSE(i.portable);
        EXPECT_FALSE(i.valid);
        EXPECT_FALSE(i.runnable);
        EXPECT_EQ(i.port, 8190);
        EXPECT_EQ(i.url, "http://127.0.0.1:8190");
        EXPECT_EQ(i.issue, c.issue);
    }
}

TEST(ComfyUiSettingsPath, IsComfyuiJsonInTheConfigurationFolder) {
    test::ConfigSandbox sandbox;
    EXPECT_EQ(comfyui_settings_path(), sandbox.config_dir() / "comfyui.json");
}

}  // namespace
