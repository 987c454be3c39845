// File names and folders that downloads may write into a ComfyUI installation: the safe-name
// test (Windows naming rules everywhere), the extension lists, the file gates per target and per
// kind, the file name derived from any text, the normalisation of a target folder named by
// workflow metadata, and the walk that turns a relative target folder into a real one.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantorel::comfyui {

// Extensions that are never downloaded, whatever the target.
inline constexpr std::array<std::string_view, 13> never_allowed_extensions = {
    "exe", "dll", "com", "scr", "msi", "bat", "cmd", "ps1", "vbs", "js", "py", "pyd", "lnk"};
// Model files (also what the local scan lists under the model folders).
inline constexpr std::array<std::string_view, 9> model_file_extensions = {
    "safetensors", "ckpt", "pt", "pth", "bin", "onnx", "gguf", "engine", "torchscript"};
// Media accepted into the input folder.
inline constexpr std::array<std::string_view, 23> input_media_extensions = {
    "png", "jpg", "jpeg", "webp", "gif", "bmp", "tif", "tiff", "exr", "hdr", "mp4", "webm",
    "mov", "avi", "mkv", "wav", "mp3", "flac", "ogg", "json", "txt", "csv", "safetensors"};
// Workflow files (also what the local scan lists under the workflow folders).
inline constexpr std::array<std::string_view, 2> workflow_file_extensions = {"json", "png"};
// Custom-node packages.
inline constexpr std::array<std::string_view, 1> node_package_extensions = {"zip"};

// True when `extension` (already ASCII lower-cased) is on the list.
template <std::size_t N>
bool extension_listed(const std::array<std::string_view, N>& list, std::string_view extension) {
    for (const auto entry : list)
        if (entry == extension) return true;
    return false;
}

// One path component every platform accepts: not empty, no leading or trailing white space, not
// "." or "..", at most 240 bytes, not ending in a space or dot, no reserved device name, no
// control character and none of " \ * / : < > ? |.
bool is_safe_file_name(std::string_view name);

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9, judged on the part before the first dot with trailing
// spaces and dots dropped, ignoring ASCII case.
bool is_reserved_device_name(std::string_view name);

// A safe name not starting with a dot, with an extension off the never-allowed list and on the
// input-media list (target "input" or "input/...", case as written) or the model-file list.
bool is_allowed_model_file_name(std::string_view name, std::string_view target_directory);

// The resource kinds of an online batch; each selects one extension list.
enum class DownloadFileKind { model, input, custom_node, workflow };

// The same steps with the list of the kind: model files, input media, node packages or workflow
// files.
bool is_allowed_download_file_name(std::string_view name, DownloadFileKind kind);

// A safe file name derived from a title, an address segment or any other text: trimmed; control
// characters, white space and " \ * / : < > ? | become "_", runs of "_" collapse to one; at most
// 160 bytes (the first character that does not fit ends it); spaces, dots and "_" trimmed from
// both ends; a reserved device name gets a leading "_". None when nothing safe is left.
std::optional<std::string> sanitize_download_file_name(std::string_view text);

// A folder named by workflow metadata as a "/"-separated relative folder under models/ or input/
// ("checkpoints" becomes "models/checkpoints"), or why it is refused.
std::expected<std::string, std::string> normalize_model_target_directory(std::string_view directory);

// The allowed first parts of each caller of resolve_download_target_directory.
inline constexpr std::array<std::string_view, 2> model_download_first_parts = {"models", "input"};
inline constexpr std::array<std::string_view, 4> online_resource_first_parts = {"models", "input", "user",
                                                                                "custom_nodes"};
inline constexpr std::array<std::string_view, 1> custom_node_first_parts = {"custom_nodes"};
inline constexpr std::array<std::string_view, 1> custom_application_first_parts = {"user"};

// The canonical folder of a "/"-separated relative folder (a "\" reads as "/") below the
// canonical ComfyUI root, created level by level: every part a safe name, the first one among
// `allowed_first_parts` (ASCII case ignored), custom_nodes only as the single part and only when
// allowed, no existing link or non-folder on the way, every level still inside the root once
// resolved. Folders created before a later failure stay.
std::expected<std::filesystem::path, std::string> resolve_download_target_directory(
    const std::filesystem::path& comfyui_root, std::string_view directory,
    std::span<const std::string_view> allowed_first_parts);

}  // namespace vantorel::comfyui
