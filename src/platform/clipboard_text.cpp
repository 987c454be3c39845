#include "platform/clipboard_text.hpp"

#include <cstring>

#include "platform/utf16_text.hpp"

namespace vantorel::platform {

std::optional<std::vector<std::uint8_t>> clipboard_block_from_utf8(std::string_view text) {
    auto units = utf8_to_utf16(text);
    if (!units) return std::nullopt;
    units->push_back(u'\0');
    std::vector<std::uint8_t> block(units->size() * sizeof(char16_t));
    std::memcpy(block.data(), units->data(), block.size());
    return block;
}

ClipboardSnapshot::~ClipboardSnapshot() {
    if (!on_close_) return;
    try {
        on_close_();
    } catch (...) {
        // Closing never fails the reader.
    }
}

std::optional<std::vector<std::uint8_t>> ClipboardSnapshot::unicode_text_block() const {
    if (!has_text_ || !text_) return std::nullopt;
    return clipboard_block_from_utf8(*text_);
}

}  // namespace vantorel::platform
