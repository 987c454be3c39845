/*
 * Reduces free-form type and category text to a short kind word. A record's own type text is
 * searched for known keys first; its category supplies the fallback, by exact name and then by the
 * same search, ending at "resource".
 */
#include "base/resource_kinds.hpp"

#include <array>
#include <utility>

#include "base/category_names.hpp"
#include "base/file_utils.hpp"

namespace vantorel::base {

std::string normalize_resource_kind(std::string_view word, std::string_view fallback) {
    std::string folded = base::ascii_lowercase(base::trim_unicode_whitespace(word));
    for (char& c : folded) {
        if (c == '-' || c == ' ') c = '_';
    }
    struct Row {
        std::string_view kind;
        std::array<std::string_view, 4> keys;
    };
    static constexpr std::array<Row, 6> rows{{
        {"plugin", {"plugin", category_plugin}},
        {"geometry_node", {"geometry", "node", "几何"}},
        {"material", {"material", category_material}},
        {"texture", {"texture", "image", category_texture, "纹理"}},
        {"hdr", {"hdr", "hdri", "environment", "环境"}},
        {"model", {"model", category_model, "collection", "集合"}},
    }};
    // Row order decides when several keys occur: "Texture Node" folds to "texture_node" and gives
    // "geometry_node", because that row is tested before the texture row.
    for (const auto& row : rows) {
        for (const auto key : row.keys) {
            // Rows with fewer than four keys are padded with empty views, and an empty key would
            // be found in every text.
            if (!key.empty() && folded.find(key) != std::string::npos) return std::string(row.kind);
        }
    }
    return std::string(fallback);
}

std::string resource_kind_for_category(std::string_view category) {
    const std::string_view trimmed = base::trim_unicode_whitespace(category);
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {category_hdr, "hdr"},
        {category_hdri, "hdr"},
        {category_model, "model"},
        {category_material, "material"},
        {category_texture, "texture"},
        {category_audio, "audio"},
        {category_inspiration, "image"},
        {category_plugin, "plugin"},
        {category_geometry_nodes, "geometry_node"},
    };
    // These names are compared with letter case intact; only the search below folds case.
    for (const auto& [name, kind] : table) {
        if (trimmed == name) return std::string(kind);
    }
    return normalize_resource_kind(trimmed, "resource");
}

std::string resource_record_kind(const LocalResourceFile& record) {
    return base::normalize_resource_kind(record.asset_type, base::resource_kind_for_category(record.category));
}

}  // namespace vantorel::base
