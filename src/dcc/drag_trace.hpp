// The diagnostics of resource drags: the drag trace (one compact JSON line per step of every
// drag) and the log of the last drag image that could not be attached. Both live in the user's
// private cache folder, never in the shared temporary folder, where another user could plant a
// link at the fixed names or read the paths of our files.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantorel::dcc {

inline constexpr std::string_view drag_trace_file_name = "vantorel-outbound-drag-trace.jsonl";
inline constexpr std::string_view drag_image_error_log_name = "vantorel-drag-image-error.log";

// $XDG_CACHE_HOME/vantorel (else $HOME/.cache/vantorel), created with mode 0700 when missing.
// None when no such folder can be had, or when it is a symbolic link, not a folder or not owned
// by this user.
std::optional<std::filesystem::path> drag_diagnostics_dir();

// Appends the object's compact JSON text (keys in ascending byte order) and a line feed to the
// drag trace in one write. Never fails: every error loses the line.
void append_drag_trace(const nlohmann::json& line);

// Replaces the drag-image error log's content with `text`; errors are ignored.
void rewrite_drag_image_error_log(std::string_view text);

}  // namespace vantorel::dcc
