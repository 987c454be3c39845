/*
 * Works out which mount points sit on block devices and which of those are fixed drives, by
 * combining the mount table with the block-device table, both located through DriveTables. A mount
 * table line is split into fields and unescaped; its source tells whether a device backs it, and
 * its device number leads to the disk whose removable flag decides. The tables are read anew on
 * each call and nothing is cached. A table that cannot be opened yields an empty list or false.
 */
#include "base/drive_mounts.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <unordered_set>

#include "base/file_utils.hpp"
#include "base/path_forms.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::base {

namespace {

// The first line of a small file of the block-device table, trimmed.
std::optional<std::string> read_first_line(const std::filesystem::path& file) {
    // A missing or empty file gives nullopt, which compares unequal to any device number or flag
    // in the callers.
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return std::string(platform::trim_unicode(line));
}

// A mount table field with its octal escapes (\040 for a blank and so on) resolved.
std::string unescape_mount_field(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // The bound requires three characters after the backslash. For \040 the sum is 0 * 64 + 4
        // * 8 + 0 = 32, a blank; a backslash without three octal digits is kept as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string_view digits = field.substr(i + 1, 3);
            if (std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '7'; })) {
                out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// Runs of blanks produce no empty fields. The results are views into line, so they hold only until
// the caller reads the next line into the same string. Splitting comes before unescaping, or a
// blank inside a path would break the field apart.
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

// /mnt/data/ becomes /mnt/data, while the root / keeps its single slash.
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
        // Partitions are subfolders of their disk. A match there answers the disk, not the
        // partition, because the caller reads the removable flag from the disk's folder.
        for (std::filesystem::directory_iterator it(disk, inner), end; !inner && it != end; it.increment(inner)) {
            if (!it->is_directory(inner)) continue;
            if (read_first_line(it->path() / "dev") == device) return disk;
        }
    }
    return std::nullopt;
}

// The source field of a mount table line (after the "-" that ends the optional fields).
std::optional<std::string> mount_source(const std::vector<std::string_view>& fields) {
    if (fields.size() < 7) return std::nullopt;
    // Six fixed fields come first and the number of optional ones varies, so the search for the
    // separator starts at index 6. In "36 35 8:1 / /data rw - ext4 /dev/sda1 rw" it is found at 6
    // and the source is at 8.
    const auto separator = std::ranges::find(fields.begin() + 6, fields.end(), std::string_view("-"));
    if (separator == fields.end() || std::distance(separator, fields.end()) < 3) return std::nullopt;
    return unescape_mount_field(*(separator + 2));
}

}  // namespace

std::vector<std::filesystem::path> block_device_mount_points(const DriveTables& tables) {
    std::ifstream in(tables.mountinfo);
    std::vector<std::filesystem::path> mount_points;
    std::unordered_set<std::string> seen;
    std::string line;
    while (std::getline(in, line)) {
        const auto fields = split_blanks(line);
        const auto source = mount_source(fields);
        if (!source || !source->starts_with("/dev/")) continue;
        auto mount_point = without_trailing_slashes(unescape_mount_field(fields[4]));
        // Keeps the order of first appearance and drops repeats. insert copies the string, so
        // moving it afterwards is fine.
        if (seen.insert(mount_point).second) mount_points.emplace_back(std::move(mount_point));
    }
    return mount_points;
}

bool is_fixed_drive(std::string_view mount_point, const DriveTables& tables) {
    if (!mount_point.starts_with('/')) return false;
    // Trimmed the same way as the lists in this file, so /data/ and /data ask about the same
    // mount.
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
        const auto source = mount_source(fields);
        if (!source) continue;
        // A later entry overrides an earlier one even when no device backs it: a tmpfs mounted
        // over /data clears the number found before, and the answer becomes false. The number is
        // copied because the field view ends with this line.
        device = source->starts_with("/dev/") ? std::optional<std::string>(std::string(fields[2])) : std::nullopt;
    }
    if (!device) return false;
    const auto disk = disk_of_device(tables.sys_block, *device);
    // A disk whose flag cannot be read is not counted as fixed.
    return disk && read_first_line(*disk / "removable") == "0";
}

std::vector<std::filesystem::path> fixed_drive_mount_points(const DriveTables& tables) {
    std::vector<std::string> mount_points;
    std::ifstream in(tables.mountinfo);
    std::string line;
    while (std::getline(in, line)) {
        const auto fields = split_blanks(line);
        if (fields.size() >= 5) mount_points.push_back(without_trailing_slashes(unescape_mount_field(fields[4])));
    }
    std::ranges::sort(mount_points);
    // unique merges only neighbours, hence the sort before it; it returns the leftover tail, which
    // is then erased. The result is therefore sorted by path text.
    const auto repeated = std::ranges::unique(mount_points);
    mount_points.erase(repeated.begin(), repeated.end());
    std::vector<std::filesystem::path> fixed;
    // Repeats are gone by now, which matters because each check reads the mount table again.
    for (const auto& mount_point : mount_points)
        if (is_fixed_drive(mount_point, tables)) fixed.emplace_back(mount_point);
    return fixed;
}

}  // namespace vantorel::base
