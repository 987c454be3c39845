#include "comfyui/runtime_state.hpp"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "platform/process_launch.hpp"

namespace vantorel::comfyui {

std::expected<std::optional<int>, std::string> ComfyUiRuntimeState::query_exit(
    const platform::TrackedProcess& process) const {
    if (exit_query_) return exit_query_(process);
    return platform::try_wait_for_exit(process);
}

std::expected<TreeKillOutcome, std::string> ComfyUiRuntimeState::kill_tree(const platform::TrackedProcess& process) const {
    if (tree_kill_) return tree_kill_(process);
    // Nothing is left to do once the process has ended; its id may belong to another by then.
    platform::kill_process_tree(process);
    return TreeKillOutcome::Killed;
}

void ComfyUiRuntimeState::enter_blocking_work() const {
    if (blocking_failure_) throw std::runtime_error(*blocking_failure_);
}

std::expected<std::optional<ManagedComfyUiServer>, std::string> check_managed_server(const ComfyUiRuntimeState& state,
                                                                                     ComfyUiRuntime& runtime) {
    if (!runtime.managed_server) return std::optional<ManagedComfyUiServer>{};
    const auto& managed = *runtime.managed_server;
    const auto ended = state.query_exit(managed.process);
    if (!ended) return std::unexpected(fmt::format("无法查询 ComfyUI 进程：{}", ended.error()));
    if (*ended) {
        runtime.managed_server.reset();
        return std::optional<ManagedComfyUiServer>{};
    }
    return std::optional<ManagedComfyUiServer>(
        ManagedComfyUiServer{static_cast<std::uint32_t>(managed.process.pid()), managed.comfyui_root, managed.port});
}

std::expected<std::optional<ManagedComfyUiServer>, std::string> lock_comfyui_runtime_state(ComfyUiRuntimeState& state) {
    auto runtime = state.runtime().lock();
    if (!runtime) return std::unexpected(std::string(runtime_lock_poisoned));
    return check_managed_server(state, **runtime);
}

}  // namespace vantorel::comfyui
