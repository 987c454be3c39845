// The program's command set gives the ComfyUI online batch the account's access token and the
// device id of the configuration folder, whatever the front end sends along.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/account_states.hpp"
#include "account/session_tokens.hpp"
#include "app/all_commands.hpp"
#include "comfyui/runtime_state.hpp"
#include "fakes/comfyui_trees.hpp"
#include "support/command_runner.hpp"
#include "support/config_sandbox.hpp"

namespace vantorel {
namespace {

using json = nlohmann::json;

TEST(OnlineResourceAccount, TheBatchUsesTheSignedInAccount) {
    test::ConfigSandbox config;
    const auto root = config.root() / "comfy";
    test::make_venv_tree(root);
    test::ConfigSandbox::write(config.config_dir() / "comfyui.json",
                               json{{"version", 1}, {"rootDirectory", root.string()}, {"port", 8188}}.dump());
    test::CommandRunner runner(&app::register_all_commands);
    runner.shell()->states().manage(std::make_shared<comfyui::ComfyUiRuntimeState>());

    const json controlled = {{"id", "1"}, {"title", "t"}, {"category", "LoRA"}, {"url", "/api/v1/resources/1/download"}};
    const auto message_of = [&](const json& token) {
        const auto answer = runner.call("download_comfyui_online_resources",
                                        {{"resources", json::array({controlled})},
                                         {"runId", "r"},
                                         {"token", token},
                                         {"deviceId", std::string(64, 'a')}});
        EXPECT_TRUE(answer.ok) << answer.text;
        const json result = json::parse(answer.text);
        for (const char* list : {"downloaded", "skipped", "failed", "manual"})
            if (!result[list].empty()) return std::string(list) + ": " + result[list][0]["message"].get<std::string>();
        return std::string("none");
    };

    **account::client_access_token_cache().lock() = "";
    EXPECT_EQ(message_of("front-end-token"), "manual: 该资源使用 Vantorel 受控下载地址，请登录客户端后重试。");
    // A token the batch refuses shows that it came from the account's cache; the device id was
    // made in the configuration folder on the way.
    **account::client_access_token_cache().lock() = "cached token";
    EXPECT_EQ(message_of(nullptr), "failed: Vantorel 登录令牌格式无效。");
    EXPECT_TRUE(std::filesystem::is_regular_file(account::client_device_id_path()));
    **account::client_access_token_cache().lock() = "";
}

}  // namespace
}  // namespace vantorel
