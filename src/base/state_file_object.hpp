// Reading a window state file (window.json, desktop-icon.json) that must hold exactly one JSON
// object: the record's array form, which record readers otherwise accept, does not count.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/json_files.hpp"
#include "records/json_codec.hpp"

namespace vantorel::base {

// True when the first character after leading JSON white space opens an object.
bool starts_json_object(std::string_view text);

// The record the file holds; none when the file is missing, unreadable, not one JSON object, or
// not a valid record (duplicate or missing keys, values of another type or out of range, text
// after the object).
template <class T>
std::optional<T> read_state_file_object(const std::filesystem::path& path) {
    auto text = read_optional_text_file(path);
    if (!text || !*text || !starts_json_object(**text)) return std::nullopt;
    auto decoded = json::from_text<T>(**text);
    if (!decoded) return std::nullopt;
    return std::optional<T>(std::move(*decoded));
}

}  // namespace vantorel::base
