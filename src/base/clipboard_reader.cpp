/*
 * Fetches the shell's clipboard text and turns it into UTF-8. read_clipboard_text opens a session
 * with retries and hands the raw block, or nullopt when there is none, to
 * clipboard_text_from_block, which checks the size, cuts at the terminator and converts. Failures
 * come back as ready-to-show texts, while a clipboard without text is a success with an empty
 * string.
 */
#include "base/clipboard_reader.hpp"

#include <chrono>
#include <cstring>
#include <memory>

#include "platform/utf16_text.hpp"

namespace vantorel::base {

namespace {

constexpr int clipboard_open_attempts = 10;
constexpr std::chrono::milliseconds clipboard_retry_pause{10};
constexpr std::size_t clipboard_block_limit = 2 * 1024 * 1024;

}  // namespace

std::expected<std::string, std::string> clipboard_text_from_block(std::optional<std::span<const std::uint8_t>> block) {
    if (!block) return std::unexpected(std::string(clipboard_unreadable_message));
    const std::size_t size = block->size();
    // The limit counts the terminator too: 2,097,152 bytes hold at most 1,048,575 units of text.
    if (size % 2 != 0 || size < 2 || size > clipboard_block_limit)
        return std::unexpected(std::string(clipboard_size_message));
    std::u16string units(size / 2, u'\0');
    // Copied rather than viewed in place, because the byte block need not be aligned for 16-bit
    // units.
    std::memcpy(units.data(), block->data(), size);
    const std::size_t nul = units.find(u'\0');
    if (nul == std::u16string::npos) return std::unexpected(std::string(clipboard_unreadable_message));
    auto text = platform::utf16_to_utf8(std::u16string_view(units).substr(0, nul));
    if (!text) return std::unexpected(std::string(clipboard_unreadable_message));
    return std::move(*text);
}

std::expected<std::string, std::string> read_clipboard_text(platform::AppHandle& app) {
    std::unique_ptr<platform::ClipboardSession> clipboard;
    for (int attempt = 0; attempt < clipboard_open_attempts && !clipboard; ++attempt) {
        auto opened = app.open_clipboard();
        // A successful call can still carry a null session; that counts as a failed attempt and is
        // retried after the pause.
        if (opened && *opened) clipboard = std::move(*opened);
        else app.sleep_for(clipboard_retry_pause);
    }
    if (!clipboard) return std::unexpected(std::string(clipboard_busy_message));

    // The session closes the clipboard when it goes, whichever way this returns.
    if (!clipboard->has_unicode_text()) return std::string();
    const auto block = clipboard->unicode_text_block();
    if (!block) return clipboard_text_from_block(std::nullopt);
    return clipboard_text_from_block(std::span<const std::uint8_t>(*block));
}

}  // namespace vantorel::base
