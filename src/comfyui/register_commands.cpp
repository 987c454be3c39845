#include "comfyui/register_commands.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/blocking.hpp"
#include "base/clipboard_reader.hpp"
#include "comfyui/application_input_files.hpp"
#include "comfyui/application_inputs.hpp"
#include "comfyui/custom_applications.hpp"
#include "comfyui/custom_node_install.hpp"
#include "comfyui/download_runs.hpp"
#include "comfyui/extension_import.hpp"
#include "comfyui/extension_package_install.hpp"
#include "comfyui/extension_state.hpp"
#include "comfyui/extension_uninstall.hpp"
#include "comfyui/installation.hpp"
#include "comfyui/local_scan.hpp"
#include "comfyui/missing_custom_nodes.hpp"
#include "comfyui/online_resource_download.hpp"
#include "comfyui/output_files.hpp"
#include "comfyui/portable_install_command.hpp"
#include "comfyui/python_locations.hpp"
#include "comfyui/resource_listing.hpp"
#include "comfyui/root_selection.hpp"
#include "comfyui/runtime_state.hpp"
#include "comfyui/server_process.hpp"
#include "comfyui/status.hpp"
#include "comfyui/workflow_dependencies.hpp"
#include "comfyui/workflow_model_download.hpp"
#include "comfyui/workflow_submission.hpp"
#include "comfyui/workflow_tasks.hpp"
#include "commands/command_registry.hpp"

namespace vantorel::comfyui {

namespace {

using RuntimeState = platform::State<ComfyUiRuntimeState>;

// The status with the installation it was built for.
struct StatusReading {
    std::optional<ComfyUiInstallation> installation;
    ComfyUiStatus status;
};

commands::Task<ComfyUiStatus> get_comfyui_status(std::shared_ptr<platform::AppHandle> app, RuntimeState state) {
    auto work = [state = state.shared()]() -> std::expected<StatusReading, std::string> {
        state->enter_blocking_work();
        const auto settings_path = comfyui_settings_path();
        auto installation = load_comfyui_installation(settings_path);
        if (!installation) return std::unexpected(std::move(installation.error()));
        auto status = build_comfyui_status(settings_path, *state);
        if (!status) return std::unexpected(std::move(status.error()));
        return StatusReading{std::move(*installation), std::move(*status)};
    };
    auto reading = co_await base::blocking_task("ComfyUI 状态查询", std::move(work));
    if (!reading) co_return std::unexpected(std::move(reading.error()));
    if (reading->installation && reading->installation->valid) {
        const auto allowed = allow_comfyui_preview_folders(*app, *reading->installation);
        if (!allowed) co_return std::unexpected(allowed.error());
    }
    co_return std::move(reading->status);
}

commands::Task<ComfyUiStatus> select_comfyui_root_path(std::string root_directory, std::optional<std::uint16_t> port,
                                                       RuntimeState state) {
    if (auto allowed = ensure_comfyui_switch_allowed(*state); !allowed) co_return std::unexpected(allowed.error());
    auto work = [state = state.shared(), root_directory = std::move(root_directory), port] {
        state->enter_blocking_work();
        return save_root_and_status(comfyui_settings_path(), *state, root_directory, port);
    };
    co_return co_await base::blocking_task("ComfyUI 导入", std::move(work));
}

// The clipboard belongs to the main window's page only.
commands::Task<std::string> read_comfyui_clipboard_text(platform::WindowPtr window,
                                                        std::shared_ptr<platform::AppHandle> app, RuntimeState state) {
    if (window->label() != "main") co_return std::unexpected(std::string(clipboard_window_refused_message));
    auto work = [app = std::move(app), state = state.shared()] {
        state->enter_blocking_work();
        return base::read_clipboard_text(*app);
    };
    auto text = co_await base::run_blocking(std::move(work));
    if (!text) co_return std::unexpected(std::string(base::clipboard_unreadable_message));
    co_return std::move(*text);
}

}  // namespace

void register_commands(commands::CommandRegistry& registry) {
    registry.sync("start_comfyui", {}, commands::sync_on_pool, [](RuntimeState state) {
        return start_comfyui(comfyui_settings_path(), *state);
    });
    registry.sync("stop_comfyui", {}, commands::sync_on_pool, [](RuntimeState state) {
        return stop_comfyui(comfyui_settings_path(), *state);
    });
    registry.async("get_comfyui_status", {}, &get_comfyui_status);
    // Only sets a flag under the state's lock: answered in the invoke handler itself.
    registry.sync("cancel_comfyui_download", {"runId"}, [](std::string run_id, RuntimeState state) {
        return cancel_comfyui_download(*state, run_id);
    });

    register_portable_install_command(registry);

    // ComfyUI as a tool extension. Linking holds its task's worker while the picker is open.
    registry.sync("get_comfyui_extension_state", {}, commands::sync_on_pool, [](RuntimeState state) {
        return build_comfyui_extension_state(comfyui_settings_path(), *state);
    });
    registry.async("link_existing_comfyui_extension", {}, [](platform::AppHandle& app, RuntimeState state) {
        return link_existing_comfyui_extension(app, comfyui_settings_path(), *state);
    });
    registry.sync("remove_comfyui_extension_link", {}, commands::sync_on_pool, [](RuntimeState state) {
        return remove_comfyui_extension_link(comfyui_settings_path(), *state);
    });
    registry.sync("uninstall_comfyui_extension", {"purgeData"}, commands::sync_on_pool,
                  [](bool purge_data, RuntimeState state) {
                      return uninstall_comfyui_extension(comfyui_settings_path(), *state, purge_data);
                  });

    register_extension_import_command(registry, &install_extension_package);

    registry.sync("get_comfyui_installation", {}, commands::sync_on_pool,
                  [] { return load_comfyui_installation(comfyui_settings_path()); });
    registry.sync("browse_comfyui_root_folder", {}, [](platform::WindowPtr window, platform::AppHandle& app) {
        return browse_comfyui_root_folder(app, window->label());
    });
    registry.sync("select_comfyui_root", {"port"}, commands::sync_on_pool,
                  [](std::optional<std::uint16_t> port, platform::AppHandle& app, RuntimeState state) {
                      return select_comfyui_root(app, comfyui_settings_path(), *state, port);
                  });
    registry.sync("import_comfyui_root", {"rootDirectory", "port"}, commands::sync_on_pool,
                  [](std::string root_directory, std::optional<std::uint16_t> port, RuntimeState state) {
                      return import_comfyui_root(comfyui_settings_path(), *state, root_directory, port);
                  });
    registry.async("select_comfyui_root_path", {"rootDirectory", "port"}, &select_comfyui_root_path);

    // Walks the models folders, however briefly: never on a window's thread.
    registry.sync("scan_comfyui_local_resources", {"cursor", "limit", "category"}, commands::sync_on_pool,
                  [](std::optional<std::string> cursor, std::optional<std::uint64_t> limit,
                     std::optional<std::string> category, RuntimeState state) {
                      return scan_comfyui_local_resources(comfyui_settings_path(), *state, std::move(cursor), limit,
                                                          std::move(category));
                  });
    registry.async("list_comfyui_resources", {}, base::on_blocking_pool("ComfyUI 本地资源扫描"), [](RuntimeState state) {
        state->enter_blocking_work();
        return collect_all_comfyui_resources(comfyui_settings_path());
    });
    registry.async("read_comfyui_clipboard_text", {}, &read_comfyui_clipboard_text);

    // Application inputs: the form may wait up to 4 s for the server and a copy may be 8 GiB, and
    // the picker holds its caller until it closes: all off the window's thread.
    registry.sync("get_comfyui_application_inputs", {"path"}, commands::sync_on_pool, [](std::string path) {
        return get_comfyui_application_inputs(comfyui_settings_path(), path);
    });
    registry.sync("prepare_comfyui_application_input", {"sourcePath"}, commands::sync_on_pool,
                  [](std::string source_path) {
                      return prepare_comfyui_application_input(comfyui_settings_path(), source_path);
                  });
    registry.sync("detect_missing_workflow_inputs", {"path"}, commands::sync_on_pool, [](std::string path) {
        return detect_missing_workflow_inputs(comfyui_settings_path(), path);
    });
    registry.sync("select_comfyui_application_input_file", {"mediaType"}, commands::sync_on_pool,
                  [](std::string media_type, platform::AppHandle& app) {
                      return select_comfyui_application_input_file(app, media_type);
                  });
    registry.async("save_comfyui_output_file", {"sourcePath"}, base::on_blocking_pool("保存 ComfyUI 输出"),
                   [](std::string source_path, std::shared_ptr<platform::AppHandle> app, RuntimeState state) {
                       state->enter_blocking_work();
                       return save_comfyui_output_file(*app, comfyui_settings_path(), source_path);
                   });

    // Submission and its checks wait on the server for up to about 12.5 s: off the window's thread.
    registry.sync("detect_missing_custom_nodes", {"path"}, commands::sync_on_pool, [](std::string path) {
        return detect_missing_custom_nodes(comfyui_settings_path(), path);
    });
    registry.sync("run_comfyui_workflow", {"path", "overrides", "clientId"}, commands::sync_on_pool,
                  [](std::string path, std::optional<std::vector<ComfyUiWorkflowInputOverride>> overrides,
                     std::optional<std::string> client_id) {
                      return run_comfyui_workflow(comfyui_settings_path(), path, overrides, client_id);
                  });
    registry.sync("preflight_comfyui_workflow", {"path", "overrides"}, commands::sync_on_pool,
                  [](std::string path, std::optional<std::vector<ComfyUiWorkflowInputOverride>> overrides) {
                      return preflight_comfyui_workflow(comfyui_settings_path(), path, overrides);
                  });

    // Task state and cancellation wait on the server for up to about 6 s and 12 s.
    registry.sync("get_comfyui_workflow_task", {"promptId"}, commands::sync_on_pool,
                  [](std::string prompt_id, platform::AppHandle& app) {
                      return get_comfyui_workflow_task(app, comfyui_settings_path(), prompt_id);
                  });
    registry.sync("cancel_comfyui_workflow_task", {"promptId"}, commands::sync_on_pool, [](std::string prompt_id) {
        return cancel_comfyui_workflow_task(comfyui_settings_path(), prompt_id);
    });

    // Reads, resolves and writes files: never on a window's thread.
    registry.sync("save_comfyui_workflow_as_custom_application", {"sourcePath", "title"}, commands::sync_on_pool,
                  [](std::string source_path, std::string title) {
                      return save_comfyui_workflow_as_custom_application(comfyui_settings_path(), source_path, title);
                  });

    // Reads the workflow and looks through the models folders: never on a window's thread.
    registry.sync("analyze_comfyui_workflow_dependencies", {"path"}, commands::sync_on_pool, [](std::string path) {
        return analyze_comfyui_workflow_dependencies(comfyui_settings_path(), path);
    });

    // Downloads an archive and runs pip, for minutes: never on a window's thread.
    registry.sync("download_and_install_custom_node", {"repo", "packageName"}, commands::sync_on_pool,
                  [](std::string repo, std::string package_name) {
                      return download_and_install_custom_node(comfyui_settings_path(), repo, package_name);
                  });
    register_workflow_dependency_download_command(registry);
    register_online_resource_download_command(registry);
}

}  // namespace vantorel::comfyui
