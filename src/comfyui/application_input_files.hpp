// Input files of an application: a local file the user picked is checked and brought into the
// `input` folder of the ComfyUI installation under a new name (or used where it lies when it is
// already there); the media inputs of a workflow whose files that folder lacks are listed; and
// the open-file picker for an input is shown.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "records/json_codec.hpp"

namespace vantorel::comfyui {

// The answer of `prepare_comfyui_application_input`.
struct PreparedApplicationInput {
    std::string filename;    // the name inside ComfyUI's input folder
    std::string media_type;  // "image", "video" or "audio"
    std::uint64_t bytes = 0;  // the source's size
    bool copied = false;      // false when the file already lay in the input folder
    bool operator==(const PreparedApplicationInput&) const = default;
};
VANTOREL_RECORD(PreparedApplicationInput);

// A media input whose file the input folder does not hold.
struct MissingWorkflowInput {
    std::string node_id;
    std::string input_name;
    std::string label;
    std::string media_type;
    std::string current_value;
    bool operator==(const MissingWorkflowInput&) const = default;
};
VANTOREL_RECORD(MissingWorkflowInput);

// Source files larger than 8 GiB are refused.
inline constexpr std::uint64_t max_application_input_bytes = 8ull * 1024 * 1024 * 1024;

inline constexpr std::string_view unsupported_input_file_message =
    "仅支持图片（PNG/JPG/WebP/BMP/GIF/TIFF）、视频（MP4/WebM/MOV/MKV）和音频（MP3/WAV/FLAC/OGG/M4A）。";

// The media type of an accepted source extension (already ASCII-lower-cased, without the dot);
// none for any other.
std::optional<std::string_view> accepted_input_media_type(std::string_view extension);

// Every character other than an ASCII letter or digit, "-", "_" and "." becomes one "_"; a result
// starting with "." gets "input_" in front; an empty one is "input".
std::string sanitize_input_file_name(std::string_view name);

// Copies the whole source into the freshly created target; answers the error's text on failure.
using InputFileCopier = std::function<std::expected<void, std::string>(int source_fd, int target_fd)>;

// The default copier: copy_file_range, then read/write where the kernel cannot.
std::expected<void, std::string> copy_input_file_descriptors(int source_fd, int target_fd);

// What the preparation takes from outside: the clock (Unix milliseconds) and the copy.
struct InputFilePreparation {
    std::function<std::uint64_t()> now_millis;
    InputFileCopier copy = copy_input_file_descriptors;
};

// Checks the source and brings it into `{comfyuiRoot}/input` (the installation must be valid):
// "vantorel_{ms}_{name}", or "vantorel_{ms}_{n}_{name}" for n = 2, 3, … when that is taken. The
// copy is created exclusively, so a file that appears under the chosen name is never replaced.
std::expected<PreparedApplicationInput, std::string> prepare_application_input_file(
    const std::filesystem::path& comfyui_root, std::string_view source_path, const InputFilePreparation& preparation);

// The command's body: the valid installation of the settings, then prepare_application_input_file.
std::expected<PreparedApplicationInput, std::string> prepare_comfyui_application_input(
    const std::filesystem::path& settings_path, std::string_view source_path,
    const InputFilePreparation& preparation = {});

// The media inputs of an API workflow (a canvas workflow fails the prompt check) whose string
// value is empty or names no regular file under `{comfyuiRoot}/input` (links followed), in node
// and input order; only the output-feeding nodes when the workflow has an output node.
std::expected<std::vector<MissingWorkflowInput>, std::string> list_missing_media_inputs(
    const nlohmann::json& document, const std::filesystem::path& comfyui_root);

// The command's body: the valid installation, the workflow at `path` (trimmed and unquoted), then
// list_missing_media_inputs.
std::expected<std::vector<MissingWorkflowInput>, std::string> detect_missing_workflow_inputs(
    const std::filesystem::path& settings_path, std::string_view path);

// The picker of one media type ("file", "image", "video" or "audio").
struct InputFileDialog {
    std::string_view title;
    std::string_view filter_name;
    std::string_view patterns;  // ";"-separated
};
std::optional<InputFileDialog> input_file_dialog(std::string_view media_type);

// Shows the single-selection open-file picker of the media type (trimmed, ASCII-lower-cased) over
// the foreground window: the chosen path, none when cancelled, "不支持的 ComfyUI 输入文件类型。" for
// another type (no picker shown) or "无法打开文件选择器（错误代码 {code}）。".
std::expected<std::optional<std::string>, std::string> select_comfyui_application_input_file(
    platform::AppHandle& app, std::string_view media_type);

}  // namespace vantorel::comfyui
