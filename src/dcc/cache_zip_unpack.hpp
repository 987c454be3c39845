// Unpacking a ZIP archive into an entry of the extraction cache, as the model open and the
// material preview job both do: entries in archive order, names that must stay inside the entry,
// and a limit on the bytes the archive declares and on the bytes really written.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace vantorel::dcc {

// The caller's texts for the failures that have one.
struct CacheZipMessages {
    std::string damaged_prefix;  // + libzip's text, when the directory cannot be read
    std::string too_large;       // declared or written bytes over the limit, or an entry over its size
    std::string unsafe_path;     // a name that is absolute or climbs out of the entry
};

// Called before each entry with its index; a message ends the unpacking with it.
using CacheZipEntryCheck = std::function<std::expected<void, std::string>(std::uint64_t index)>;

// Creates the entry folder with its parents and unpacks the archive into it. The running sum of
// the sizes the entries declare (saturating) may not pass `limit`; neither may the bytes really
// written, nor may an entry give more bytes than it declared. A directory entry (name ending in
// "/") is created; a file entry is created anew (truncated, never through a link). File-system and
// entry errors answer their own text. What was unpacked before a failure stays: the caller
// removes the entry.
std::expected<void, std::string> unpack_zip_into_cache_entry(const std::filesystem::path& archive,
                                                             const std::filesystem::path& entry_dir,
                                                             std::uint64_t limit, const CacheZipMessages& messages,
                                                             const CacheZipEntryCheck& before_entry = {});

}  // namespace vantorel::dcc
