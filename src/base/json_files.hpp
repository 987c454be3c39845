// JSON state files: written indented by two spaces, read back as records.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/json_codec.hpp"

namespace vantorel::base {

// Creates the parent folders, then replaces the file with the text in one rename (temporary file
// beside it, flushed first), so that a crash or a full disk never leaves a torn state file.
std::expected<void, std::string> write_json_text_file(const std::filesystem::path& path, std::string_view text);

// The file's text when it is an existing regular file: none when it is missing, a folder or
// cannot be examined; the read error's text when it cannot be read or is not valid UTF-8.
std::expected<std::optional<std::string>, std::string> read_optional_text_file(const std::filesystem::path& path);

// "读取 <path> 失败：<reader message>".
std::string json_file_read_failure(const std::filesystem::path& path, std::string_view reader_message);

// Writes the record (or list of records) as JSON indented by two spaces, no final line break.
template <class T>
std::expected<void, std::string> write_pretty_json_file(const std::filesystem::path& path, const T& value) {
    return write_json_text_file(path, json::to_pretty(value));
}

// None for a missing file, the decoded record, or a message.
template <class T>
std::expected<std::optional<T>, std::string> read_optional_json_file(const std::filesystem::path& path) {
    auto text = read_optional_text_file(path);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<T>{};
    auto decoded = json::from_text<T>(**text);
    if (!decoded) return std::unexpected(json_file_read_failure(path, decoded.error()));
    return std::optional<T>(std::move(*decoded));
}

}  // namespace vantorel::base
