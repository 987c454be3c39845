// The clipboard's text in the form the program's clipboard rules read: a block of UTF-16 units
// ending in a NUL. On Linux the clipboard holds UTF-8 text; it is turned into such a block so
// the same size and validity rules apply to it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"

namespace vantorel::platform {

// The UTF-16 units of the text and a terminating NUL, as bytes in the machine's order; none when
// the text is not valid UTF-8. NUL characters inside the text stay where they are.
std::optional<std::vector<std::uint8_t>> clipboard_block_from_utf8(std::string_view text);

// A session over the clipboard's text as it was read when the clipboard was opened. `has_text`:
// the clipboard held text (false when it was empty or held only other kinds of data, such as an
// image); `text`: the text's bytes as the clipboard gave them (not necessarily valid UTF-8), none
// when the text it offered could not be had. `on_close` runs when the session is dropped.
class ClipboardSnapshot final : public ClipboardSession {
public:
    ClipboardSnapshot(bool has_text, std::optional<std::string> text, std::function<void()> on_close = nullptr)
        : has_text_(has_text), text_(std::move(text)), on_close_(std::move(on_close)) {}
    ~ClipboardSnapshot() override;
    ClipboardSnapshot(const ClipboardSnapshot&) = delete;
    ClipboardSnapshot& operator=(const ClipboardSnapshot&) = delete;

    bool has_unicode_text() const override { return has_text_; }
    std::optional<std::vector<std::uint8_t>> unicode_text_block() const override;

private:
    bool has_text_;
    std::optional<std::string> text_;
    std::function<void()> on_close_;
};

}  // namespace vantorel::platform
