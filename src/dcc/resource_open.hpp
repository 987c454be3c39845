// Opening a library model in a newly started 3ds Max or Blender: the program is started and left
// running, the answer names the installation's version and the path opened.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantorel::dcc {

inline constexpr const char* open_script_file_name = "vantorel-open-resource.ms";
inline constexpr const char* model_missing_message = "模型文件不存在或已被移动。";

// The open script of a scene: one parenthesised MAXScript block that adds the scene's folder and
// up to 1,023 of its subfolders (breadth first) to the map and external-reference search paths,
// then loads the scene. Both values are written as literals.
std::string max_open_script(std::string_view scene_path, std::string_view asset_root);

// Writes the open script beside the scene (replacing an earlier one); its canonical path.
std::expected<std::filesystem::path, std::string> write_max_open_script(const std::filesystem::path& scene);

// Unpacks the model archive into the extraction cache, writes the open script and starts the
// chosen (else the newest launchable) 3ds Max on it without waiting. {message, scenePath}.
std::expected<nlohmann::json, std::string> open_model_in_max(std::string_view resource_path,
                                                             const std::optional<std::string>& executable);

// Starts the chosen (else the first launchable) Blender with the .blend file as its one argument,
// without waiting. {message, scenePath}.
std::expected<nlohmann::json, std::string> open_resource_in_blender(std::string_view resource_path,
                                                                    const std::optional<std::string>& executable);

}  // namespace vantorel::dcc
