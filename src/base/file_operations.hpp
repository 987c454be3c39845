// Creating, removing, moving and copying files and folders, and comparing file times.
// Failures answer the system's error text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantorel::base {

// Creates the folder with its missing parents (an existing folder is fine) and hands the path back.
std::expected<std::filesystem::path, std::string> ensure_dir_created(std::filesystem::path path);

// Removes a file, a link (never what it points to) or a folder with its contents. A path that
// does not exist is success; a path that exists but cannot be examined answers its error.
std::expected<void, std::string> remove_path_if_exists(const std::filesystem::path& path);

// Renames; when that fails (another file system), copies and then removes the source.
std::expected<void, std::string> move_path(const std::filesystem::path& source, const std::filesystem::path& target);

// Copies a folder tree; answers the bytes copied (saturating). Links to files are copied as the
// content they lead to, other links as links (`copy_link_unless_to_file`); the first failure ends
// the copy and what was copied stays.
std::expected<std::uint64_t, std::string> copy_dir_recursive(const std::filesystem::path& source,
                                                             const std::filesystem::path& target);

// A link met inside a folder being copied that leads to anything but a regular file (a folder,
// nothing at all) is copied as a link with the same target text: the copy neither fails on it nor
// walks into it. True when the entry was such a link and is now copied; false when it is to be
// copied as a file (no link, or a link to a regular file).
std::expected<bool, std::string> copy_link_unless_to_file(const std::filesystem::path& entry,
                                                          const std::filesystem::path& target);

// Copies one file's content (links followed) over the target, keeping the source's permission
// bits; answers the bytes copied.
std::expected<std::uint64_t, std::string> copy_file_contents(const std::filesystem::path& source,
                                                             const std::filesystem::path& target);

// Writes the content unless the file already holds exactly these bytes as valid UTF-8; answers
// whether it wrote.
std::expected<bool, std::string> write_file_if_changed(const std::filesystem::path& path, std::string_view content);

// True when both modification times read and the target's is not earlier than the source's.
bool target_is_up_to_date(const std::filesystem::path& source, const std::filesystem::path& target);

// "<size>:<nanoseconds since 1970 of the last write>" (links followed).
std::expected<std::string, std::string> file_change_stamp(const std::filesystem::path& path);

// The lower-case hexadecimal SHA-256 of "<canonical_path_key>:<file_change_stamp>": it changes
// with the file's path, size or last-write time. Fails with the change stamp's error text.
std::expected<std::string, std::string> file_fingerprint(const std::filesystem::path& path);

}  // namespace vantorel::base
