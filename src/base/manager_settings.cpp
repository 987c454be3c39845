/*
 * Loads the manager's settings, from the stored file when its text is usable and otherwise from
 * the options the installer left in the registry. Decoded text passes through normalising
 * functions that match names loosely, drop unknown ones and put the rest in a fixed order.
 * load_manager_settings is the entry point: outside a scope it reads afresh each time, inside one
 * it repeats the thread's first reading. An absent list stands for the defaults, while an empty
 * list is a choice of nothing and stays empty.
 */
#include "base/manager_settings.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include <fcntl.h>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/preview_cache_profile.hpp"
#include "platform/registry_store.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::base {

namespace {

constexpr std::string_view installer_options_key = "Software\\Vantorel\\Vantorel Manager\\InstallerOptions";

// The order of `offered` is also the order of every normalised renderer list; `defaults` holds
// names that also appear in `offered`.
struct WorkspaceRenderers {
    std::string_view workspace;
    std::vector<std::string_view> offered;
    std::vector<std::string_view> defaults;
};

const std::vector<WorkspaceRenderers>& renderer_table() {
    static const std::vector<WorkspaceRenderers> table{
        {workspace_blender, {"blender", "vray"}, {"blender"}},
        {workspace_max, {"vray", "corona", "fstorm", "d5"}, {"vray", "corona"}},
    };
    return table;
}

// The match is exact, so "Max" finds no row; callers pass the lower-case name or accept an empty
// result.
const WorkspaceRenderers* renderers_of(std::string_view workspace) {
    for (const auto& row : renderer_table()) {
        if (row.workspace == workspace) return &row;
    }
    return nullptr;
}

// Only the entries are trimmed, and case is ignored for ASCII letters: " VRay " names "vray".
bool names(const std::vector<std::string>& entries, std::string_view name) {
    return std::any_of(entries.begin(), entries.end(), [&](const std::string& entry) {
        return platform::equals_ignore_ascii_case(platform::trim_unicode(entry), name);
    });
}


// An unreadable file and a rejected text both give none, so the caller treats them alike.
std::optional<ManagerSettings> read_stored_settings() {
    const auto text = base::read_file_bytes(base::manager_settings_path());
    if (!text) return std::nullopt;
    return manager_settings_from_text(*text);
}

std::optional<std::string> installer_option(std::string_view name) {
    return platform::read_registry_string(platform::RegistryRoot::LocalMachine, installer_options_key, name);
}

// A missing value counts as off, as does anything but "1" once trimmed.
bool installer_option_on(std::string_view name) {
    const auto value = installer_option(name);
    return value && platform::trim_unicode(*value) == "1";
}

// Tells an installer that recorded its choices, perhaps with everything off, from one that
// recorded none; only the second case gets the defaults.
bool installer_recorded_workspaces() {
    const auto version = installer_option("WorkspaceSelectionVersion");
    return version && !platform::trim_unicode(*version).empty();
}

// "Renderer" + workspace + renderer, both with their first letter upper-cased.
std::string renderer_option_name(std::string_view workspace, std::string_view renderer) {
    const auto capitalised = [](std::string_view word) {
        std::string out(word);
        if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
        return out;
    };
    // "max" and "vray" give "RendererMaxVray".
    return "Renderer" + capitalised(workspace) + capitalised(renderer);
}

ManagerSettings installer_default_settings() {
    ManagerSettings settings;
    settings.root_directory = base::manager_config_dir().string();

    std::vector<std::string> workspaces;
    if (installer_recorded_workspaces()) {
        if (installer_option_on("WorkspaceBlender")) workspaces.emplace_back(workspace_blender);
        if (installer_option_on("WorkspaceMax")) workspaces.emplace_back(workspace_max);
        if (installer_option_on("WorkspaceComfyUI")) workspaces.emplace_back("comfyui");
    } else {
        workspaces = {std::string(workspace_blender), std::string(workspace_max)};
    }

    // The installer options are consulted afresh for the renderers, as for the workspaces.
    if (installer_recorded_workspaces()) {
        for (const auto& row : renderer_table()) {
            // Indexing creates the entry even if no option is on, so the workspace keeps an empty
            // list instead of falling back to its default renderers.
            auto& list = settings.enabled_renderers_by_workspace[std::string(row.workspace)];
            for (const auto renderer : row.offered) {
                if (installer_option_on(renderer_option_name(row.workspace, renderer))) list.emplace_back(renderer);
            }
        }
    } else {
        for (const auto& row : renderer_table())
            settings.enabled_renderers_by_workspace[std::string(row.workspace)] = default_enabled_renderers(row.workspace);
    }
    for (const auto& row : renderer_table()) {
        const std::string key(row.workspace);
        if (!settings.enabled_renderers_by_workspace.contains(key))
            settings.enabled_renderers_by_workspace[key] = default_enabled_renderers(row.workspace);
    }

    // Must come before the move below, which empties `workspaces`. Blender is added first, so it
    // becomes active when both it and max are chosen.
    settings.active_workspace = workspaces.empty() ? default_active_workspace() : workspaces.front();
    settings.enabled_workspaces = std::move(workspaces);
    settings.preview_cache_profile = default_preview_cache_profile();
    return settings;
}

}  // namespace

// Anything that is not max becomes blender, blank and unknown names included: " MAX " gives "max",
// "maya" gives "blender".
std::string normalize_workspace_name(std::string_view workspace) {
    if (platform::equals_ignore_ascii_case(platform::trim_unicode(workspace), workspace_max))
        return std::string(workspace_max);
    return std::string(workspace_blender);
}

std::string default_active_workspace() { return std::string(workspace_blender); }

std::string default_preview_cache_profile() { return std::string(base::standard_preview_cache_profile); }

std::vector<std::string> normalize_enabled_workspaces(const std::vector<std::string>& workspaces) {
    std::vector<std::string> out;
    // Walking the known names instead of the input removes duplicates and fixes the order: {"MAX",
    // "blender", " max"} gives {"blender", "max"}.
    for (const auto name : {workspace_blender, workspace_max}) {
        if (names(workspaces, name)) out.emplace_back(name);
    }
    return out;
}

std::vector<std::string> enabled_workspaces_of(const ManagerSettings& settings) {
    if (!settings.enabled_workspaces) return {std::string(workspace_blender), std::string(workspace_max)};
    return normalize_enabled_workspaces(*settings.enabled_workspaces);
}

std::vector<std::string> default_enabled_renderers(std::string_view workspace) {
    const auto* row = renderers_of(workspace);
    if (row == nullptr) return {};
    return {row->defaults.begin(), row->defaults.end()};
}

std::vector<std::string> normalize_enabled_renderers(std::string_view workspace,
                                                     const std::vector<std::string>& renderers) {
    std::vector<std::string> out;
    const auto* row = renderers_of(workspace);
    if (row == nullptr) return out;
    // For blender, {"corona", "VRay", "Blender"} gives {"blender", "vray"}: corona is not offered
    // there, and the table's order wins.
    for (const auto offered : row->offered) {
        if (names(renderers, offered)) out.emplace_back(offered);
    }
    return out;
}

std::vector<std::string> enabled_renderers_for(const ManagerSettings& settings, std::string_view workspace) {
    const auto entry = settings.enabled_renderers_by_workspace.find(std::string(workspace));
    // Only a workspace without an entry gets the defaults; an entry whose names are all unknown
    // gives an empty list.
    if (entry == settings.enabled_renderers_by_workspace.end()) return default_enabled_renderers(workspace);
    return normalize_enabled_renderers(workspace, entry->second);
}

std::vector<std::string> enabled_renderers_of_workspace_folder(const std::filesystem::path& folder) {
    // The last component of the path as written ("a/max/" ends in "max").
    return enabled_renderers_for(load_manager_settings(), base::path_file_name(folder).value_or(""));
}

std::optional<ManagerSettings> manager_settings_from_text(const std::string& text) {
    if (!platform::is_valid_utf8(text)) return std::nullopt;
    auto decoded = json::from_text<ManagerSettings>(text);
    if (!decoded) return std::nullopt;
    ManagerSettings settings = std::move(*decoded);
    // The lists below are derived from this untouched copy while `settings` is being overwritten.
    const ManagerSettings stored = settings;
    for (const auto name : {workspace_blender, workspace_max})
        settings.enabled_renderers_by_workspace[std::string(name)] = enabled_renderers_for(stored, name);
    settings.enabled_workspaces = enabled_workspaces_of(stored);
    settings.active_workspace = normalize_workspace_name(settings.active_workspace);
    settings.preview_cache_profile = base::normalize_preview_cache_profile(settings.preview_cache_profile);
    const auto& enabled = *settings.enabled_workspaces;
    // With only max enabled, a stored active "blender" changes to "max". This needs both values
    // normalised first, and with nothing enabled the active name stays as it is.
    if (!enabled.empty() && std::find(enabled.begin(), enabled.end(), settings.active_workspace) == enabled.end())
        settings.active_workspace = enabled.front();
    // A blank root rejects the whole text, so the other stored choices are dropped too and the
    // installer's defaults apply.
    if (platform::trim_unicode(settings.root_directory).empty()) return std::nullopt;
    return settings;
}


namespace {

// The reading of this thread's ManagerSettingsScope: none outside one, an empty optional until
// the first read inside one.
thread_local bool settings_scope_open = false;
thread_local std::optional<ManagerSettings> scoped_settings;

// The fallback is only returned, not saved, so the registry is consulted again on later reads
// until a usable file exists.
ManagerSettings read_manager_settings() {
    if (auto stored = read_stored_settings()) return std::move(*stored);
    return installer_default_settings();
}

}  // namespace

ManagerSettings load_manager_settings() {
    if (!settings_scope_open) return read_manager_settings();
    if (!scoped_settings) scoped_settings = read_manager_settings();
    // Returns a copy, so a caller's changes do not reach the scope's reading.
    return *scoped_settings;
}

// `outer_` is set before the body raises the flag, so only the outermost scope on a thread gets
// true, and nested ones end without closing it.
ManagerSettingsScope::ManagerSettingsScope() : outer_(!settings_scope_open) { settings_scope_open = true; }

ManagerSettingsScope::~ManagerSettingsScope() {
    if (!outer_) return;
    settings_scope_open = false;
    // Dropped so that the next scope on this thread starts with a fresh read.
    scoped_settings.reset();
}

// The scope stays open, so the next load inside it reads again and keeps that result; other
// threads' readings are untouched.
void forget_scoped_manager_settings() { scoped_settings.reset(); }

}  // namespace vantorel::base
