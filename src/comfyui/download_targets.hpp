// File names and folders that downloads may write into a ComfyUI installation: the safe-name
// test (Windows naming rules everywhere), the extension lists, the model file gate and the
// normalisation of a target folder named by workflow metadata.
#pragma once

#include <array>
#include <expected>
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

// A folder named by workflow metadata as a "/"-separated relative folder under models/ or input/
// ("checkpoints" becomes "models/checkpoints"), or why it is refused.
std::expected<std::string, std::string> normalize_model_target_directory(std::string_view directory);

}  // namespace vantorel::comfyui
