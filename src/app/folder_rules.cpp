/*
 * Answers small questions about folders, files, mounts, names and records for other parts of the
 * program. File-system queries report through error codes, so an unreadable path becomes false, an
 * omitted entry or none. No state is kept between calls except the set of seen folders, which the
 * caller owns. The longest path is the fixed-drive test, which goes from the mount table to a
 * device number, from there to a disk, and then to that disk's `removable` file.
 */
#include "app/folder_rules.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "app/file_utils.hpp"
#include "app/json_files.hpp"
#include "app/path_forms.hpp"
#include "comfyui/path_keys.hpp"
#include "library/import_acceptance.hpp"
#include "library/manager_settings.hpp"
#include "library/resource_vocabulary.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::app {

namespace {

// `symlink_status` describes the link itself, so a link to a folder does not count as a directory.
bool entry_is(const std::filesystem::directory_entry& entry, std::filesystem::file_type type) {
    std::error_code ec;
    const auto status = entry.symlink_status(ec);
    return !ec && status.type() == type;
}

std::optional<std::string> entry_name(const std::filesystem::directory_entry& entry) {
    return path_file_name(entry.path());
}

// A plain range test, free of the locale and of the trouble `std::isdigit` has with negative char
// values.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The first line of a small file of the block-device table, trimmed.
std::optional<std::string> read_first_line(const std::filesystem::path& file) {
    // A missing or empty file gives none, which compares unequal to every text, so callers can use
    // == on the result directly.
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return std::string(platform::trim_unicode(line));
}

// A mount table field with its octal escapes (\040 for a blank and so on) resolved.
std::string unescape_mount_field(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Three more characters must follow the backslash; a shorter or non-octal sequence is
        // copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string_view digits = field.substr(i + 1, 3);
            if (std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '7'; })) {
                // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, the blank. The index then skips the
                // three digits and the loop's own step passes the backslash.
                out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// The views point into `line`, which must outlive them. Runs of blanks and blanks at either end
// yield no empty fields.
std::vector<std::string_view> split_blanks(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        const std::size_t end = std::min(line.find(' ', pos), line.size());
        if (end > pos) fields.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return fields;
}

// The root "/" is kept, while "/mnt/data//" becomes "/mnt/data".
std::string without_trailing_slashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
}

// The disk of the block-device table whose own number or one of whose partitions' numbers is the
// device number ("major:minor").
std::optional<std::filesystem::path> disk_of_device(const std::filesystem::path& sys_block, std::string_view device) {
    std::error_code ec;
    std::vector<std::filesystem::path> disks;
    for (std::filesystem::directory_iterator it(sys_block, ec), end; !ec && it != end; it.increment(ec))
        disks.push_back(it->path());
    // Directory order is unspecified; sorting makes the search order repeatable.
    std::ranges::sort(disks);
    for (const auto& disk : disks) {
        if (read_first_line(disk / "dev") == device) return disk;
        std::error_code inner;
        // Partitions are sub-folders of their disk with a `dev` file of their own. If sda reads
        // 8:0 and sda/sda1 reads 8:1, a search for 8:1 answers the sda folder, because `removable`
        // is read from the disk.
        for (std::filesystem::directory_iterator it(disk, inner), end; !inner && it != end; it.increment(inner)) {
            if (!it->is_directory(inner)) continue;
            if (read_first_line(it->path() / "dev") == device) return disk;
        }
    }
    return std::nullopt;
}

}  // namespace

// Climbing drops the recursive flag, so a missing sub-folder never opens its ancestor's whole
// tree: with only /a present, a recursive /a/b/c becomes /a, non-recursive. A path that names a
// file ends at the folder holding it.
std::optional<ScopeEntry> normalize_scope_folder(const ScopeEntry& entry) {
    std::error_code ec;
    if (std::filesystem::is_directory(entry.folder, ec)) return entry;
    std::filesystem::path current = entry.folder;
    for (;;) {
        // Ends the climb at a root or at a single relative name, which has no parent to try.
        if (!current.has_relative_path() || !current.has_parent_path()) return std::nullopt;
        std::filesystem::path parent = current.parent_path();
        if (parent == current) return std::nullopt;
        current = std::move(parent);
        if (std::filesystem::is_directory(current, ec)) return ScopeEntry{current, false};
    }
}

std::weak_ordering scope_entry_order(const ScopeEntry& a, const ScopeEntry& b) {
    // Comparing by component differs from comparing text: "a/b" comes before "a-b", although '-'
    // sorts before '/' as a character.
    if (const int order = a.folder.compare(b.folder); order != 0)
        return order < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
    return a.recursive <=> b.recursive;
}

std::vector<std::filesystem::path> subfolder_paths(const std::vector<std::filesystem::directory_entry>& entries) {
    std::vector<std::filesystem::path> folders;
    for (const auto& entry : entries)
        if (entry_is(entry, std::filesystem::file_type::directory)) folders.push_back(entry.path());
    return folders;
}

// An entry whose type cannot be read is skipped. Other types, such as pipes, still reach the
// category test, which is given only the path.
std::vector<std::filesystem::path> accepted_files_in_folder(std::string_view category, std::string_view workspace,
                                                            const std::vector<std::filesystem::directory_entry>& entries) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : entries) {
        std::error_code ec;
        const auto status = entry.symlink_status(ec);
        if (ec || status.type() == std::filesystem::file_type::directory ||
            status.type() == std::filesystem::file_type::symlink)
            continue;
        if (library::accepts_file_for_category(entry.path(), category, workspace)) files.push_back(entry.path());
    }
    return files;
}

// A missing folder leaves the set untouched, so it can still pass later once it exists. The set
// must be the same one for all paths that are to be compared.
bool distinct_existing_folders(std::unordered_set<std::string>& seen, const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) return false;
    return seen.insert(comfyui::path_compare_key(path)).second;
}

bool is_fixed_drive(std::string_view mount_point, const DriveTables& tables) {
    if (!mount_point.starts_with('/')) return false;
    // The mount table lists mount points without a trailing slash, so the wanted text is brought
    // to that form.
    const std::string wanted = without_trailing_slashes(mount_point);
    std::ifstream in(tables.mountinfo);
    if (!in) return false;

    // Fields: id, parent id, major:minor, root, mount point, options, optional fields, "-",
    // file system type, source, super options. The last entry for a mount point is the one in use.
    std::optional<std::string> device;
    std::string line;
    while (std::getline(in, line)) {
        const auto fields = split_blanks(line);
        if (fields.size() < 7 || unescape_mount_field(fields[4]) != wanted) continue;
        // The number of optional fields varies, so the "-" is searched from index 6, after the
        // options. In "36 35 8:1 / /mnt/data rw - ext4 /dev/sda1 rw" it is at index 6, and the
        // source two places further on.
        const auto separator = std::ranges::find(fields.begin() + 6, fields.end(), std::string_view("-"));
        if (separator == fields.end() || std::distance(separator, fields.end()) < 3) continue;
        const std::string source = unescape_mount_field(*(separator + 2));
        // Each match overwrites the earlier one, also with none: a tmpfs mounted over a disk's
        // mount point makes the answer false.
        device = source.starts_with("/dev/") ? std::optional<std::string>(std::string(fields[2])) : std::nullopt;
    }
    if (!device) return false;
    const auto disk = disk_of_device(tables.sys_block, *device);
    // An unknown disk or an unreadable `removable` file counts as not fixed.
    return disk && read_first_line(*disk / "removable") == "0";
}

// `is_regular_file` follows symbolic links, so a link to a regular file passes, judged by the
// link's own name.
bool stem_matches_ignoring_case(std::string_view name, const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    const auto stem = path_file_stem(path);
    return stem && platform::equals_ignore_ascii_case(lossy_utf8(*stem), name);
}

bool material_file_with_stem(std::string_view name, const std::filesystem::directory_entry& entry) {
    return is_material_file_entry(entry) && stem_matches_ignoring_case(name, entry.path());
}

bool is_material_file_entry(const std::filesystem::directory_entry& entry) {
    return library::is_material_file(entry.path());
}

std::optional<std::string> version_folder_name(const std::filesystem::directory_entry& entry) {
    if (!entry_is(entry, std::filesystem::file_type::directory)) return std::nullopt;
    auto name = entry_name(entry);
    // The empty test must come before `front()`. "4.2" passes, "config" does not.
    if (!name || !is_valid_utf8(*name) || name->empty() || !is_ascii_digit(name->front())) return std::nullopt;
    return name;
}

bool is_extraction_cache_entry(const std::filesystem::directory_entry& entry) {
    if (!entry_is(entry, std::filesystem::file_type::directory)) return false;
    const auto name = entry_name(entry);
    // The size counts bytes, which equals characters here because only ASCII passes the test.
    return name && name->size() == 20 && std::ranges::all_of(*name, [](char c) {
               return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

bool is_browser_profile_folder(std::string_view name) {
    if (name == "Default" || name == "Guest Profile") return true;
    static constexpr std::string_view prefix = "Profile ";
    // The size test is needed because `all_of` is true for an empty range, so "Profile " alone
    // would pass. "Profile 12" is accepted, "Profile 1a" is not.
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
    return std::ranges::all_of(name.substr(prefix.size()), is_ascii_digit);
}

// An empty list gives true.
bool is_not_listed(const std::vector<std::string>& list, std::string_view text) {
    return std::ranges::none_of(list, [&](const std::string& item) { return item == text; });
}

// Only the list's texts are trimmed; blanks around `name` prevent a match.
bool is_listed_ignoring_case(const std::vector<std::string>& list, std::string_view name) {
    return std::ranges::any_of(
        list, [&](const std::string& item) { return platform::equals_ignore_ascii_case(platform::trim_unicode(item), name); });
}

// Only the plug-in's side is converted, so `path_text` must already be in canonical slash form.
bool is_other_plugin_directory(std::string_view path_text, const InstalledPlugin& plugin) {
    return canonical_slash_path(std::filesystem::path(plugin.install_directory)) != path_text;
}

bool matches_plugin_version(std::string_view plugin_id, std::string_view version_id, const InstalledPlugin& plugin) {
    return plugin.plugin_id == plugin_id && plugin.version_id == version_id;
}

// `workspace` is compared as given and must already be a normalised name.
bool shortcut_snapshot_for_workspace(std::string_view workspace, const ShortcutSnapshot& snapshot) {
    return library::normalize_workspace_name(snapshot.workspace) == workspace;
}

std::optional<ShortcutSnapshot> find_workspace_shortcut_snapshot(const std::filesystem::path& folder,
                                                                 std::string_view workspace) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<std::filesystem::path> files;
    // A failed step ends the listing, but the paths gathered until then are still searched.
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        files.push_back(it->path());
    }
    // Sorting by name makes the choice repeatable when several files hold a snapshot of the same
    // workspace.
    std::ranges::sort(files, [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
    for (const auto& file : files) {
        const auto extension = path_extension(file);
        if (!extension || !platform::equals_ignore_ascii_case(*extension, "json")) continue;
        auto snapshot = read_optional_json_file<ShortcutSnapshot>(file);
        // The result is nested: the outer test covers the read, the inner one the value. Both must
        // hold before the double dereference below.
        if (!snapshot || !*snapshot) continue;
        // The first match is moved out and returned, so later files are not read.
        if (shortcut_snapshot_for_workspace(workspace, **snapshot)) return std::move(**snapshot);
    }
    return std::nullopt;
}

}  // namespace vantorel::app
