// Removing what an extension install put in place: one recorded program file at a time, and
// the folders left empty afterwards. Neither ever acts through a symbolic link inside the
// installation: a link there (an archive may carry one) may point at the user's own files.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::extensions {

inline constexpr std::string_view bad_program_file_message = "扩展安装信息异常，请重新安装该扩展。";

// Removes one receipt entry below `root`. The entry is trimmed and "\" read as "/"; an empty
// entry, one starting with "/", or one with an empty, ".", ".." or ":"-holding part is refused
// with "扩展安装信息异常，请重新安装该扩展。", and so is an entry with a symbolic link among its
// folders (looked at from the root down, links not followed). The last part is removed itself,
// never followed: a link goes, its target stays. A missing file (or folder on the way) counts as
// removed; any other failure is "无法删除安装文件：<cause>".
std::expected<void, std::string> remove_extension_program_file(const std::filesystem::path& root,
                                                               std::string_view entry);

// The own file type (links not followed) of a data entry of a receipt below `root`, or none when
// it is not to be touched: an entry that breaks the program-file path rule above, one with
// anything but a real folder on the way down from `root` (a linked folder leads out of the
// installation), and one that is missing or cannot be looked at.
std::optional<std::filesystem::file_status> extension_data_entry_status(const std::filesystem::path& root,
                                                                        std::string_view entry);

// Removes, bottom up, every folder in the tree below `folder` that holds no file, then `folder`
// itself when it became empty; answers whether `folder` was removed. A symbolic link counts as a
// file: pruning never enters it nor removes anything through it. An unreadable folder is left
// alone. Never fails.
bool prune_empty_directories(const std::filesystem::path& folder);

}  // namespace vantorel::extensions
