// Kept shortcut snapshots: their folder and file names, saving, listing, and the probe folders of
// the collections that make them.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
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

// The version trimmed, every character but ASCII letters, digits, "-", "." and "_" replaced by
// one "_" (a non-ASCII character too); "unknown" when nothing is left.
std::string sanitize_shortcut_version(std::string_view version);

// <root>/vantorel/<workspace>/tools/shortcuts
std::filesystem::path shortcut_store_dir(const std::filesystem::path& root, std::string_view workspace);

// <root>/vantorel/<workspace>/temp/shortcut-probe/<sanitised version>-<process id>-<unix ms>,
// created with its parents; "创建快捷键采集目录失败：…" when it cannot be.
std::expected<std::filesystem::path, std::string> create_shortcut_probe_dir(const std::filesystem::path& root,
                                                                          std::string_view workspace,
                                                                          std::string_view version,
                                                                          std::uint64_t unix_millis);

// Writes the snapshot indented by two spaces as <sanitised version>.json in the store folder of
// its workspace, through a temporary sibling renamed over the older file, so a failed write
// leaves the older snapshot whole. The error's own text on failure.
std::expected<void, std::string> save_shortcut_snapshot(const std::filesystem::path& root, const ShortcutSnapshot& snapshot);

// The kept snapshots of the workspace (normalised): files with the extension json (ASCII case
// ignored) that read as snapshots of that workspace, newest fetchedAt first, equal times by
// version descending in byte order. Empty when the store folder does not exist;
// "读取快捷键缓存失败：…" when it cannot be listed.
std::expected<std::vector<ShortcutSnapshot>, std::string> list_workspace_shortcuts(const std::filesystem::path& root,
                                                                                  std::string_view workspace);

}  // namespace vantorel::dcc
