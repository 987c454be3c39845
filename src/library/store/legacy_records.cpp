/*
 * Gets resource records without the database, either by decoding the legacy index file or by
 * merging a folder's images into the caller's list.
 */
#include "library/store/legacy_records.hpp"

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "library/store/image_folder_scan.hpp"
#include "library/store/resource_index.hpp"

namespace vantorel::library {

std::vector<LocalResourceFile> load_legacy_resource_files(const std::filesystem::path& library_dir) {
    auto bytes = base::read_file_bytes(base::legacy_resource_files_path(library_dir));
    // The database's one-time import takes the empty list as nothing to import and still marks
    // itself done.
    if (!bytes || !base::is_valid_utf8(*bytes)) return {};
    auto store = json::from_text<LocalResourceFileStore>(*bytes);
    if (!store) return {};
    return std::move(store->files);
}

void scan_folder_into_records(std::vector<LocalResourceFile>& records, const std::filesystem::path& folder,
                              std::string_view category, const std::optional<std::string>& subcategory,
                              std::string_view import_mode, std::string_view origin_path) {
    // Built anew from the list as it stands, so files already listed are found by path.
    auto index = library::index_resources_by_path(records);
    library::scan_image_folder_into_records(records, index, folder, folder, category, subcategory, import_mode,
                                            origin_path);
}

}  // namespace vantorel::library
