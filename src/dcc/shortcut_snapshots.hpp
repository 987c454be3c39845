// The shortcut probe output of one workspace among the JSON files of a folder.
#pragma once

#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "records/render_records.hpp"

namespace vantorel::dcc {

// The snapshot's workspace, normalised ("max" or "blender"), equals the wanted workspace.
bool shortcut_snapshot_for_workspace(std::string_view workspace, const ShortcutSnapshot& snapshot);

// The first snapshot of the workspace among the folder's files with the extension json (ASCII
// case ignored), taken in name order; unreadable entries and files that do not decode are
// skipped. None when the folder cannot be listed or holds no such snapshot.
std::optional<ShortcutSnapshot> find_workspace_shortcut_snapshot(const std::filesystem::path& folder,
                                                                 std::string_view workspace);

}  // namespace vantorel::dcc
