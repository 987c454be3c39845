// Small rules over folders, folder entries and file names that several subsystems share. Each is
// pure or only reads the file system; none fails. Tests on a folder entry look at the entry's own
// type and never follow a symbolic link.
#pragma once

#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "records/comfyui_records.hpp"
#include "records/render_records.hpp"

namespace vantorel::app {

// ---- asset-protocol scope of linked folders --------------------------------------------------

// A folder the front end may load files from, with or without its sub-folders.
struct ScopeEntry {
    std::filesystem::path folder;
    bool recursive = false;
    bool operator==(const ScopeEntry&) const = default;
};

// An existing folder keeps its entry; any other path is replaced by its nearest existing
// ancestor, non-recursive; none when no ancestor exists.
std::optional<ScopeEntry> normalize_scope_folder(const ScopeEntry& entry);

// By path, component by component, then the non-recursive entry before the recursive one.
std::weak_ordering scope_entry_order(const ScopeEntry& a, const ScopeEntry& b);

// ---- folder entries --------------------------------------------------------------------------

// The entries that are directories themselves (symbolic links to folders are not).
std::vector<std::filesystem::path> subfolder_paths(const std::vector<std::filesystem::directory_entry>& entries);

// The entries that are neither directories nor symbolic links and that the category accepts in
// the workspace (`library::accepts_file_for_category`), in entry order.
std::vector<std::filesystem::path> accepted_files_in_folder(std::string_view category, std::string_view workspace,
                                                            const std::vector<std::filesystem::directory_entry>& entries);

// True when the path is an existing folder whose `comfyui::path_compare_key` is not yet in the
// set; the key is then added, so of several texts naming one folder only the first passes.
bool distinct_existing_folders(std::unordered_set<std::string>& seen, const std::filesystem::path& path);

// Where the mount and block-device tables are read (replaced in tests).
struct DriveTables {
    std::filesystem::path mountinfo = "/proc/self/mountinfo";
    std::filesystem::path sys_block = "/sys/block";
};

// True when the mount point is mounted from a block device whose disk is not removable: the
// mount table lists it (the last entry for it counts), its device number belongs to a disk of
// the block-device table or to one of that disk's partitions, and the disk's `removable` reads 0.
bool is_fixed_drive(std::string_view mount_point, const DriveTables& tables = {});

// The path is an existing regular file whose stem (invalid UTF-8 replaced) equals the name,
// ASCII letters compared ignoring case.
bool stem_matches_ignoring_case(std::string_view name, const std::filesystem::path& path);
// The same comparison for an entry that is a material file (`library::is_material_file`).
bool material_file_with_stem(std::string_view name, const std::filesystem::directory_entry& entry);
bool is_material_file_entry(const std::filesystem::directory_entry& entry);

// The entry's name when the entry is a directory, its name is valid UTF-8 and begins with an
// ASCII digit (the version folders beside a Blender executable).
std::optional<std::string> version_folder_name(const std::filesystem::directory_entry& entry);

// A directory whose name is exactly 20 characters, each a decimal digit or a letter a-f / A-F.
bool is_extraction_cache_entry(const std::filesystem::directory_entry& entry);

// "Default", "Guest Profile", or "Profile " followed by one or more ASCII digits.
bool is_browser_profile_folder(std::string_view name);

// ---- lists and records -----------------------------------------------------------------------

// The text equals none of the list's texts, byte for byte.
bool is_not_listed(const std::vector<std::string>& list, std::string_view text);
// The name equals one of the list's texts, trimmed, ASCII letters compared ignoring case.
bool is_listed_ignoring_case(const std::vector<std::string>& list, std::string_view name);

// The canonical slash form of the plug-in's `installDirectory` differs from the path text.
bool is_other_plugin_directory(std::string_view path_text, const InstalledPlugin& plugin);
// Both the plug-in's `pluginId` and its `versionId` equal the given texts.
bool matches_plugin_version(std::string_view plugin_id, std::string_view version_id, const InstalledPlugin& plugin);

// The snapshot's workspace, normalised ("max" or "blender"), equals the wanted workspace.
bool shortcut_snapshot_for_workspace(std::string_view workspace, const ShortcutSnapshot& snapshot);

// The first snapshot of the workspace among the folder's files with the extension json (ASCII
// case ignored), taken in name order; unreadable entries and files that do not decode are
// skipped. None when the folder cannot be listed or holds no such snapshot.
std::optional<ShortcutSnapshot> find_workspace_shortcut_snapshot(const std::filesystem::path& folder,
                                                                 std::string_view workspace);

}  // namespace vantorel::app
