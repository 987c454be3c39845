#include "comfyui/installation_folders.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/file_utils.hpp"
#include "base/path_forms.hpp"
#include "comfyui/path_keys.hpp"

namespace vantorel::comfyui {

bool distinct_existing_folders(std::unordered_set<std::string>& seen, const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) return false;
    return seen.insert(comfyui::path_compare_key(path)).second;
}

}  // namespace vantorel::comfyui
