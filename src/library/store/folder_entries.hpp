// Rules over folders and folder entries of the library: the folders the asset protocol may serve
// for linked resources, the subfolders and accepted files of a folder, and material files by
// stem. Each is pure or only reads the file system; none fails. Tests on a folder entry look at
// the entry's own type and never follow a symbolic link.
#pragma once

#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vantorel::library {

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

// The path is an existing regular file whose stem (invalid UTF-8 replaced) equals the name,
// ASCII letters compared ignoring case.
bool stem_matches_ignoring_case(std::string_view name, const std::filesystem::path& path);

// The same comparison for an entry that is a material file (`library::is_material_file`).
bool material_file_with_stem(std::string_view name, const std::filesystem::directory_entry& entry);

bool is_material_file_entry(const std::filesystem::directory_entry& entry);

}  // namespace vantorel::library
