// Files of the shared preview cache for tests: pairs of small (or sparse) files with chosen
// modification times, and a reset of the process-wide usage record.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "preview/files/preview_caches.hpp"

namespace vantorel::test {

// Writes a file of `size` bytes (sparse beyond the first byte) modified at `unix_seconds`.
inline void write_cache_file(const std::filesystem::path& file, std::uint64_t size, std::int64_t unix_seconds) {
    std::filesystem::create_directories(file.parent_path());
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << (size > 0 ? "x" : ""); }
    if (size > 1 && ::truncate(file.c_str(), static_cast<off_t>(size)) != 0)
        throw std::runtime_error("truncate failed: " + file.string());
    const timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
    if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed: " + file.string());
}

struct CachePair {
    std::filesystem::path thumbnail;
    std::filesystem::path preview;
};

// "<key>-thumb.jpg" and "<key>-preview.jpg" in the folder, each `size` bytes.
inline CachePair write_cache_pair(const std::filesystem::path& folder, const std::string& key, std::int64_t unix_seconds,
                                  std::uint64_t size = 1) {
    CachePair pair{folder / (key + "-thumb.jpg"), folder / (key + "-preview.jpg")};
    write_cache_file(pair.thumbnail, size, unix_seconds);
    write_cache_file(pair.preview, size, unix_seconds);
    return pair;
}

inline bool pair_exists(const CachePair& pair) {
    return std::filesystem::exists(pair.thumbnail) || std::filesystem::exists(pair.preview);
}

// Empties the usage record and forgets the last enforcement.
inline void reset_preview_cache_usage() {
    auto usage = preview::preview_cache_usage_cache().lock();
    if (!usage) throw std::runtime_error("the preview cache usage lock is poisoned");
    (*usage)->last_used.clear();
    (*usage)->last_enforced.reset();
}

}  // namespace vantorel::test
