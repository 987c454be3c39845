// Adapters that turn optional values and low-level failures into texts.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/guarded.hpp"
#include "records/json_codec.hpp"

namespace vantorel::base {

// ---- optional values and failures ------------------------------------------------------------

std::optional<std::string> owned_text_or_none(std::optional<std::string_view> text);

// The path as text, invalid UTF-8 replaced by U+FFFD.
std::optional<std::string> lossy_string_or_none(const std::optional<std::filesystem::path>& path);

// The bytes as text when present and valid UTF-8.
std::optional<std::string> utf8_text_or_none(const std::optional<std::string>& bytes);

// The text, untrimmed, when it is not blank after trimming.
std::optional<std::string> non_blank_or_none(std::optional<std::string> text);

// The same results with the system error replaced by its display text: an operation without a
// value, one with a one-word value (such as a byte count), and a metadata read.
std::expected<void, std::string> io_error_to_message(const std::expected<void, std::error_code>& result);

template <class T>
std::expected<T, std::string> io_value_error_to_message(std::expected<T, std::error_code> result) {
    if (!result) return std::unexpected(result.error().message());
    return std::move(*result);
}

template <class Metadata>
std::expected<Metadata, std::string> metadata_error_to_message(std::expected<Metadata, std::error_code> result) {
    return io_value_error_to_message(std::move(result));
}

// The record as a JSON value; when writing it fails, a JSON string holding the failure's text.
template <class T>
std::optional<nlohmann::json> to_json_value_or_error_text(const std::optional<T>& record) {
    if (!record) return std::nullopt;
    try {
        return json::to_value(*record);
    } catch (const std::exception& error) {
        return nlohmann::json(error.what());
    }
}

}  // namespace vantorel::base
