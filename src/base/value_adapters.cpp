/*
 * Converts optional values and I/O results for callers that want owned text. Absence passes
 * through as absence, and each function depends only on its argument.
 */
#include "base/value_adapters.hpp"

#include "base/file_utils.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::base {

std::optional<std::string> owned_text_or_none(std::optional<std::string_view> text) {
    // An empty text is present and stays so; only absence gives none.
    if (!text) return std::nullopt;
    return std::string(*text);
}

std::optional<std::string> lossy_string_or_none(const std::optional<std::filesystem::path>& path) {
    if (!path) return std::nullopt;
    return lossy_utf8(path->native());
}

std::optional<std::string> utf8_text_or_none(const std::optional<std::string>& bytes) {
    // Invalid bytes are dropped as a whole, not repaired.
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    return *bytes;
}

std::optional<std::string> non_blank_or_none(std::optional<std::string> text) {
    if (!text || platform::trim_unicode(*text).empty()) return std::nullopt;
    return text;
}

std::expected<void, std::string> io_error_to_message(const std::expected<void, std::error_code>& result) {
    if (!result) return std::unexpected(result.error().message());
    return {};
}

}  // namespace vantorel::base
