// What every unpacking of a ZIP archive shares: entry names that must stay inside the target
// folder, and the copy of an entry's bytes that counts what it really writes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/unique_fd.hpp"

struct zip_file;  // libzip's open entry (zip_file_t)

namespace vantorel::base {

// The name's components when it stays inside the extraction folder: none for an empty or
// absolute name, a drive prefix or a ".." that would climb out. Slash and backslash both
// separate; "." and empty components are dropped.
std::optional<std::vector<std::string>> enclosed_zip_components(std::string_view name);

// Why a copy stopped.
struct ZipCopyFailure {
    enum class Kind {
        Read,           // the entry could not be decompressed (text: libzip's)
        Write,          // the target could not be written (text: the system's)
        OverDeclared,   // the entry gave more bytes than its header declared
        OverTotal,      // the bytes written by the whole unpacking passed the limit
    };
    Kind kind;
    std::string text;
};

// Copies the entry into the open file in blocks, adding to `written_total`. A block that would
// take the entry past `declared` or the total past `total_limit` is not written: the copy stops
// there, so headers that understate an entry cannot fill the disk, and no more than the limit is
// ever written. The bytes of this entry on success.
std::expected<std::uint64_t, ZipCopyFailure> copy_zip_entry(zip_file* entry, int fd, std::uint64_t declared,
                                                            std::uint64_t& written_total,
                                                            std::uint64_t total_limit);

// The most entries one unpacking of a package or model archive makes.
inline constexpr std::uint64_t zip_entry_limit = 50'000;

// The bytes an archive of `packed_bytes` may unpack to: 100 times its own size, at least
// 128 MiB, never more than `cap`. Counted against the bytes really written, so an archive whose
// headers understate its entries (or a deflated run of zeros) stops at this bound.
std::uint64_t unpacked_size_limit(std::uint64_t packed_bytes, std::uint64_t cap);

// Creates (truncating) the file that `components` name below the extraction folder `root`,
// making the folders on the way; no component may be or pass through a link, so an entry
// can never write outside `root`. A link on the way answers too_many_symbolic_link_levels.
std::expected<platform::UniqueFd, std::error_code> create_entry_file(const std::filesystem::path& root,
                                                                     const std::vector<std::string>& components);

// Creates the folder that `components` name below `root` the same way.
std::expected<void, std::error_code> create_entry_folder(const std::filesystem::path& root,
                                                         const std::vector<std::string>& components);

// libzip's text of an error code.
std::string zip_error_code_text(int code);

}  // namespace vantorel::base
