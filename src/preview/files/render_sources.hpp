// Which resources the renderers make previews of, and from which file.
#pragma once

#include <filesystem>
#include <string_view>

#include "records/library_records.hpp"

namespace vantorel::preview {

// The file a resource is rendered from: its `blendPath`, trimmed, when that is not empty,
// otherwise its trimmed `filePath`.
std::filesystem::path resource_blend_or_file_path(const LocalResourceFile& record);

// Exactly "model", "material" and "geometry_node".
bool is_renderable_asset_type(std::string_view kind);

}  // namespace vantorel::preview
