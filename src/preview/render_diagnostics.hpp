// The one sentence a failed 3ds Max session or Blender run leaves on its queue items: built from
// the process's exit status and output, with the two known 3ds Max start-up faults named
// plainly; the decoding of process output; and the diagnostic log of the last failed 3ds Max
// session.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/process_failure_text.hpp"
#include "base/process_outcome.hpp"
#include "records/comfyui_records.hpp"

namespace vantorel::preview {

// The explanations of failed runs are shared with the Blender asset library's jobs.
using base::blender_render_failure_message;
using base::explain_render_process_failure;
using base::extract_render_error_line;
using base::process_text_limit;
using base::render_error_marker;

// Each output block of the diagnostic log keeps at most this many characters.
inline constexpr std::size_t process_output_log_limit = 32'000;

// Output of a process as UTF-8: UTF-16LE after a byte-order mark or when at least a quarter of
// the odd offsets hold zero bytes, else UTF-8 when valid, else code page 936 (each invalid byte
// becomes U+FFFD), else UTF-8 with invalid sequences replaced.
std::string decode_process_output(std::string_view bytes);
// The same, at most its first 32,000 characters.
std::string decode_process_output_capped(std::string_view bytes);

// Only for a session that exited with a code other than 0: the explanation of its decoded output.
std::optional<std::string> max_exit_failure_message(const base::ProcessOutcome& outcome,
                                                    std::string_view standard_output,
                                                    std::string_view standard_error);

// The explanation when there is one; else the rest of a session result starting with "ERROR:";
// else "<renderer> 批处理意外结束".
std::string max_session_failure_message(const std::optional<std::string>& explanation, std::string_view session_result,
                                        std::string_view renderer_display_name);

// "material-preview-last-error.log" in the active workspace's profiles folder.
std::filesystem::path max_preview_error_log_path();

// Replaces the diagnostic log of the last failed 3ds Max session; its path, or none when the
// folder or the file cannot be written.
std::optional<std::filesystem::path> write_max_preview_error_log(
    const MaxInstallation& installation, std::string_view renderer_display_name,
    const std::filesystem::path& template_scene, const base::ProcessOutcome& outcome, std::string_view session_result,
    std::string_view standard_output, std::string_view standard_error,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace vantorel::preview
