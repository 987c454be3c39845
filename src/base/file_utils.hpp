// Small shared routines: text checks, hashing, file names, script quoting, XML attributes and
// the current time. Every fallible routine answers its result or a message; none logs.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/unicode_text.hpp"

namespace vantorel::base {

// ---- text ----------------------------------------------------------------------------------

// The text rules live with the platform layer; these names are the ones the program uses.
using platform::ascii_lowercase;
using platform::is_valid_utf8;
using platform::lossy_utf8;
// Removes leading and trailing Unicode white space.
inline std::string_view trim_unicode_whitespace(std::string_view text) { return platform::trim_unicode(text); }
// The text a failed UTF-8 read reports.
std::string invalid_utf8_error_text();

// ---- hashing -------------------------------------------------------------------------------

// SHA-256 of the file's bytes as 64 lower-case hexadecimal digits, or the read error's text.
std::expected<std::string, std::string> file_sha256_hex(const std::filesystem::path& path);
// The same for an open file, read from its current position to the end in 64 KiB blocks.
std::expected<std::string, std::error_code> fd_sha256_hex(int fd);
// SHA-256 of bytes in memory as 64 lower-case hexadecimal digits.
std::string bytes_sha256_hex(std::string_view bytes);
std::string bytes32_to_hex(const std::array<std::uint8_t, 32>& bytes);

// SHA-256 over bytes that arrive in pieces (a download while it streams).
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void update(std::string_view bytes);
    // The digest of everything fed so far as 64 lower-case hexadecimal digits; ends the stream.
    std::string finish_hex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// ---- names ---------------------------------------------------------------------------------

// The components of a path as texts: "/" for the root, "." only when the path starts with it,
// ".." and the names; repeated and trailing separators are dropped.
std::vector<std::string> path_component_texts(const std::filesystem::path& path);

// The last ordinary component of a path ("a/b/" → "b"); none for "/", "..", "." and "".
std::optional<std::string> path_file_name(const std::filesystem::path& path);
// The file name without its last extension (".hidden" keeps its name); none without a file name.
std::optional<std::string> path_file_stem(const std::filesystem::path& path);
// The text after the last dot of the file name; none when there is no dot or the name starts
// with its only dot.
std::optional<std::string> path_extension(const std::filesystem::path& path);

// Whether the path names a regular file / a folder (links followed); false when it cannot be
// read.
bool is_file(const std::filesystem::path& path);
bool is_folder(const std::filesystem::path& path);

// A regular file (links followed) that this process may execute.
bool is_executable_file(const std::filesystem::path& path);

// The extension trimmed and ASCII lower-cased; empty when there is none or it is not UTF-8.
std::string lowercase_extension(const std::filesystem::path& path);
bool is_image_file_extension(const std::filesystem::path& path);
// A name that every file system accepts: the characters " * / : < > ? \ | and the control
// characters (U+0000 to U+001F, U+007F to U+009F) become "_", then white space and after it the
// dots are trimmed from both ends; `fallback` when nothing is left.
std::string sanitize_file_name(std::string_view title, std::string_view fallback = "未命名项目");

// The longest file name, in bytes, that Linux file systems take.
inline constexpr std::size_t max_file_name_bytes = 255;

// A file name made from a title: `stem` cut at a UTF-8 character boundary so that the stem and
// `suffix` (an extension such as ".json", kept whole) together fit `max_file_name_bytes`, less
// `reserved` bytes that the caller adds around the name later (a number, a staging mark). Every
// name the program builds from a title goes through it; a long CJK title would otherwise fail
// with "File name too long".
std::string fit_file_name(std::string_view stem, std::string_view suffix = {}, std::size_t reserved = 0);
// The trimmed file stem, "本地文件" when that is empty or there is no file name.
std::string display_name_from_path(const std::filesystem::path& path);

// `root/preferred` when it is a file; otherwise the file below root with the extension (compared
// lower-cased, without the dot) whose name is the preferred one (ASCII case ignored), else with
// the fewest path components, else the first by canonical slash path. None when there is none.
std::optional<std::filesystem::path> find_first_file_with_extension(const std::filesystem::path& root,
                                                                    std::string_view extension,
                                                                    std::string_view preferred);

// ---- generated scripts and XML -------------------------------------------------------------

// A double-quoted literal for the Python and MAXScript files the program writes. Only fit for
// those: it does not protect text meant for a shell.
std::string quote_script_string(std::string_view text);

// The value of the attribute `name` (exact letter case) of an XML start tag such as
// `<item name="a &amp; b">`, with entity and character references resolved; none when the tag
// lacks it or its attribute list does not read.
std::optional<std::string> xml_attribute_value(std::string_view start_tag, std::string_view name);

// ---- time ----------------------------------------------------------------------------------

// Whole seconds / milliseconds since 1970-01-01 00:00 UTC; 0 for an earlier clock.
std::uint64_t unix_time_seconds();
std::uint64_t unix_time_millis();
std::uint64_t unix_time_seconds(std::chrono::system_clock::time_point now);
std::uint64_t unix_time_millis(std::chrono::system_clock::time_point now);

}  // namespace vantorel::base
