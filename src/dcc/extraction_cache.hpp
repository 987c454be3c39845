// The extraction caches of model and material archives: entries named by 20 hexadecimal digits,
// each with a ".last-used" marker, of which only the five most recently used are kept.
#pragma once

#include <filesystem>

namespace vantorel::dcc {

// The entry of an archive: "<workspace temp>/max-open/" + the first 20 lower-case hexadecimal
// digits of the SHA-256 of the archive's canonical slash path (UTF-8), its size (u64 little
// endian) and its modification time in nanoseconds since 1970 (u128 little endian, 0 for earlier
// times); size and time are 0 when the metadata cannot be read. Not created here.
std::filesystem::path max_open_cache_dir(const std::filesystem::path& archive);

// Writes the current time in nanoseconds since 1970 (0 before), decimal without a line end, to
// "<entry>/.last-used", replacing it. Errors are ignored.
void write_last_used_marker(const std::filesystem::path& entry);

// Nanoseconds since 1970 of the entry's last use: the unsigned decimal text of "<entry>/.last-used"
// (trimmed; one leading "+" allowed; at most 128 bits), else the modification time of that marker,
// else of the entry itself (0 for times before 1970), else 0.
unsigned __int128 last_used_time(const std::filesystem::path& entry);

// Keeps at most five entries in the cache folder: the folders named by exactly 20 hexadecimal
// digits, oldest last use first (ties by name in byte order), are deleted with their content
// until five remain, never the folder in use (compared component by component). A folder that
// cannot be deleted stays and still counts; other names are never touched. Never fails.
void trim_extraction_cache(const std::filesystem::path& cache_folder, const std::filesystem::path& in_use);

}  // namespace vantorel::dcc
