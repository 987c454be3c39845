#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "comfyui/comfyui_sandbox.hpp"
#include "comfyui/installation.hpp"
#include "support/config_sandbox.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::comfyui;
namespace fs = std::filesystem;

// The settings file in the configuration folder decides what every ComfyUI operation answers
// before it does anything else.
TEST(RequireValidComfyUiInstallation, TheSettingsFileAsATable) {
    test::ConfigSandbox config;
    test::ComfyUiSandbox box;
    const auto root = box / "comfy";
    test::make_venv_tree(root);
    const auto no_main = box / "empty";
    fs::create_directories(no_main);
    const std::string settings = [](const fs::path& r, int port) {
        return nlohmann::json{{"version", 1}, {"rootDirectory", r.string()}, {"port", port}}.dump();
    }(root, 8188);

    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no file
        std::string answer;               // "valid", the message, or its beginning when it ends in "："
    };
    const Case cases[] = {
        {"no file", std::nullopt, "尚未导入 ComfyUI。"},
        {"not the settings record", R"({"version":1,"rootDirectory":"/x"})", "ComfyUI 配置格式无效："},
        {"port 1023", nlohmann::json{{"version", 1}, {"rootDirectory", root.string()}, {"port", 1023}}.dump(),
         "ComfyUI 端口必须在 1024-65535 范围内。"},
        {"a relative root", R"({"version":1,"rootDirectory":"ComfyUI","port":8188})", "ComfyUI 根目录必须使用绝对路径。"},
        {"no main.py", nlohmann::json{{"version", 1}, {"rootDirectory", no_main.string()}, {"port", 8188}}.dump(),
         "未找到 ComfyUI main.py。已检查："},
        {"a valid tree", settings, "valid"},
    };
    const fs::path file = config.config_dir() / "comfyui.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        if (c.file) test::ConfigSandbox::write(file, *c.file);
        const auto required = require_valid_comfyui_installation();
        if (c.answer == "valid") {
            ASSERT_TRUE(required) << required.error();
            EXPECT_EQ(required->configured_root, fs::canonical(root).string());
            EXPECT_TRUE(required->valid);
            EXPECT_EQ(required->port, 8188);
        } else if (c.answer.ends_with("：")) {
            ASSERT_FALSE(required);
            EXPECT_TRUE(required.error().starts_with(c.answer)) << required.error();
        } else {
            EXPECT_EQ(required, std::unexpected(c.answer));
        }
    }
}

}  // namespace
