// Comparison keys of paths in the ComfyUI code.
#pragma once

#include <filesystem>
#include <string>

namespace vantorel::comfyui {

// The path as text (invalid UTF-8 replaced by U+FFFD) with every "/" turned into "\". Two paths
// with equal keys name one folder. Letter case is kept: on a case-sensitive file system two
// names that differ only in case are two different folders.
std::string path_compare_key(const std::filesystem::path& path);

}  // namespace vantorel::comfyui
