#include "comfyui/portable_install_command.hpp"

#include <atomic>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "base/blocking.hpp"
#include "base/window_pickers.hpp"
#include "comfyui/portable_install.hpp"
#include "comfyui/download_runs.hpp"
#include "comfyui/installation.hpp"
#include "comfyui/status.hpp"
#include "platform/failure_log.hpp"

namespace vantorel::comfyui {

namespace {

using Answer = std::optional<ComfyUiPortableInstallResult>;

using InstallTask = std::expected<ComfyUiPortableInstallResult, std::string> (*)(
    std::shared_ptr<platform::AppHandle>, ComfyUiRuntimeState&, ComfyUiPortableVariant, const std::string&, CancelFlag,
    const std::string&);
// The answer to a worker that did not complete, from its cause.
using CrashAnswer = std::string (*)(const std::string& cause);

std::string portable_crash_answer(const std::string& cause) {
    return base::thread_failure_message("ComfyUI 安装", cause);
}

std::string extension_crash_answer(const std::string& cause) {
    fmt::print(stderr, "[extension] ComfyUI 安装任务异常：{}\n", cause);
    std::fflush(stderr);
    return "ComfyUI 安装未完成，请重试。";
}

// What the worker gave once its run is unregistered: the unregistering's failure overrides it,
// a cancellation becomes the cancelled answer with the current status.
std::expected<Answer, std::string> settle_install(
    ComfyUiRuntimeState& state, const std::string& run_id, const CancelFlag& flag, CrashAnswer crash_answer,
    std::expected<std::expected<ComfyUiPortableInstallResult, std::string>, std::string> finished) {
    const auto unregistered = unregister_comfyui_download_run(state, run_id, flag);
    if (!finished) {
        // The run's registration goes all the same; the worker's failure is the answer.
        platform::log_failure(unregistered, "[comfyui] 注销下载任务 {}", run_id);
        return std::unexpected(crash_answer(finished.error()));
    }
    if (!unregistered) return std::unexpected(unregistered.error());
    auto& outcome = *finished;
    if (outcome) return Answer(std::move(*outcome));
    if (outcome.error() != comfyui_download_cancelled_message) return std::unexpected(std::move(outcome.error()));
    auto status = build_comfyui_status(comfyui_settings_path(), state);
    if (!status) return std::unexpected(std::move(status.error()));
    return Answer(ComfyUiPortableInstallResult{std::string(), 0, std::move(*status), true});
}

// The whole command on the blocking pool: the picker blocks its thread until it closes, and
// the status probes the server. The portable and the extension install differ in their worker
// and in the answer to a worker that did not complete.
std::expected<Answer, std::string> run_install_command(InstallTask task, CrashAnswer crash_answer,
                                                       const std::string& variant, const std::string& run_id,
                                                       std::shared_ptr<platform::AppHandle> app,
                                                       platform::State<ComfyUiRuntimeState> state) {
    const auto managed = lock_comfyui_runtime_state(*state);
    if (!managed) return std::unexpected(managed.error());
    if (*managed) return std::unexpected(std::string("ComfyUI 正在运行，请先停止后再安装。"));

    auto picked = base::browse_for_folder(*app, base::foreground_window_label(*app), portable_install_title);
    if (!picked) return std::unexpected(std::move(picked.error()));
    if (!*picked) return Answer{};

    const auto parsed = parse_portable_variant(variant);
    if (!parsed) return std::unexpected(parsed.error());

    auto flag = std::make_shared<std::atomic<bool>>(false);
    if (auto registered = register_comfyui_download_run(*state, run_id, flag); !registered)
        return std::unexpected(std::move(registered.error()));

    // A worker that throws is reported as the install thread's failure, not as the command's.
    auto finished = [&]() -> std::expected<std::expected<ComfyUiPortableInstallResult, std::string>, std::string> {
        try {
            return task(app, *state, *parsed, run_id, flag, **picked);
        } catch (const std::exception& failure) {
            return std::unexpected(std::string(failure.what()));
        } catch (...) {
            return std::unexpected(std::string("unknown failure"));
        }
    }();
    return settle_install(*state, run_id, flag, crash_answer, std::move(finished));
}

std::expected<Answer, std::string> download_and_install_comfyui_portable(std::string variant, std::string run_id,
                                                                         std::shared_ptr<platform::AppHandle> app,
                                                                         platform::State<ComfyUiRuntimeState> state) {
    return run_install_command(&run_portable_install_task, &portable_crash_answer, variant, run_id, std::move(app),
                               std::move(state));
}

// Refuses over an existing receipt (inside the task), writes one, and never uses the mirrors.
std::expected<Answer, std::string> install_comfyui_extension(std::string variant, std::string run_id,
                                                             std::shared_ptr<platform::AppHandle> app,
                                                             platform::State<ComfyUiRuntimeState> state) {
    return run_install_command(&run_extension_install_task, &extension_crash_answer, variant, run_id, std::move(app),
                               std::move(state));
}

}  // namespace

void register_portable_install_command(commands::CommandRegistry& registry) {
    registry.async("download_and_install_comfyui_portable", {"variant", "runId"},
                   base::on_blocking_pool("ComfyUI 安装"), &download_and_install_comfyui_portable);
    auto extension_failure = [](const std::string& cause) -> std::expected<Answer, std::string> {
        return std::unexpected(extension_crash_answer(cause));
    };
    registry.async("install_comfyui_extension", {"variant", "runId"}, base::on_blocking_pool(extension_failure),
                   &install_comfyui_extension);
}

}  // namespace vantorel::comfyui
