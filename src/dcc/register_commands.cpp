#include "dcc/register_commands.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/blocking.hpp"
#include "base/folder_layout.hpp"
#include "commands/command_registry.hpp"
#include "dcc/blender_addon_presets.hpp"
#include "dcc/blender_bridge_status.hpp"
#include "dcc/blender_release_install.hpp"
#include "dcc/blender_releases.hpp"
#include "dcc/bridge_protocol.hpp"
#include "dcc/bridge_status_list.hpp"
#include "dcc/blender_installations.hpp"
#include "dcc/material_slot_drag.hpp"
#include "dcc/max_bridge_install.hpp"
#include "dcc/max_bridge_status.hpp"
#include "dcc/max_installations.hpp"
#include "dcc/max_material_drag.hpp"
#include "dcc/max_material_exchange.hpp"
#include "dcc/max_model_drag.hpp"
#include "dcc/outbound_drag.hpp"
#include "dcc/resource_open.hpp"
#include "dcc/shortcut_collection.hpp"
#include "dcc/shortcut_snapshots.hpp"

namespace vantorel::dcc {
namespace {

// The 3ds Max bridge: the status commands never answer a message, not even for a failed task.
void register_max_bridge_commands(commands::CommandRegistry& registry) {
    using Statuses = std::vector<MaxBridgeStatus>;
    registry.async("list_max_bridge_status", {}, base::on_blocking_pool([](const std::string&) { return Statuses{}; }),
                   []() -> commands::Result<Statuses> { return list_max_bridge_statuses(); });
    registry.async("max_bridge_runtime_status", {},
                   base::on_blocking_pool([](const std::string&) { return std::optional<MaxBridgeRuntimeStatus>{}; }),
                   []() -> commands::Result<std::optional<MaxBridgeRuntimeStatus>> {
                       return read_live_max_bridge_status(max_is_running());
                   });
    registry.async("close_max_and_install_bridge", {"versions"},
                   base::on_blocking_pool([](const std::string& cause) {
                       return std::unexpected("Vantorel Manager 安装任务异常结束：" + cause);
                   }),
                   [](std::vector<std::string> versions) { return close_max_and_install_bridge(versions); });
    registry.sync("install_vantorel_max_bridge", {"version"}, commands::sync_on_pool,
                  [](std::string version) { return install_vantorel_max_bridge(version); });
    registry.sync("sync_connected_max_bridge", {"version"}, commands::sync_on_pool,
                  [](std::string version) { return sync_connected_max_bridge(version); });
    registry.sync("uninstall_vantorel_max_bridge", {"version"}, commands::sync_on_pool,
                  [](std::string version) { return uninstall_vantorel_max_bridge(version); });
    registry.sync("retry_max_bridge_updates", {"versions"}, commands::sync_on_pool,
                  [](std::vector<std::string> versions) { return retry_max_bridge_updates(versions); });
}

// The Blender bridge add-on: install and uninstall copy and remove files, the listing may rewrite
// outdated deployments; a failed listing task answers [].
void register_blender_bridge_commands(commands::CommandRegistry& registry) {
    using Statuses = std::vector<BlenderBridgeStatus>;
    registry.sync("install_vantorel_bridge", {"blenderVersion"}, commands::sync_on_pool,
                  [](std::string version) { return install_vantorel_bridge(version); });
    registry.sync("uninstall_vantorel_bridge", {"blenderVersion"}, commands::sync_on_pool,
                  [](std::string version) { return uninstall_vantorel_bridge(version); });
    registry.async("list_bridge_status", {}, base::on_blocking_pool([](const std::string&) { return Statuses{}; }),
                   []() -> commands::Result<Statuses> { return cached_bridge_status_list(active_bridge_status_services()); });
}

// The local bridge protocol with a running Blender: health, import and the presets reload.
void register_blender_bridge_protocol_commands(commands::CommandRegistry& registry) {
    registry.async("bridge_health", {},
                   base::on_blocking_pool([](const std::string& cause) -> commands::Result<nlohmann::json> {
                       return std::unexpected("Bridge 状态检查线程异常：" + cause);
                   }),
                   []() { return probe_bridge_health(); });
    registry.sync("import_resource_to_blender", {"asset"}, commands::sync_on_pool,
                  [](BridgeAssetCommand asset) { return import_resource_to_blender(asset); });
    registry.sync("notify_blender_addon_presets", {}, commands::sync_on_pool,
                  []() { return notify_blender_addon_presets(); });
}

// Materials between 3ds Max and the library: the slot drop target, the rule pack, the slot export.
void register_max_material_commands(commands::CommandRegistry& registry) {
    registry.sync("set_max_material_slot_drop_target", {"active"},
                  [](platform::WindowPtr window, bool active, std::shared_ptr<platform::AppHandle> app) {
                      return set_max_material_slot_drop_target(window, std::move(app), active);
                  });
    registry.sync("cache_max_material_rule_pack", {"payloadJson", "sha256"}, commands::sync_on_pool,
                  [](std::string payload_json, std::string sha256) {
                      return cache_max_material_rule_pack(payload_json, sha256);
                  });
    registry.async("request_max_current_material_export", {}, base::on_blocking_pool("Max 材质槽导入"),
                   []() { return request_max_material_slot_import(); });
}

// Drags out of a preview: the task stays on its blocking thread for the whole drag; a failed task
// answers its cause alone.
void register_outbound_drag_commands(commands::CommandRegistry& registry) {
    const auto cause_alone = [](const std::string& cause) -> commands::Result<> { return std::unexpected(cause); };
    registry.async("start_max_texture_drag",
                   {"resourcePaths", "title", "previewPath", "sourceBounds", "traceId", "bitmapPreference"},
                   base::on_blocking_pool(cause_alone),
                   [](platform::WindowPtr window, std::vector<std::string> resource_paths, std::string,
                      std::optional<std::string> preview_path, std::optional<vantorel::OutboundDragSourceBounds> bounds,
                      std::optional<std::string> trace_id, std::optional<std::string> bitmap_preference,
                      std::shared_ptr<platform::AppHandle> app) -> commands::Result<> {
                       const OutboundDragArgs args{std::move(preview_path), bounds, std::move(trace_id)};
                       return start_max_texture_drag(*app, window, resource_paths, bitmap_preference, args);
                   });
    // The model and the material drags take the same arguments: one 3ds Max file and its title.
    using SingleFileDrag = std::expected<void, std::string> (*)(platform::AppHandle&, const platform::WindowPtr&,
                                                                const std::string&, const std::string&,
                                                                const OutboundDragArgs&);
    const auto register_single_file_drag = [&](const char* name, SingleFileDrag drag) {
        registry.async(name, {"resourcePath", "title", "previewPath", "sourceBounds", "traceId"},
                       base::on_blocking_pool(cause_alone),
                       [drag](platform::WindowPtr window, std::string resource_path, std::string title,
                              std::optional<std::string> preview_path,
                              std::optional<vantorel::OutboundDragSourceBounds> bounds,
                              std::optional<std::string> trace_id,
                              std::shared_ptr<platform::AppHandle> app) -> commands::Result<> {
                           const OutboundDragArgs args{std::move(preview_path), bounds, std::move(trace_id)};
                           return drag(*app, window, resource_path, title, args);
                       });
    };
    register_single_file_drag("start_max_resource_drag", &start_max_resource_drag);
    register_single_file_drag("start_max_material_drag", &start_max_material_drag);
    registry.async("start_blender_resource_drag", {"assets", "previewPath", "sourceBounds", "traceId"},
                   base::on_blocking_pool(cause_alone),
                   [](platform::WindowPtr window, std::vector<BridgeAssetCommand> assets,
                      std::optional<std::string> preview_path, std::optional<vantorel::OutboundDragSourceBounds> bounds,
                      std::optional<std::string> trace_id,
                      std::shared_ptr<platform::AppHandle> app) -> commands::Result<> {
                       const OutboundDragArgs args{std::move(preview_path), bounds, std::move(trace_id)};
                       return start_blender_resource_drag(*app, window, assets, args);
                   });
}

// Opening a model in a newly started 3ds Max or Blender; a failed task answers its cause alone.
void register_resource_open_commands(commands::CommandRegistry& registry) {
    const auto cause_alone = [](const std::string& cause) -> commands::Result<nlohmann::json> {
        return std::unexpected(cause);
    };
    registry.async("open_resource_in_max", {"resourcePath", "executable"}, base::on_blocking_pool(cause_alone),
                   [](std::string resource_path, std::optional<std::string> executable) {
                       return open_model_in_max(resource_path, executable);
                   });
    registry.async("open_resource_in_blender", {"resourcePath", "executable"}, base::on_blocking_pool(cause_alone),
                   [](std::string resource_path, std::optional<std::string> executable) {
                       return open_resource_in_blender(resource_path, executable);
                   });
}

// Keyboard shortcuts of the workspace's program: the kept snapshots and a new collection.
void register_shortcut_commands(commands::CommandRegistry& registry) {
    registry.sync("list_workspace_shortcuts", {"workspace"}, commands::sync_on_pool,
                  [](std::string workspace) -> commands::Result<std::vector<ShortcutSnapshot>> {
                      return list_workspace_shortcuts(base::manager_root_directory(), workspace);
                  });
    registry.async("collect_workspace_shortcuts", {"workspace", "version"},
                   base::on_blocking_pool([](const std::string& cause) {
                       return std::unexpected("快捷键采集任务异常结束：" + cause);
                   }),
                   [](std::string workspace, std::string version) -> commands::Result<ShortcutSnapshot> {
                       return collect_workspace_shortcuts(workspace, version, system_shortcut_collection_setup());
                   });
}

}  // namespace

void register_commands(commands::CommandRegistry& registry) {
    registry.sync("detect_max_installs", {"refresh"}, commands::sync_on_pool,
                  [](bool refresh) -> commands::Result<std::vector<MaxInstallation>> {
                      return cached_max_installations(refresh);
                  });
    // A refresh lists the search roots and every fixed disk's top level: never on the window's thread.
    registry.sync("detect_blender_installs", {"refresh"}, commands::sync_on_pool,
                  [](std::optional<bool> refresh) -> commands::Result<std::vector<BlenderInstallation>> {
                      return cached_blender_installations(refresh.value_or(false));
                  });
    // A failed blocking task answers its cause alone.
    registry.async("list_blender_downloads", {},
                   base::on_blocking_pool([](const std::string& cause) { return std::unexpected(cause); }),
                   []() -> commands::Result<std::vector<BlenderRelease>> { return list_official_blender_releases(); });
    registry.async("install_blender_version", {"version"},
                   base::on_blocking_pool([](const std::string& cause) { return std::unexpected(cause); }),
                   [](platform::WindowPtr, std::string version,
                      std::shared_ptr<platform::AppHandle> app) -> commands::Result<BlenderInstallOutcome> {
                       const BlenderProgressSink emit = [&app](const DownloadProgress& progress) {
                           app->emit(blender_download_progress_event, vantorel::json::to_compact(progress));
                       };
                       return install_blender_release(emit, version);
                   });
    register_max_bridge_commands(registry);
    register_blender_bridge_commands(registry);
    register_blender_bridge_protocol_commands(registry);
    register_max_material_commands(registry);
    register_shortcut_commands(registry);
    register_outbound_drag_commands(registry);
    register_resource_open_commands(registry);
    // Add-on presets of the Blender workspace folder; the read-only ones never answer a message.
    registry.sync("read_blender_addon_presets", {}, commands::sync_on_pool, []() -> commands::Result<PresetDocument> {
        return load_blender_addon_presets(blender_presets_workspace_folder());
    });
    registry.sync("mutate_blender_addon_presets", {"action", "payload"}, commands::sync_on_pool,
                  [](std::string action, nlohmann::json payload) -> commands::Result<PresetDocument> {
                      return mutate_blender_addon_presets(blender_presets_workspace_folder(), action, payload,
                                                          system_preset_clock());
                  });
    registry.sync("blender_addon_presets_revision", {}, commands::sync_on_pool,
                  []() -> commands::Result<std::optional<std::uint64_t>> {
                      return blender_addon_presets_revision(blender_presets_workspace_folder());
                  });
    registry.sync("blender_addon_presets_signature", {}, commands::sync_on_pool,
                  []() -> commands::Result<std::optional<std::string>> {
                      return blender_addon_presets_signature(blender_presets_workspace_folder());
                  });
    registry.sync("take_blender_addon_install_requests", {}, commands::sync_on_pool,
                  []() -> commands::Result<std::optional<nlohmann::ordered_json>> {
                      return take_blender_addon_install_requests(blender_presets_workspace_folder());
                  });
}

}  // namespace vantorel::dcc
