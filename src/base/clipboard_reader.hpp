// The clipboard text reader that several subsystems share, over the shell's clipboard. Failures
// are the user-facing texts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace vantorel::base {

inline constexpr std::string_view clipboard_busy_message = "剪贴板正忙，请稍后重试。";
inline constexpr std::string_view clipboard_size_message = "剪贴板文字过长或无法读取。";
inline constexpr std::string_view clipboard_unreadable_message = "剪贴板文字无法读取。";

// The text in a clipboard text block (UTF-16 units in the machine's byte order): the units up to
// the first NUL. None (no block), or one that holds no NUL or an unpaired surrogate:
// "剪贴板文字无法读取。"; an odd size, or one under 2 or over 2,097,152 bytes:
// "剪贴板文字过长或无法读取。".
std::expected<std::string, std::string> clipboard_text_from_block(std::optional<std::span<const std::uint8_t>> block);

// The clipboard's text ("" when it holds none), after up to 10 attempts to open it 10 ms apart
// ("剪贴板正忙，请稍后重试。" when every one failed). The clipboard is closed again on every path.
std::expected<std::string, std::string> read_clipboard_text(platform::AppHandle& app);

}  // namespace vantorel::base
