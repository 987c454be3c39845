/*
 * Changes the stored choice of active workspace, enabled workspaces and enabled renderers, and
 * answers the storage information for the workspace concerned. The two workspace commands share a
 * path: try the library lock, load the settings, check the change against the state of the render
 * run, then hand the altered settings to prepare_and_save. Settings are loaded afresh in each
 * command and passed on by value, so a refused command leaves nothing changed on disk.
 */
#include "library/root/workspace_commands.hpp"

#include <algorithm>

#include "base/library_context.hpp"
#include "base/manager_settings.hpp"
#include "library/root/library_layout.hpp"
#include "library/root/root_choice.hpp"
#include "library/root/settings_save.hpp"
#include "platform/unicode_text.hpp"
#include "preview/files/preview_states.hpp"

namespace vantorel::library {

namespace {

// Matches names exactly, case included, so callers pass names that have already been normalized.
bool holds(const std::vector<std::string>& names, const std::string& name) {
    return std::ranges::find(names, name) != names.end();
}

bool is_enabled(const ManagerSettings& settings, const std::string& workspace) {
    return holds(base::enabled_workspaces_of(settings), workspace);
}

// Only the caller's text is lowered, so the two constants have to be lower case to match. "
// Blender " is trimmed and lowered to "blender" and passes, while "blender2" fails because the
// lengths must agree too.
bool names_a_workspace(std::string_view text) {
    const auto trimmed = platform::trim_unicode(text);
    const auto equals = [&](std::string_view name) {
        return std::ranges::equal(trimmed, name, [](char a, char b) {
            return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
        });
    };
    return equals(base::workspace_blender) || equals(base::workspace_max);
}

// Prepares the layout of the settings' root, saves the settings with the change made and answers
// the storage information for the workspace.
std::expected<ManagerStorageInfo, std::string> prepare_and_save(ManagerSettings settings, const std::string& workspace) {
    const auto root = base::root_directory_from(settings);
    // The layout comes first, so a root that cannot be prepared leaves the old settings in force.
    if (auto prepared = ensure_library_layout_cached(root); !prepared) return std::unexpected(prepared.error());
    if (auto saved = save_manager_settings(settings); !saved) return std::unexpected(saved.error());
    return build_manager_storage_info(root, workspace);
}

}  // namespace

std::expected<ManagerStorageInfo, std::string> set_manager_workspace(std::string_view workspace) {
    auto busy = try_lock_resource_library();
    if (!busy) return std::unexpected(busy.error());
    // Checked on the raw text before normalizing, so an unknown name is refused here and never
    // reaches the normalizer.
    if (!names_a_workspace(workspace)) return std::unexpected(std::string(workspace_unavailable_message));
    const std::string ws = base::normalize_workspace_name(workspace);
    auto rendering = preview::active_render_workspace().try_lock();
    if (!rendering) return std::unexpected(std::string(render_state_unavailable_message));
    auto settings = base::load_manager_settings();
    if (!is_enabled(settings, ws)) return std::unexpected(std::string(workspace_not_enabled_message));
    // A run blocks only a real change: choosing the workspace that is already active still goes
    // through and prepares its layout again.
    if ((*rendering)->has_value() && base::normalize_workspace_name(settings.active_workspace) != ws)
        return std::unexpected(std::string(render_running_switch_message));
    settings.active_workspace = ws;
    return prepare_and_save(std::move(settings), ws);
}

std::expected<ManagerStorageInfo, std::string> set_enabled_workspaces(const std::vector<std::string>& workspaces) {
    auto busy = try_lock_resource_library();
    if (!busy) return std::unexpected(busy.error());
    const auto enabled = base::normalize_enabled_workspaces(workspaces);
    auto settings = base::load_manager_settings();
    const std::string current = base::normalize_workspace_name(settings.active_workspace);
    std::string next = current;
    // An empty list keeps the current workspace active. With "blender" active and only "max"
    // enabled, next becomes "max"; with both enabled it stays "blender".
    if (!enabled.empty() && !holds(enabled, current)) next = enabled.front();
    // The render state matters only when the active workspace moves, so enabling a further
    // workspace is possible during a run.
    if (next != current) {
        auto rendering = preview::active_render_workspace().try_lock();
        if (!rendering) return std::unexpected(std::string(render_state_unavailable_message));
        if ((*rendering)->has_value()) return std::unexpected(std::string(render_running_close_message));
    }
    settings.enabled_workspaces = enabled;
    settings.active_workspace = next;
    return prepare_and_save(std::move(settings), next);
}

std::expected<ManagerStorageInfo, std::string> set_enabled_renderers(std::string_view workspace,
                                                                     const std::vector<std::string>& renderers) {
    const std::string ws = base::normalize_workspace_name(workspace);
    if (!is_enabled(base::load_manager_settings(), ws))
        return std::unexpected(std::string(workspace_not_enabled_message));
    auto settings = base::load_manager_settings();
    // Replaces the list of this one workspace; the lists of other workspaces stay as loaded.
    settings.enabled_renderers_by_workspace[ws] = base::normalize_enabled_renderers(ws, renderers);
    if (auto saved = save_manager_settings(settings); !saved) return std::unexpected(saved.error());
    const auto root = base::root_directory_from(settings);
    if (auto prepared = ensure_library_layout_cached(root); !prepared) return std::unexpected(prepared.error());
    return build_manager_storage_info(root, ws);
}

}  // namespace vantorel::library
