// Resource records built from files found in the library folders, and the ids, slugs, times and
// category labels they carry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/resource_ids.hpp"
#include "library/store/resource_index.hpp"
#include "records/library_records.hpp"

namespace vantorel::library {

using base::file_modified_or_now;
using base::path_resource_id;
using base::slugify_file_name;

// The creation time in whole seconds since 1970; else `file_modified_or_now`.
std::uint64_t file_created_unix_seconds(const std::filesystem::path& path);

// The category name of a kind: HDR, 模型, 插件, 贴图, 材质, 几何节点; another kind unchanged;
// "资源" for a blank kind.
std::string category_for_resource_kind(std::string_view kind);

// Adds the record of an image, HDR or inspiration file to the list, or refreshes in place the
// record that the index finds for the file's canonical slash form; answers a copy of it. A new
// record is entered in the index.
LocalResourceFile category_file_record(std::vector<LocalResourceFile>& records, ResourcePathIndex& index,
                                       const std::filesystem::path& file, std::string_view kind_text,
                                       std::string_view subcategory, std::string_view import_mode,
                                       std::string_view origin_path);


// Adds the record of a material file found below a category folder `library_folder`, or
// refreshes in place the record with the same canonical file path; answers a copy of it.
LocalResourceFile material_file_record(std::vector<LocalResourceFile>& records,
                                       const std::filesystem::path& library_folder, const std::filesystem::path& file);

// Adds the record of any other file of a category, or refreshes in place the record with the
// same canonical file path; answers a copy of it.
LocalResourceFile local_file_record(std::vector<LocalResourceFile>& records, const std::filesystem::path& file,
                                    std::string_view category, std::string_view subcategory);

}  // namespace vantorel::library
