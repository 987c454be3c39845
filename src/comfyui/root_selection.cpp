#include "comfyui/root_selection.hpp"

#include <utility>

#include "base/window_pickers.hpp"
#include "comfyui/settings_file.hpp"
#include "comfyui/status.hpp"

namespace vantorel::comfyui {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view main_window = "main";

}  // namespace

std::expected<void, std::string> ensure_comfyui_switch_allowed(ComfyUiRuntimeState& state) {
    const auto managed = lock_comfyui_runtime_state(state);
    if (!managed) return std::unexpected(managed.error());
    if (*managed) return std::unexpected(std::string("请先停止由 Vantorel 启动的 ComfyUI，再切换安装目录。"));
    return {};
}

std::expected<std::optional<std::string>, std::string> browse_comfyui_root_folder(platform::AppHandle& app,
                                                                                  std::string_view calling_window) {
    if (calling_window != main_window) return std::unexpected(std::string("主窗口不可用"));
    const std::string owner =
        app.get_window(main_window) ? std::string(main_window) : base::foreground_window_label(app);
    return base::browse_for_folder(app, owner, browse_root_title);
}

std::expected<ComfyUiStatus, std::string> save_root_and_status(const fs::path& settings_path,
                                                               ComfyUiRuntimeState& state,
                                                               std::string_view root_directory,
                                                               std::optional<std::uint16_t> port) {
    const auto saved = save_comfyui_root(settings_path, root_directory, port);
    if (!saved) return std::unexpected(saved.error());
    return build_comfyui_status(settings_path, state);
}

std::expected<std::optional<ComfyUiStatus>, std::string> select_comfyui_root(platform::AppHandle& app,
                                                                             const fs::path& settings_path,
                                                                             ComfyUiRuntimeState& state,
                                                                             std::optional<std::uint16_t> port) {
    if (auto allowed = ensure_comfyui_switch_allowed(state); !allowed) return std::unexpected(allowed.error());
    const auto chosen = base::browse_for_folder(app, base::foreground_window_label(app), select_root_title);
    if (!chosen) return std::unexpected(chosen.error());
    if (!*chosen) return std::optional<ComfyUiStatus>{};
    auto status = save_root_and_status(settings_path, state, **chosen, port);
    if (!status) return std::unexpected(std::move(status.error()));
    return std::optional<ComfyUiStatus>(std::move(*status));
}

std::expected<ComfyUiInstallation, std::string> import_comfyui_root(const fs::path& settings_path,
                                                                    ComfyUiRuntimeState& state,
                                                                    std::string_view root_directory,
                                                                    std::optional<std::uint16_t> port) {
    if (auto allowed = ensure_comfyui_switch_allowed(state); !allowed) return std::unexpected(allowed.error());
    return save_comfyui_root(settings_path, root_directory, port);
}

}  // namespace vantorel::comfyui
