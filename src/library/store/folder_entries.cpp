/*
 * Sorts directory entries that were already read into subfolders and acceptable files, and
 * prepares the folder scopes of a scan by moving a missing folder up to an existing one and giving
 * scopes an order. The listing functions keep the order of their input, do not descend, and leave
 * symbolic links out.
 */
#include "library/store/folder_entries.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/file_utils.hpp"
#include "base/path_forms.hpp"
#include "library/store/import_acceptance.hpp"
#include "library/store/resource_vocabulary.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::library {

namespace {
// Looks at the entry itself, so a link to a folder counts as a link, not a folder. An entry whose
// status cannot be read matches no type.
bool entry_is(const std::filesystem::directory_entry& entry, std::filesystem::file_type type) {
    std::error_code ec;
    const auto status = entry.symlink_status(ec);
    return !ec && status.type() == type;
}
}  // namespace

// Climbs until a folder exists: if only /lib exists, /lib/a/b with recursion becomes /lib without
// it, so the siblings of the missing folder are not scanned in depth. A relative path with no
// existing ancestor gives nothing.
std::optional<ScopeEntry> normalize_scope_folder(const ScopeEntry& entry) {
    std::error_code ec;
    if (std::filesystem::is_directory(entry.folder, ec)) return entry;
    std::filesystem::path current = entry.folder;
    for (;;) {
        if (!current.has_relative_path() || !current.has_parent_path()) return std::nullopt;
        std::filesystem::path parent = current.parent_path();
        // Guards against an endless loop should a path be its own parent.
        if (parent == current) return std::nullopt;
        current = std::move(parent);
        if (std::filesystem::is_directory(current, ec)) return ScopeEntry{current, false};
    }
}

std::weak_ordering scope_entry_order(const ScopeEntry& a, const ScopeEntry& b) {
    if (const int order = a.folder.compare(b.folder); order != 0)
        return order < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
    // For the same folder, false sorts before true, so the non-recursive scope comes first.
    return a.recursive <=> b.recursive;
}

std::vector<std::filesystem::path> subfolder_paths(const std::vector<std::filesystem::directory_entry>& entries) {
    std::vector<std::filesystem::path> folders;
    for (const auto& entry : entries)
        if (entry_is(entry, std::filesystem::file_type::directory)) folders.push_back(entry.path());
    return folders;
}

std::vector<std::filesystem::path> accepted_files_in_folder(std::string_view category, std::string_view workspace,
                                                            const std::vector<std::filesystem::directory_entry>& entries) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : entries) {
        std::error_code ec;
        const auto status = entry.symlink_status(ec);
        // Links are skipped even when they point to a regular file, and so are entries whose
        // status cannot be read.
        if (ec || status.type() == std::filesystem::file_type::directory ||
            status.type() == std::filesystem::file_type::symlink)
            continue;
        if (library::accepts_file_for_category(entry.path(), category, workspace)) files.push_back(entry.path());
    }
    return files;
}

// Unlike the listings above, this follows links. Only ASCII case is ignored: "Wood" matches
// wood.png, but "É" does not match "é".
bool stem_matches_ignoring_case(std::string_view name, const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    const auto stem = base::path_file_stem(path);
    return stem && platform::equals_ignore_ascii_case(base::lossy_utf8(*stem), name);
}

// The material test runs first, so other files never reach the regular-file check.
bool material_file_with_stem(std::string_view name, const std::filesystem::directory_entry& entry) {
    return is_material_file_entry(entry) && stem_matches_ignoring_case(name, entry.path());
}

bool is_material_file_entry(const std::filesystem::directory_entry& entry) {
    return library::is_material_file(entry.path());
}

}  // namespace vantorel::library
