#include "extensions/records/installed_plugin_records.hpp"

#include <mutex>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/json_files.hpp"
#include "base/resource_ids.hpp"
#include "platform/unicode_text.hpp"
#include "records/json_codec.hpp"

namespace vantorel::extensions {

std::filesystem::path installed_plugins_path(const std::filesystem::path& workspace_dir) {
    return workspace_dir / "records" / "installed.json";
}

std::string legacy_plugin_id(std::string_view plugin_id, std::optional<std::string_view> version_id) {
    std::string id = "legacy-plugin:";
    id += platform::trim_unicode(plugin_id);
    id += ':';
    id += version_id ? platform::trim_unicode(*version_id) : std::string_view("default");
    return id;
}


namespace {

std::optional<std::vector<InstalledPlugin>> parse_installed(std::string_view text) {
    auto parsed = json::from_text<std::vector<InstalledPlugin>>(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace

std::vector<InstalledPlugin> load_installed_plugins(const std::filesystem::path& workspace_dir) {
    auto text = base::read_file_bytes(installed_plugins_path(workspace_dir));
    if (!text) text = base::read_file_bytes(workspace_dir / "installed.json");
    if (!text) return {};
    auto plugins = parse_installed(*text);
    if (!plugins) return {};
    for (auto& plugin : *plugins) {
        if (platform::trim_unicode(plugin.source).empty()) plugin.source = plugin.local_only ? "other" : "manager";
    }
    return std::move(*plugins);
}

namespace {

std::mutex layout_preparation_mutex;

std::function<void()>& layout_preparation() {
    static std::function<void()> prepare;
    return prepare;
}

}  // namespace

void set_library_layout_preparation(std::function<void()> prepare) {
    const std::lock_guard lock(layout_preparation_mutex);
    layout_preparation() = std::move(prepare);
}

std::vector<InstalledPlugin> load_installed_plugins() {
    std::function<void()> prepare;
    {
        const std::lock_guard lock(layout_preparation_mutex);
        prepare = layout_preparation();
    }
    if (prepare) prepare();
    return load_installed_plugins(base::active_workspace_dir());
}

std::expected<void, std::string> save_installed_plugins(const std::filesystem::path& workspace_dir,
                                                        const std::vector<InstalledPlugin>& plugins) {
    const auto path = installed_plugins_path(workspace_dir);
    if (auto made = base::ensure_dir_created(path.parent_path()); !made) return std::unexpected(made.error());
    // A list that does not parse is kept aside rather than written over.
    if (auto existing = base::read_file_bytes(path); existing && !parse_installed(*existing)) {
        const std::string aside = fmt::format("{}.damaged-{}", path.filename().string(), base::unix_time_seconds());
        for (unsigned attempt = 1;; ++attempt) {
            const auto target = path.parent_path() / (attempt == 1 ? aside : fmt::format("{}-{}", aside, attempt));
            auto moved = base::rename_no_replace(path, target);
            if (moved) break;
            if (moved.error() != std::errc::file_exists) return std::unexpected(base::error_text(moved.error()));
        }
    }
    return base::write_pretty_json_file(path, plugins);
}

std::expected<void, std::string> save_installed_plugins(const std::vector<InstalledPlugin>& plugins) {
    return save_installed_plugins(base::active_workspace_dir(), plugins);
}

namespace {

std::mutex& installed_plugins_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::expected<void, std::string> update_installed_plugins(const std::filesystem::path& workspace_dir,
                                                          const InstalledPluginsChange& change) {
    const std::scoped_lock lock(installed_plugins_mutex());
    auto plugins = load_installed_plugins(workspace_dir);
    if (auto changed = change(plugins); !changed) return changed;
    return save_installed_plugins(workspace_dir, plugins);
}

std::expected<void, std::string> update_installed_plugins(const InstalledPluginsChange& change) {
    return update_installed_plugins(base::active_workspace_dir(), change);
}

namespace {

std::mutex& remover_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<PluginPathRemover>& replaced_remover() {
    static std::optional<PluginPathRemover> remover;
    return remover;
}

std::expected<void, std::string> remove_with_current_remover(const std::filesystem::path& path) {
    std::optional<PluginPathRemover> remover;
    {
        const std::scoped_lock lock(remover_mutex());
        remover = replaced_remover();
    }
    return remover ? (*remover)(path) : base::remove_path_if_exists(path);
}

}  // namespace

void set_plugin_path_remover(std::optional<PluginPathRemover> remover) {
    const std::scoped_lock lock(remover_mutex());
    replaced_remover() = std::move(remover);
}

std::expected<void, std::string> remove_plugin_path(const std::filesystem::path& path) {
    if (auto removed = remove_with_current_remover(path); !removed)
        return std::unexpected(fmt::format("Blender 正在使用该插件，请先关闭 Blender 后重试。（{}）", removed.error()));
    return {};
}

std::optional<InstalledPlugin> local_plugin_resource_for_file(const std::filesystem::path& path,
                                                              std::string_view category) {
    auto kind = local_plugin_package_kind(path);
    if (!kind) return std::nullopt;
    InstalledPlugin plugin;
    plugin.plugin_id = base::path_resource_id("local-plugin", path);
    plugin.name = base::display_name_from_path(path);
    plugin.slug = base::slugify_file_name(plugin.name);
    plugin.version = std::move(*kind);
    const auto label = platform::trim_unicode(category);
    plugin.platform = label.empty() ? std::string("LOCAL") : std::string(label);
    plugin.install_directory = base::lossy_utf8(path.native());
    plugin.checksum = base::path_resource_id("checksum", path);
    plugin.installed_at = base::file_modified_or_now(path);
    plugin.local_only = true;
    plugin.source = "other";
    return plugin;
}

}  // namespace vantorel::extensions
