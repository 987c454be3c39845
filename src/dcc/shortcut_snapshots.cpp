#include "dcc/shortcut_snapshots.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/file_utils.hpp"
#include "base/json_files.hpp"
#include "base/manager_settings.hpp"
#include "base/path_forms.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::dcc {

bool shortcut_snapshot_for_workspace(std::string_view workspace, const ShortcutSnapshot& snapshot) {
    return base::normalize_workspace_name(snapshot.workspace) == workspace;
}

std::optional<ShortcutSnapshot> find_workspace_shortcut_snapshot(const std::filesystem::path& folder,
                                                                 std::string_view workspace) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<std::filesystem::path> files;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        files.push_back(it->path());
    }
    std::ranges::sort(files, [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
    for (const auto& file : files) {
        const auto extension = base::path_extension(file);
        if (!extension || !platform::equals_ignore_ascii_case(*extension, "json")) continue;
        auto snapshot = base::read_optional_json_file<ShortcutSnapshot>(file);
        if (!snapshot || !*snapshot) continue;
        if (shortcut_snapshot_for_workspace(workspace, **snapshot)) return std::move(**snapshot);
    }
    return std::nullopt;
}

}  // namespace vantorel::dcc
