// Which dropped or scanned files a category accepts, and the small file tests behind it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vantorel::library {

// An existing file (links followed; not a folder) whose name does not begin with ".".
bool is_visible_file(const std::filesystem::path& path);
// The lower-cased extension is wav, mp3, ogg, m4a, aac, aif, ape, wma, flac or aiff.
bool is_audio_file(const std::filesystem::path& path);
// zip, rar, tar, bz2, 7z, gz or xz (a lower-case extension without the dot).
bool is_archive_extension(std::string_view lowercase_extension);

// The preview image of a file: the path with its extension replaced by jpg, jpeg, png or webp
// (in that order) when that file exists; else, among the files of the same folder whose stem
// equals the file's stem ignoring ASCII case (in listing order), the first with one of those
// extensions in that order, the extension compared ignoring ASCII case; else none.
std::optional<std::filesystem::path> find_preview_image_beside(const std::filesystem::path& path);

// A visible archive file with a preview image beside it.
bool is_archive_with_preview(const std::filesystem::path& path);

// Whether a file may be imported into the category (trimmed, compared exactly) in the workspace
// ("max" or "blender"): never a file that is not visible or a preview side file; then HDR/HDRI
// take hdr and exr, 模型 archives with a preview beside them (and .blend in blender), 材质 .blend,
// material files and ZIP files with a preview beside them, 贴图 images, 音效 audio, 灵感 images
// and videos, 插件 py and zip, 几何节点 .blend, and any other category every file.
bool accepts_file_for_category(const std::filesystem::path& path, std::string_view category,
                               std::string_view workspace);

}  // namespace vantorel::library
