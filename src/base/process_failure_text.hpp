// The explanation of a failed run of an external program (3ds Max, Blender), built from its exit
// status and output, and the marker line a job script prints before its reason for failing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process_outcome.hpp"

namespace vantorel::base {

// Texts taken from a process's output are cut to this many characters (Unicode scalar values).
inline constexpr std::size_t process_text_limit = 420;

// For "3ds Max" the message of a known start-up fault found in the output; otherwise the last 12
// non-blank lines of standard error (of standard output when standard error is blank) joined by
// single spaces and cut to 420 characters; with no such line "<program> 渲染失败，退出码：" and
// the exit status text.
std::string explain_render_process_failure(std::string_view program, std::uint32_t exit_code,
                                           std::string_view standard_output, std::string_view standard_error);

// The lines of a process's output without their endings ("\n", with an optional "\r" before it);
// what follows the last line end is one more line (empty when the text ends with one).
std::vector<std::string_view> split_output_lines(std::string_view text);

// The marker a render script prints before its reason for failing.
inline constexpr std::string_view render_error_marker = "VANTOREL_RENDER_ERROR: ";

// The text after the marker in the last line that holds it, without its line end.
std::optional<std::string> extract_render_error_line(std::string_view text);

// The explanation of a failed Blender run, its outputs read as UTF-8 with invalid sequences
// replaced.
std::string blender_render_failure_message(std::uint32_t exit_code, std::string_view standard_output,
                                           std::string_view standard_error);

}  // namespace vantorel::base
