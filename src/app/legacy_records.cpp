#include "app/legacy_records.hpp"

#include "app/file_io.hpp"
#include "app/file_utils.hpp"
#include "app/folder_layout.hpp"
#include "library/image_folder_scan.hpp"
#include "library/resource_index.hpp"
#include "library/resource_kinds.hpp"

namespace vantorel::app {

std::vector<LocalResourceFile> load_legacy_resource_files(const std::filesystem::path& library_dir) {
    auto bytes = read_file_bytes(legacy_resource_files_path(library_dir));
    if (!bytes || !is_valid_utf8(*bytes)) return {};
    auto store = json::from_text<LocalResourceFileStore>(*bytes);
    if (!store) return {};
    return std::move(store->files);
}

std::string resource_record_kind(const LocalResourceFile& record) {
    return library::normalize_resource_kind(record.asset_type, library::resource_kind_for_category(record.category));
}

void scan_folder_into_records(std::vector<LocalResourceFile>& records, const std::filesystem::path& folder,
                              std::string_view category, const std::optional<std::string>& subcategory,
                              std::string_view import_mode, std::string_view origin_path) {
    auto index = library::index_resources_by_path(records);
    library::scan_image_folder_into_records(records, index, folder, folder, category, subcategory, import_mode,
                                            origin_path);
}

}  // namespace vantorel::app
