#include "extensions/installed_plugin_records.hpp"

namespace vantorel::extensions {

std::filesystem::path installed_plugins_path(const std::filesystem::path& workspace_dir) {
    return workspace_dir / "records" / "installed.json";
}

}  // namespace vantorel::extensions
