// The ComfyUI commands run through the dispatcher, with a private configuration folder, a
// scratch folder for installations and the runtime state the program manages. A server still
// recorded at the end is killed with its children.
#pragma once

#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "comfyui/comfyui_sandbox.hpp"
#include "comfyui/register_commands.hpp"
#include "comfyui/runtime_state.hpp"
#include "platform/process_launch.hpp"
#include "support/command_runner.hpp"
#include "support/config_sandbox.hpp"

namespace vantorel::test {

class ComfyUiCommands {
public:
    ComfyUiCommands() : runner_(&comfyui::register_commands) {
        runner_.shell()->states().manage(state_);
    }
    ~ComfyUiCommands() {
        auto runtime = state_->runtime().lock_ignoring_poison();
        if (runtime->managed_server) {
            platform::kill_process_tree(runtime->managed_server->process);
            (void)platform::wait_for_exit(runtime->managed_server->process);  // only reaping it
        }
    }

    ComfyUiSandbox& box() { return box_; }
    comfyui::ComfyUiRuntimeState& state() { return *state_; }
    const CommandRunner& runner() const { return runner_; }
    std::filesystem::path settings_path() const { return config_.config_dir() / "comfyui.json"; }

    void write_settings(const std::filesystem::path& root, std::uint16_t port) const {
        write_text(settings_path(),
                   nlohmann::json{{"version", 1}, {"rootDirectory", root.string()}, {"port", port}}.dump());
    }

    // Writes a workflow document into the scratch folder's "workflows" and answers its path.
    std::filesystem::path workflow_file(const std::string& name, const nlohmann::json& document) const {
        const auto path = box_ / "workflows" / name;
        write_text(path, document.dump());
        return path;
    }
    platform::Answer call(const std::string& command, nlohmann::json args = nlohmann::json::object()) const {
        return runner_.call(command, std::move(args));
    }
    // The value of a successful answer; a failure fails the test and answers null.
    nlohmann::json value(const std::string& command, nlohmann::json args = nlohmann::json::object()) const {
        const auto answer = call(command, std::move(args));
        EXPECT_TRUE(answer.ok) << command << ": " << answer.text;
        return answer.ok ? nlohmann::json::parse(answer.text) : nlohmann::json();
    }
    bool has_record() {
        return state_->runtime().lock_ignoring_poison()->managed_server.has_value();
    }

private:
    ConfigSandbox config_;
    ComfyUiSandbox box_;
    std::shared_ptr<comfyui::ComfyUiRuntimeState> state_ = std::make_shared<comfyui::ComfyUiRuntimeState>();
    CommandRunner runner_;
};

// Whether a process id still names a running process (a zombie waiting for its reaper counts as
// ended).
inline bool process_running(int pid) {
    if (pid <= 0) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

}  // namespace vantorel::test
