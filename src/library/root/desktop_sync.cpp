/*
 * Reads the chosen preferences out of settings, library records and workspace files into one
 * bundle, and writes such a bundle back. collect_desktop_sync_settings and
 * apply_desktop_sync_settings drive the work; both prepare the library layout first, then run one
 * part per kind and stop at the first failure. A member left unset in the bundle makes the apply
 * skip that step, which differs from a member that is set but empty. The icon callbacks are the
 * one piece of shared state here, kept behind a mutex and reached only for the icon position.
 */
#include "library/root/desktop_sync.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include "base/blender_addon_presets_file.hpp"
#include "base/file_io.hpp"
#include "base/folder_layout.hpp"
#include "base/json_files.hpp"
#include "base/manager_settings.hpp"
#include "library/root/export_names.hpp"
#include "library/root/library_layout.hpp"
#include "library/root/root_choice.hpp"
#include "library/root/settings_save.hpp"
#include "library/root/workspace_commands.hpp"
#include "library/store/library_access.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_rows.hpp"
#include "platform/unicode_text.hpp"
#include "preview/files/preview_states.hpp"
#include "records/json_codec.hpp"

namespace vantorel::library {

namespace fs = std::filesystem;

namespace {

// Both favourite loops walk this list, so a library is visited even when the bundle names no
// plug-in for it. The order also decides which library is already written when the other one
// fails.
constexpr std::array<std::string_view, 2> sync_workspaces{base::workspace_blender, base::workspace_max};
constexpr std::string_view legacy_plugin_prefix = "legacy-plugin:";
constexpr std::string_view icon_hook_missing_message = "the desktop icon window is not available in this program";

// The messages are string_view constants, and std::string can only be built from one explicitly,
// so each refusal needs this copy.
std::string unexpected_text(std::string_view text) { return std::string(text); }

// The match is exact, so callers trim the name first.
bool is_sync_workspace(std::string_view name) { return std::ranges::find(sync_workspaces, name) != sync_workspaces.end(); }

// More than `limit` Unicode scalar values.
bool exceeds_chars(std::string_view text, std::size_t limit) {
    // The prefix is shorter in bytes only if something was cut: with limit 2, "abc" gives "ab" and
    // 2 < 3 is true, while a single two-byte character with limit 1 comes back whole and gives
    // false.
    return platform::first_unicode_chars(text, limit).size() < text.size();
}

// A function-local static is built on first use, so setting the hook does not depend on the
// initialisation order of other files.
std::mutex& icon_hook_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Hands out a bare reference: the caller must hold icon_hook_mutex() for as long as it uses it.
DesktopIconSyncHook& icon_hook() {
    static DesktopIconSyncHook hook;
    return hook;
}

// Returns a copy, so the callbacks run after the mutex is released. A slow callback then blocks
// nobody, and one that sets the hook again cannot deadlock.
DesktopIconSyncHook current_icon_hook() {
    std::lock_guard lock(icon_hook_mutex());
    return icon_hook();
}

// The `names` object of an export names file; none for a missing, unreadable or other file.
std::optional<nlohmann::json> read_export_names_object(const fs::path& file) {
    const auto text = base::read_optional_text_file(file);
    // Two levels are tested: the outer one is a failed read, the inner one a file that gave no
    // text.
    if (!text || !*text) return std::nullopt;
    // With exceptions off, a syntax error yields a discarded value, which the object test below
    // turns into none.
    auto document = nlohmann::json::parse(**text, nullptr, false);
    if (!document.is_object()) return std::nullopt;
    const auto names = document.find("names");
    if (names == document.end() || !names->is_object()) return std::nullopt;
    return std::move(*names);
}

// Keeps a coordinate within one million either side of zero: 2,500,000 becomes 1,000,000 and
// -3,000,000 becomes -1,000,000.
std::int32_t clamp_icon_coordinate(std::int32_t value) {
    return std::clamp(value, -max_synced_icon_coordinate, max_synced_icon_coordinate);
}

// The workspace step: the busy guard for the step, the render-queue check only when the active
// workspace would change.
std::expected<void, std::string> apply_synced_workspace(std::string_view requested) {
    // Does not wait: a library in use refuses the step. The guard lasts until this function
    // returns, so it covers loading and saving the settings, and it is gone before
    // apply_favorite_plugins waits for the library lock.
    auto busy = try_lock_resource_library();
    if (!busy) return std::unexpected(busy.error());
    const std::string workspace(platform::trim_unicode(requested));
    if (!is_sync_workspace(workspace)) return std::unexpected(unexpected_text(sync_workspace_invalid_message));
    auto settings = base::load_manager_settings();
    // A workspace not enabled on this computer leaves the active one as it is.
    const auto enabled = base::enabled_workspaces_of(settings);
    if (std::ranges::find(enabled, workspace) == enabled.end()) return {};
    // The stored name is normalised before comparing, so asking for the workspace that is already
    // active passes even while a render runs.
    if (workspace != base::normalize_workspace_name(settings.active_workspace)) {
        // Failing to get the lock and finding a workspace inside it are different refusals: the
        // first means the render state could not be looked at, the second that a render is active.
        auto rendering = preview::active_render_workspace().try_lock();
        if (!rendering) return std::unexpected(unexpected_text(render_state_unavailable_message));
        if ((*rendering)->has_value()) return std::unexpected(unexpected_text(sync_render_running_message));
    }
    settings.active_workspace = workspace;
    return save_manager_settings(settings);
}

}  // namespace

// Being a set, the result drops repeats: "workspace", "Workspace", "workspace" gives one kind,
// since the second spelling matches nothing. An empty result is not an error here;
// collect_desktop_sync_settings refuses it.
std::set<SyncKind> collect_sync_setting_keys(const std::vector<std::string>& requested) {
    static constexpr std::array<std::pair<std::string_view, SyncKind>, 5> names{{
        {"workspace", SyncKind::workspace},
        {"favoritePlugins", SyncKind::favorite_plugins},
        {"blenderExportNames", SyncKind::blender_export_names},
        {"blenderAddonPresets", SyncKind::blender_addon_presets},
        {"desktopIconPosition", SyncKind::desktop_icon_position},
    }};
    std::set<SyncKind> kinds;
    for (const auto& entry : requested)
        for (const auto& [name, kind] : names)
            if (entry == name) kinds.insert(kind);
    return kinds;
}

// Replaces both callbacks together. While a callback is empty, collecting or applying an icon
// position answers the missing-window message.
void set_desktop_icon_sync_hook(DesktopIconSyncHook hook) {
    std::lock_guard lock(icon_hook_mutex());
    icon_hook() = std::move(hook);
}

// ---- collecting ---------------------------------------------------------------------------------

std::expected<std::vector<FavoritePluginSyncRef>, std::string> collect_favorite_plugins(const fs::path& root) {
    std::vector<FavoritePluginSyncRef> favorites;
    for (const auto workspace : sync_workspaces) {
        auto records = load_library_records(base::workspace_dir(root, workspace));
        // One unreadable library fails the whole collection, because a partial list would clear
        // the missing favourites when applied elsewhere.
        if (!records) return std::unexpected(records.error());
        for (const auto& record : *records) {
            if (!record.favorite || !is_plugin_record(record)) continue;
            favorites.push_back({std::string(workspace), record.resource_id, record.slug, record.title, record.category,
                                 record.file_type, record.downloaded_at});
        }
    }
    // The id breaks ties between equal titles, so the same favourites give the same list whatever
    // order the records were loaded in. Upper case sorts before lower case: "Zeta" comes before
    // "alpha".
    std::ranges::sort(favorites, [](const FavoritePluginSyncRef& a, const FavoritePluginSyncRef& b) {
        return std::tie(a.workspace, a.title, a.resource_id) < std::tie(b.workspace, b.title, b.resource_id);
    });
    return favorites;
}

std::map<std::string, std::string> collect_blender_export_names(const fs::path& file) {
    std::map<std::string, std::string> collected;
    const auto names = read_export_names_object(file);
    if (!names) return collected;
    std::size_t counted = 0;
    for (const auto& [key, value] : names->items()) {
        // The limit counts accepted members, not distinct names: " a" and "a" both trim to "a" and
        // use up two places for one result. Members that export_name_entry rejects use none.
        if (counted == max_synced_export_names) break;
        auto entry = export_name_entry(key, value);
        if (!entry) continue;
        ++counted;
        collected.insert_or_assign(std::move(entry->first), std::move(entry->second));
    }
    return collected;
}

std::optional<nlohmann::json> collect_blender_addon_presets(const fs::path& workspace_folder) {
    const fs::path file = base::blender_addon_presets_path(workspace_folder);
    std::error_code error;
    // The size is checked before reading, so an oversized file is never loaded into memory.
    const auto size = fs::file_size(file, error);
    if (error || size > base::blender_addon_presets_max_bytes) return std::nullopt;
    const auto bytes = base::read_file_bytes(file);
    // The size is checked again on the bytes actually read, since the file may have grown after
    // the first check.
    if (!bytes || bytes->size() > base::blender_addon_presets_max_bytes || !platform::is_valid_utf8(*bytes))
        return std::nullopt;
    auto document = nlohmann::json::parse(*bytes, nullptr, false);
    if (!document.is_object()) return std::nullopt;
    const auto presets = document.find("presets");
    // An empty list counts as no presets, so the member stays unset and applying the bundle leaves
    // the other computer's presets alone.
    if (presets == document.end() || !presets->is_array() || presets->empty()) return std::nullopt;
    return document;
}

std::expected<DesktopSyncSettings, std::string> collect_desktop_sync_settings(
    platform::AppHandle& app, const std::vector<std::string>& sync_types) {
    const auto kinds = collect_sync_setting_keys(sync_types);
    // Refused before the layout is prepared, so a request without a known kind touches no folder.
    if (kinds.empty()) return std::unexpected(unexpected_text(no_sync_kind_message));
    const fs::path root = base::manager_root_directory();
    if (auto prepared = ensure_library_layout_cached(root); !prepared) return std::unexpected(prepared.error());
    const auto settings = base::load_manager_settings();
    const fs::path blender_folder = base::workspace_dir(root, base::workspace_blender);

    DesktopSyncSettings collected;
    if (kinds.contains(SyncKind::workspace))
        collected.workspace = base::normalize_workspace_name(settings.active_workspace);
    if (kinds.contains(SyncKind::favorite_plugins)) {
        auto favorites = collect_favorite_plugins(root);
        if (!favorites) return std::unexpected(favorites.error());
        collected.favorite_plugins = std::move(*favorites);
    }
    // This member is set even when no names were found. Applying that empty map writes an empty
    // `names` object, so it clears the names on the receiving computer.
    if (kinds.contains(SyncKind::blender_export_names))
        collected.blender_export_names = collect_blender_export_names(blender_export_names_path(blender_folder));
    if (kinds.contains(SyncKind::blender_addon_presets))
        if (auto presets = collect_blender_addon_presets(blender_folder)) collected.blender_addon_presets = std::move(*presets);
    if (kinds.contains(SyncKind::desktop_icon_position)) {
        const auto hook = current_icon_hook();
        // Calling an empty std::function throws, so the callback is tested first.
        if (!hook.current_position) return std::unexpected(unexpected_text(icon_hook_missing_message));
        collected.desktop_icon_position = hook.current_position(app);
    }
    return collected;
}

// ---- applying -----------------------------------------------------------------------------------

std::expected<void, std::string> apply_favorite_plugins(const fs::path& root,
                                                        const std::vector<FavoritePluginSyncRef>& favorites) {
    // Counts the entries as received, before repeated ids collapse into one.
    if (favorites.size() > max_synced_favorite_plugins)
        return std::unexpected(unexpected_text(sync_favorites_too_many_message));
    // Checked whole before anything is written; keyed on the trimmed id, a later entry wins.
    std::map<std::string, std::map<std::string, FavoritePluginSyncRef>, std::less<>> wanted;
    // Grouped by workspace first, so the same id in both workspaces stays two separate choices.
    for (const auto& favorite : favorites) {
        const std::string workspace(platform::trim_unicode(favorite.workspace));
        if (!is_sync_workspace(workspace)) return std::unexpected(unexpected_text(sync_favorite_workspace_message));
        const std::string id(platform::trim_unicode(favorite.resource_id));
        if (id.empty() || exceeds_chars(id, max_synced_resource_id_chars))
            return std::unexpected(unexpected_text(sync_favorite_id_message));
        FavoritePluginSyncRef entry = favorite;
        // A placeholder record carries the id it is looked up by, so the next apply finds it.
        entry.resource_id = id;
        wanted[workspace].insert_or_assign(id, std::move(entry));
    }

    // Held until the function returns, so no other holder of the lock can change records between
    // the load and the replacement of either library.
    auto held = local_resource_cache_lock_error(resource_library_lock().lock());
    if (!held) return std::unexpected(held.error());
    for (const auto workspace : sync_workspaces) {
        const fs::path library = base::workspace_dir(root, workspace);
        auto records = load_library_records(library);
        if (!records) return std::unexpected(records.error());
        const auto found = wanted.find(workspace);
        // Stands in for a workspace the bundle does not mention: its library is still processed
        // and all its plug-in favourites are cleared. Being a named object, it lets `chosen` refer
        // to either map without a copy.
        const std::map<std::string, FavoritePluginSyncRef> none;
        const auto& chosen = found == wanted.end() ? none : found->second;
        std::set<std::string, std::less<>> held_ids;
        for (auto& record : *records) {
            held_ids.insert(record.resource_id);
            // Assigned rather than only set, so plug-ins absent from the bundle lose their mark.
            // Records that are not plug-ins keep theirs.
            if (is_plugin_record(record)) record.favorite = chosen.contains(record.resource_id);
        }
        // Only ids with the legacy prefix get a placeholder record when the library lacks them.
        // Any other unknown id is passed over without an error, so that favourite does not appear
        // here.
        for (const auto& [id, entry] : chosen)
            if (id.starts_with(legacy_plugin_prefix) && !held_ids.contains(id))
                records->push_back(favorite_plugin_record(entry));
        // The libraries are replaced one after the other: if the second fails, the first keeps its
        // new favourites.
        if (auto replaced = replace_library_resource_records(library, *records); !replaced)
            return std::unexpected(replaced.error());
    }
    return {};
}

std::expected<void, std::string> apply_blender_export_names(const fs::path& file,
                                                            const std::map<std::string, std::string>& names,
                                                            std::chrono::system_clock::time_point now) {
    // Blank entries count towards this limit, although the loop below skips them.
    if (names.size() > max_synced_export_names)
        return std::unexpected(unexpected_text(sync_export_names_too_many_message));
    // A missing or unreadable file counts as having no earlier entries, so the write then starts
    // afresh.
    const nlohmann::json existing = read_export_names_object(file).value_or(nlohmann::json::object());
    const std::uint64_t seconds = base::unix_seconds_at(now);
    nlohmann::json written_names = nlohmann::json::object();
    for (const auto& [raw_key, raw_name] : names) {
        const std::string_view key = platform::trim_unicode(raw_key);
        const std::string_view name = platform::trim_unicode(raw_name);
        if (key.empty() || name.empty()) continue;
        // One overlong entry refuses the whole bundle, and since the file is written only after
        // the loop, nothing has changed by then. Names collected by this program are already cut
        // to the same 200 and 80 characters.
        if (exceeds_chars(key, max_export_name_key_chars) || exceeds_chars(name, max_export_name_chars))
            return std::unexpected(unexpected_text(sync_export_names_too_long_message));
        const std::string key_text(key);
        const auto old = existing.find(key_text);
        // Starts from the old entry so that members not set below survive. An old value that is no
        // object is dropped.
        nlohmann::json entry = old != existing.end() && old->is_object() ? *old : nlohmann::json::object();
        // Only the first colon separates: "material:Oak:dark" gives type "material" and name
        // "Oak:dark", while "Oak" gives an empty type and the name "Oak".
        const auto colon = key.find(':');
        entry["sourceType"] = colon == std::string_view::npos ? std::string() : std::string(key.substr(0, colon));
        entry["sourceName"] = colon == std::string_view::npos ? key_text : std::string(key.substr(colon + 1));
        entry["commonName"] = std::string(name);
        entry["updatedAt"] = seconds;
        written_names[key_text] = std::move(entry);
    }
    // Built anew, so names missing from the bundle disappear, as do other top-level members of the
    // old file. Every written entry gets the same time, changed or not.
    nlohmann::json document = nlohmann::json::object();
    document["names"] = std::move(written_names);
    document["updatedAt"] = seconds;
    document["version"] = 1;
    return base::write_json_text_file(file, json::to_pretty(document));
}

// Checks run from shape to count to size, all before the lock is taken, so a refused document
// leaves the file as it was. An empty `presets` array is accepted, although collecting never
// produces one.
std::expected<void, std::string> apply_blender_addon_presets(const fs::path& workspace_folder,
                                                             const nlohmann::json& document) {
    const auto presets = document.is_object() ? document.find("presets") : document.end();
    if (!document.is_object() || presets == document.end() || !presets->is_array())
        return std::unexpected(unexpected_text(sync_presets_format_message));
    if (presets->size() > base::max_blender_addon_presets)
        return std::unexpected(unexpected_text(sync_presets_too_many_message));
    // One serialisation for the size check and the file.
    const std::string text = json::to_pretty(document);
    // Measured on the indented text that is written, so a document that arrived in a compact form
    // under the limit can still be refused.
    if (text.size() > base::blender_addon_presets_max_bytes)
        return std::unexpected(unexpected_text(sync_presets_too_large_message));
    // The lock guards only the file, which every write replaces whole: a poisoned lock still serves.
    const auto held = base::blender_addon_presets_lock().lock_ignoring_poison();
    return base::write_blender_addon_presets(held, workspace_folder, text);
}

std::expected<ManagerStorageInfo, std::string> apply_desktop_sync_settings(platform::AppHandle& app,
                                                                           const DesktopSyncSettings& settings,
                                                                           const SyncClock& clock) {
    // Held until the function returns, so it covers every step and the closing storage
    // information.
    auto access = try_enter_library_access();
    if (!access) return std::unexpected(access.error());
    const fs::path root = base::manager_root_directory();
    if (auto prepared = ensure_library_layout_cached(root); !prepared) return std::unexpected(prepared.error());
    const fs::path blender_folder = base::workspace_dir(root, base::workspace_blender);

    // There is no rollback: an error in a later step returns at once, while this one's saved
    // workspace stays.
    if (settings.workspace)
        if (auto applied = apply_synced_workspace(*settings.workspace); !applied) return std::unexpected(applied.error());
    if (settings.favorite_plugins)
        if (auto applied = apply_favorite_plugins(root, *settings.favorite_plugins); !applied)
            return std::unexpected(applied.error());
    // The clock is read only when this step runs, and once, so the whole file carries one time.
    if (settings.blender_export_names)
        if (auto applied = apply_blender_export_names(blender_export_names_path(blender_folder),
                                                      *settings.blender_export_names, clock());
            !applied)
            return std::unexpected(applied.error());
    if (settings.blender_addon_presets)
        if (auto applied = apply_blender_addon_presets(blender_folder, *settings.blender_addon_presets); !applied)
            return std::unexpected(applied.error());
    if (settings.desktop_icon_position) {
        const auto hook = current_icon_hook();
        // A missing callback is noticed only here, after the earlier steps have been written.
        if (!hook.apply_position) return std::unexpected(unexpected_text(icon_hook_missing_message));
        const DesktopIconSyncPosition clamped{clamp_icon_coordinate(settings.desktop_icon_position->x),
                                              clamp_icon_coordinate(settings.desktop_icon_position->y)};
        if (auto applied = hook.apply_position(app, clamped); !applied) return std::unexpected(applied.error());
    }
    // Loaded again rather than taken from the bundle, since the workspace step may have left the
    // active workspace unchanged.
    const auto stored = base::load_manager_settings();
    return build_manager_storage_info(root, base::normalize_workspace_name(stored.active_workspace));
}

}  // namespace vantorel::library
