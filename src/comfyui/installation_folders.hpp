// Folders named by several texts counted once, for the ComfyUI installation search.
#pragma once

#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vantorel::comfyui {

// True when the path is an existing folder whose `comfyui::path_compare_key` is not yet in the
// set; the key is then added, so of several texts naming one folder only the first passes.
bool distinct_existing_folders(std::unordered_set<std::string>& seen, const std::filesystem::path& path);

}  // namespace vantorel::comfyui
