// Paths below a base folder, compared whole component by whole component (so /data/Lib is not a
// base of /data/Library/x).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::base {

// The raw components of `path` that follow the components of `base` (empty for the base
// itself), or none when `path` does not begin with every component of `base`. Repeated and
// trailing separators and inner "." components do not count; nothing is resolved on disk.
std::optional<std::vector<std::string>> path_components_below(const std::filesystem::path& base,
                                                              const std::filesystem::path& path);

// The components of `path` below `base` as texts (invalid UTF-8 replaced), each trimmed of
// Unicode white space, with empty ones and "." left out; empty when `path` does not lie below
// `base`.
std::vector<std::string> relative_path_segments(const std::filesystem::path& base, const std::filesystem::path& path);

// The stored path without its last component (trailing slashes are not a component); none for a
// bare name or the root. Nothing is resolved on disk.
std::optional<std::filesystem::path> parent_folder_of(std::string_view path);

}  // namespace vantorel::base
