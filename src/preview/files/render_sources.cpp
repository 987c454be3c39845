/*
 * Picks a record's render source and tests asset kinds by exact, case-sensitive comparison.
 */
#include "preview/files/render_sources.hpp"

#include <string>

#include "platform/unicode_text.hpp"

namespace vantorel::preview {

std::filesystem::path resource_blend_or_file_path(const LocalResourceFile& record) {
    // A blank blend path counts as absent; when both texts are blank, the result is an empty path.
    const std::string_view blend = platform::trim_unicode(record.blend_path);
    if (!blend.empty()) return std::filesystem::path(std::string(blend));
    return std::filesystem::path(std::string(platform::trim_unicode(record.file_path)));
}

bool is_renderable_asset_type(std::string_view kind) {
    return kind == "model" || kind == "material" || kind == "geometry_node";
}

}  // namespace vantorel::preview
