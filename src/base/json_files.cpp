/*
 * Handles the plain-text side of the JSON state files, with each failure handed back as message
 * text; the header's templates add the encoding and decoding.
 */
#include "base/json_files.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/pending_temp_file.hpp"

namespace vantorel::base {

std::expected<void, std::string> write_json_text_file(const std::filesystem::path& path, std::string_view text) {
    // A bare file name such as "state.json" has no parent, so there is no folder to create.
    if (const auto parent = path.parent_path(); !parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error) return std::unexpected(error_text(error));
    }
    return write_file_atomically(path, text);
}

std::expected<std::optional<std::string>, std::string> read_optional_text_file(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    // Status follows symbolic links, so a link to a regular file is read like the file itself.
    if (error || !std::filesystem::is_regular_file(status)) return std::optional<std::string>{};
    auto bytes = read_file_bytes(path);
    if (!bytes) return std::unexpected(error_text(bytes.error()));
    // Checked here so that the JSON decoder receives only valid text.
    if (!is_valid_utf8(*bytes)) return std::unexpected(invalid_utf8_error_text());
    return std::optional<std::string>(std::move(*bytes));
}

std::string json_file_read_failure(const std::filesystem::path& path, std::string_view reader_message) {
    return fmt::format("读取 {} 失败：{}", lossy_utf8(path.native()), reader_message);
}

}  // namespace vantorel::base
