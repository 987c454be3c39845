// Resource records of a library folder outside its database: the legacy index file and a folder
// scan into a record list.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/library_records.hpp"

namespace vantorel::library {

// The `files` of the library folder's legacy `resource-files.json`; an empty list when the file
// is missing, unreadable, not UTF-8 or does not decode. Nothing is reported.
std::vector<LocalResourceFile> load_legacy_resource_files(const std::filesystem::path& library_dir);

// Refreshes in place the listed records of the folder's matching files and appends a record for
// every other one (see `library::scan_image_folder_into_records`).
void scan_folder_into_records(std::vector<LocalResourceFile>& records, const std::filesystem::path& folder,
                              std::string_view category, const std::optional<std::string>& subcategory,
                              std::string_view import_mode, std::string_view origin_path);

}  // namespace vantorel::library
