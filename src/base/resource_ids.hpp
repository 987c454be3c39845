// The ids, slugs and times that resource and plug-in records derive from a file's path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantorel::base {

// prefix + "-" + the first 16 hexadecimal digits of the SHA-256 of the path's canonical slash form.
std::string path_resource_id(std::string_view prefix, const std::filesystem::path& path);

// ASCII letters lower-cased, digits and "_" kept, every other character one "-"; "-" trimmed at
// both ends; "local-file" when nothing is left.
std::string slugify_file_name(std::string_view name);

// The last-write time in whole seconds since 1970; now when it cannot be read or is earlier.
std::uint64_t file_modified_or_now(const std::filesystem::path& path);

}  // namespace vantorel::base
