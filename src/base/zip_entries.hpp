// What every unpacking of a ZIP archive shares: entry names that must stay inside the target
// folder, and the copy of an entry's bytes that counts what it really writes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Copies the entry into the open file in blocks, adding to `written_total`. After each block it
// stops as soon as the entry passes `declared` or the total passes `total_limit`, so headers that
// understate an entry cannot fill the disk. The bytes of this entry on success.
std::expected<std::uint64_t, ZipCopyFailure> copy_zip_entry(zip_file* entry, int fd, std::uint64_t declared,
                                                            std::uint64_t& written_total,
                                                            std::uint64_t total_limit);

// libzip's text of an error code.
std::string zip_error_code_text(int code);

}  // namespace vantorel::base
