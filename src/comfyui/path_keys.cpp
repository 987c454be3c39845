#include "comfyui/path_keys.hpp"

#include <algorithm>

#include "base/file_utils.hpp"

namespace vantorel::comfyui {

std::string path_compare_key(const std::filesystem::path& path) {
    std::string key = base::lossy_utf8(path.native());
    std::ranges::replace(key, '/', '\\');
    return key;
}

bool paths_equal_ignoring_case(const std::filesystem::path& a, const std::filesystem::path& b) {
    return base::lossy_utf8(a.native()) == base::lossy_utf8(b.native());
}

}  // namespace vantorel::comfyui
