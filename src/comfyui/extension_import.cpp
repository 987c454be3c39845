#include "comfyui/extension_import.hpp"

#include <iostream>
#include <memory>
#include <optional>
#include <utility>

#include "base/blocking.hpp"
#include "base/file_utils.hpp"
#include "base/window_pickers.hpp"
#include "comfyui/extension_state.hpp"
#include "comfyui/runtime_state.hpp"
#include "commands/command_registry.hpp"
#include "extensions/install_receipts.hpp"
#include "extensions/tool_extensions.hpp"

namespace vantorel::comfyui {

namespace {

using ImportAnswer = std::optional<extensions::ExtensionImportResult>;

// The pickers hold this task's thread while they are open, as the other pickers of the page do.
commands::Task<ImportAnswer> import_extension_package(std::shared_ptr<platform::AppHandle> app,
                                                      platform::State<ComfyUiRuntimeState> state,
                                                      std::string extension_id,
                                                      std::shared_ptr<const ExtensionPackageInstaller> installer) {
    const std::string id(base::trim_unicode_whitespace(extension_id));
    if (id.empty()) co_return std::unexpected(std::string(extensions::invalid_extension_id_message));
    if (id == comfyui_extension_id) {
        const auto managed = lock_comfyui_runtime_state(*state);
        if (!managed) co_return std::unexpected(managed.error());
        if (*managed) co_return std::unexpected(std::string("ComfyUI 正在运行，请先停止后再安装。"));
    }
    auto package = extensions::pick_downloaded_extension_package(*app);
    if (!package) co_return std::unexpected(std::move(package.error()));
    if (!*package) co_return ImportAnswer{};
    auto location = base::browse_for_folder(*app, base::foreground_window_label(*app), install_location_title);
    if (!location) co_return std::unexpected(std::move(location.error()));
    if (!*location) co_return ImportAnswer{};

    auto install = [installer, id, package = std::filesystem::path(**package), location = **location] {
        return (*installer)(id, package, location);
    };
    auto installed = co_await base::run_blocking(std::move(install));
    if (!installed) {
        std::cerr << "[extension] 导入任务异常：" << installed.error() << std::endl;
        co_return std::unexpected(std::string(import_unfinished_message));
    }
    if (!*installed) co_return std::unexpected(std::move(installed->error()));
    co_return ImportAnswer(std::move(**installed));
}

}  // namespace

void register_extension_import_command(commands::CommandRegistry& registry, ExtensionPackageInstaller installer) {
    auto shared = std::make_shared<const ExtensionPackageInstaller>(std::move(installer));
    registry.async("import_extension_package", {"extensionId"},
                   [shared](std::shared_ptr<platform::AppHandle> app, platform::State<ComfyUiRuntimeState> state,
                            std::string extension_id) {
                       return import_extension_package(std::move(app), std::move(state), std::move(extension_id),
                                                       shared);
                   });
}

}  // namespace vantorel::comfyui
