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
    // When set: more than base::zip_entry_limit entries are refused with this text.
    std::string too_many_entries = {};
    // When set: the bytes really written are also bounded by base::unpacked_size_limit of the
    // archive's size, and passing that bound (below `limit`) answers this text.
    std::string out_of_proportion = {};
    // Put before the system's text of a file-system failure (none: the text alone).
    std::string unpack_failure_prefix = {};
};

// Called before each entry with its index; a message ends the unpacking with it.
using CacheZipEntryCheck = std::function<std::expected<void, std::string>(std::uint64_t index)>;

// Creates the entry folder with its parents and unpacks the archive into it. The running sum of
// the sizes the entries declare (saturating) may not pass `limit`; neither may the bytes really
// written, nor may an entry give more bytes than it declared. A directory entry (name ending in
// "/") is created; a file entry is created anew (truncated); no entry is written through a link
// (one on the way answers the unsafe-path text). A damaged entry answers the damaged prefix and
// libzip's text. What was unpacked before a failure stays: the caller
// removes the entry.
std::expected<void, std::string> unpack_zip_into_cache_entry(const std::filesystem::path& archive,
                                                             const std::filesystem::path& entry_dir,
                                                             std::uint64_t limit, const CacheZipMessages& messages,
                                                             const CacheZipEntryCheck& before_entry = {});

}  // namespace vantorel::dcc
