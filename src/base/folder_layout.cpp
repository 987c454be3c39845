#include "base/folder_layout.hpp"

#include "base/library_context.hpp"
#include "base/manager_settings.hpp"
#include "platform/known_folders.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::base {

std::filesystem::path manager_config_dir() {
    // "Vantorel" (the product folder) and "vantorel" (the data folder under the library root)
    // are two different names.
    return platform::roaming_app_data_dir() / "Vantorel" / "plugin-manager";
}

std::filesystem::path manager_settings_path() { return manager_config_dir() / "settings.json"; }

std::string clean_root_text(std::string_view stored_root) {
    std::string_view text = platform::trim_unicode(stored_root);
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return std::string(text);
}

std::filesystem::path manager_root_directory() { return root_directory_from(base::load_manager_settings()); }

std::filesystem::path workspace_dir(const std::filesystem::path& root, std::string_view workspace) {
    return root / "vantorel" / base::normalize_workspace_name(workspace);
}

std::filesystem::path shared_library_dir_under(const std::filesystem::path& root) {
    return root / "vantorel" / "shared";
}

std::filesystem::path updates_dir_under(const std::filesystem::path& root) { return root / "vantorel" / "updates"; }

std::string active_workspace() {
    return base::normalize_workspace_name(base::load_manager_settings().active_workspace);
}

std::filesystem::path active_workspace_dir() { return workspace_dir(manager_root_directory(), active_workspace()); }

std::filesystem::path shared_library_dir() { return shared_library_dir_under(manager_root_directory()); }

std::filesystem::path workspace_temp_dir() { return active_workspace_dir() / "temp"; }

std::filesystem::path workspace_temp_dir_for(const std::filesystem::path& root, std::string_view workspace) {
    return workspace_dir(root, workspace) / "temp";
}

std::filesystem::path legacy_resource_files_path(const std::filesystem::path& library_dir) {
    return library_dir / "profiles" / "resource-files.json";
}

std::filesystem::path resource_categories_path(const std::filesystem::path& library_dir) {
    return library_dir / "profiles" / "resource-categories.json";
}

std::filesystem::path render_queue_file_path(const std::filesystem::path& library_dir) {
    return library_dir / "profiles" / "resource-render-queue.json";
}

}  // namespace vantorel::base
