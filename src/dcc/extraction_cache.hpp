// The extraction caches of model and material archives: entries named by 20 hexadecimal digits,
// each with a ".last-used" marker, of which only the five most recently used are kept.
#pragma once

#include <filesystem>

namespace vantorel::dcc {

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
