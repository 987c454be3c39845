#include "extensions/installed_plugin_records.hpp"

#include "platform/unicode_text.hpp"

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

}  // namespace vantorel::extensions
