#include "library/linked_resource_keys.hpp"

#include <filesystem>

#include "app/path_forms.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::library {

std::optional<std::string> linked_source_key(const LocalResourceFile& record) {
    if (platform::trim_unicode(record.import_mode) != "link") return std::nullopt;
    const std::string_view file = platform::trim_unicode(record.file_path);
    if (file.empty()) return std::nullopt;
    return app::canonical_path_key(std::filesystem::path(std::string(file)));
}

std::optional<std::string> blender_asset_identity_key(const LocalResourceFile& record) {
    if (!record.blender_asset) return std::nullopt;
    std::string key = app::canonical_path_key(std::filesystem::path(record.file_path));
    key.push_back('\0');
    key += record.blender_asset->kind;
    key.push_back('\0');
    key += record.datablock;
    return key;
}

}  // namespace vantorel::library
