// The folder picker, the multi-select result splitter and the clipboard reader that several
// subsystems share, over the shell's picker and clipboard. Failures are the user-facing texts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/window_pickers.hpp"
#include "platform/shell.hpp"

namespace vantorel::app {

inline constexpr std::string_view unreadable_folder_message = "无法读取所选文件夹路径。";
inline constexpr std::string_view clipboard_busy_message = "剪贴板正忙，请稍后重试。";
inline constexpr std::string_view clipboard_size_message = "剪贴板文字过长或无法读取。";
inline constexpr std::string_view clipboard_unreadable_message = "剪贴板文字无法读取。";

// The window a picker belongs to and the folder picker live in base/ for every subsystem.
using base::browse_for_folder;
using base::foreground_window_label;

// The paths in a multi-select open-file dialog's result buffer (NUL-separated UTF-16 strings
// ended by an empty one), reading at most `length` units: nothing; one string, the path itself;
// else the folder joined with each further name, in order. Never fails.
std::vector<std::string> split_multiselect_file_names(std::u16string_view buffer, std::size_t length);

// The text in a clipboard text block (UTF-16 units in the machine's byte order): the units up to
// the first NUL. None (no block), or one that holds no NUL or an unpaired surrogate:
// "剪贴板文字无法读取。"; an odd size, or one under 2 or over 2,097,152 bytes:
// "剪贴板文字过长或无法读取。".
std::expected<std::string, std::string> clipboard_text_from_block(std::optional<std::span<const std::uint8_t>> block);

// The clipboard's text ("" when it holds none), after up to 10 attempts to open it 10 ms apart
// ("剪贴板正忙，请稍后重试。" when every one failed). The clipboard is closed again on every path.
std::expected<std::string, std::string> read_clipboard_text(platform::AppHandle& app);

}  // namespace vantorel::app
