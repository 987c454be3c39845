// Comparison keys of paths in the ComfyUI code.
#pragma once

#include <filesystem>
#include <string>

namespace vantorel::comfyui {

// The path as text (invalid UTF-8 replaced by U+FFFD) with every "/" turned into "\". Two paths
// with equal keys name one folder. Letter case is kept: on a case-sensitive file system two
// names that differ only in case are two different folders.
std::string path_compare_key(const std::filesystem::path& path);

// True when two paths name the same file by their texts (invalid UTF-8 replaced by U+FFFD),
// separators not normalised. Letter case counts: on a case-sensitive file system folding it would
// call two distinct files the same.
bool paths_equal_ignoring_case(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vantorel::comfyui
