#include "dcc/blender_user_folders.hpp"

#include <system_error>

#include "base/file_utils.hpp"
#include "dcc/installation_folders.hpp"
#include "platform/known_folders.hpp"

namespace vantorel::dcc {

namespace {

bool holds_file(const std::filesystem::path& folder, const char* name) {
    std::error_code ec;
    return std::filesystem::is_regular_file(folder / name, ec);
}

}  // namespace

std::filesystem::path blender_user_config_dir() { return platform::roaming_app_data_dir() / "blender"; }

std::filesystem::path blender_user_version_dir(std::string_view version) {
    return blender_user_config_dir() / std::filesystem::path(std::string(version));
}

std::string blender_user_extensions_dir(std::string_view version) {
    return base::lossy_utf8((blender_user_version_dir(version) / "extensions" / "user_default").native());
}

bool is_blender_addon_folder(const std::filesystem::path& folder) {
    return holds_file(folder, "blender_manifest.toml") || holds_file(folder, "__init__.py");
}

std::vector<std::filesystem::path> addon_package_subfolders(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> packages;
    for (const auto& entry : sorted_directory_entries(folder)) {
        std::error_code ec;
        if (entry.is_directory(ec) && holds_file(entry.path(), "__init__.py")) packages.push_back(entry.path());
    }
    return packages;
}

}  // namespace vantorel::dcc
