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

#include "base/clipboard_reader.hpp"
#include "base/window_pickers.hpp"
#include "platform/shell.hpp"

namespace vantorel::app {

inline constexpr std::string_view unreadable_folder_message = "无法读取所选文件夹路径。";

// The window a picker belongs to and the folder picker live in base/ for every subsystem.
using base::browse_for_folder;
using base::foreground_window_label;
// So does the clipboard reader.
using base::clipboard_busy_message;
using base::clipboard_size_message;
using base::clipboard_unreadable_message;
using base::clipboard_text_from_block;
using base::read_clipboard_text;

// The paths in a multi-select open-file dialog's result buffer (NUL-separated UTF-16 strings
// ended by an empty one), reading at most `length` units: nothing; one string, the path itself;
// else the folder joined with each further name, in order. Never fails.
std::vector<std::string> split_multiselect_file_names(std::u16string_view buffer, std::size_t length);

}  // namespace vantorel::app
