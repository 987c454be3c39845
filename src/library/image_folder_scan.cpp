#include "library/image_folder_scan.hpp"

#include <system_error>

#include "app/file_utils.hpp"
#include "library/file_records.hpp"
#include "library/resource_kinds.hpp"

namespace vantorel::library {

std::string subcategory_or_uncategorized(std::string_view category, std::string_view subcategory) {
    const std::string_view trimmed_category = app::trim_unicode_whitespace(category);
    const std::string_view trimmed = app::trim_unicode_whitespace(subcategory);
    if (trimmed.empty()) {
        static constexpr std::string_view defaulted[] = {"HDR", "几何节点", "贴图", "材质", "模型", "灵感"};
        for (const auto name : defaulted) {
            if (trimmed_category == name) return "未分类";
        }
    }
    return std::string(trimmed);
}

std::vector<std::string> relative_path_components(const std::filesystem::path& base, const std::filesystem::path& path) {
    const auto base_parts = app::path_component_texts(base);
    const auto parts = app::path_component_texts(path);
    if (base_parts.size() > parts.size()) return {};
    for (std::size_t i = 0; i < base_parts.size(); ++i) {
        if (base_parts[i] != parts[i]) return {};
    }
    return {parts.begin() + static_cast<std::ptrdiff_t>(base_parts.size()), parts.end()};
}

std::string subcategory_from_folder(const std::filesystem::path& base_folder, const std::filesystem::path& file) {
    const auto below = relative_path_components(base_folder, file.parent_path());
    if (below.empty()) return {};
    return app::lossy_utf8(below.front());
}

bool is_sidecar_preview_name(const std::filesystem::path& path) {
    const auto name = app::path_file_name(path);
    if (!name || !app::is_valid_utf8(*name)) return false;
    const std::string lower = app::ascii_lowercase(*name);
    return lower.ends_with(".preview.jpg") || lower.ends_with(".preview.png") || lower.ends_with(".preview-thumb.jpg");
}

bool is_hdr_image_extension(const std::filesystem::path& path) {
    const auto extension = app::lowercase_extension(path);
    return extension == "hdr" || extension == "exr";
}

void scan_image_folder_into_records(std::vector<LocalResourceFile>& records, ResourcePathIndex& index,
                                    const std::filesystem::path& base_folder, const std::filesystem::path& folder,
                                    std::string_view category, const std::optional<std::string>& subcategory_override,
                                    std::string_view import_mode, std::string_view origin_path) {
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return;
    const std::string kind = normalize_resource_kind(category, category);
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        const auto& path = it->path();
        std::error_code type_error;
        // Links to folders are not entered, so a link that leads back up cannot make the walk endless.
        if (it->is_directory(type_error) && !it->is_symlink(type_error)) {
            scan_image_folder_into_records(records, index, base_folder, path, category, subcategory_override,
                                           import_mode, origin_path);
            continue;
        }
        if (!it->is_regular_file(type_error)) continue;
        if (is_sidecar_preview_name(path)) continue;
        const bool taken = kind == "hdr" ? is_hdr_image_extension(path)
                           : kind == "texture" ? app::is_image_file_extension(path)
                                               : false;
        if (!taken) continue;
        const std::string subcategory =
            subcategory_override && !app::trim_unicode_whitespace(*subcategory_override).empty()
                ? *subcategory_override
                : subcategory_from_folder(base_folder, path);
        category_file_record(records, index, path, category, subcategory, import_mode, origin_path);
    }
}

}  // namespace vantorel::library
