#include "dcc/drag_temp_paths.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/path_forms.hpp"

namespace vantorel::dcc {

std::vector<std::string> drop_drag_temp_paths(const std::vector<std::string>& paths) {
    const auto temp = base::workspace_temp_dir();
    const std::array<std::string, 3> roots{base::canonical_path_key(temp / "outbound-drag"),
                                           base::canonical_path_key(temp / "blender-drag"),
                                           base::canonical_path_key(temp / "max-drag")};
    std::vector<std::string> kept;
    for (const auto& path : paths) {
        const std::string_view trimmed = base::trim_unicode_whitespace(path);
        if (trimmed.empty()) continue;
        const std::string key = base::canonical_path_key(std::string(trimmed));
        const bool inside = std::ranges::any_of(roots, [&](const std::string& root) {
            return key == root || (key.size() > root.size() && key.starts_with(root) && key[root.size()] == '/');
        });
        if (!inside) kept.push_back(path);
    }
    return kept;
}

}  // namespace vantorel::dcc
