// The import status of one dropped path, where an imported file goes, the sorted listing of a
// folder and the size shown for a resource.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/vocabulary.hpp"

namespace vantorel::library {

struct ImportItemStatus {
    std::string status;  // "ready" or "pending"
    std::string issue;   // empty or the message telling the user what is missing
    bool accepted = true;
    bool operator==(const ImportItemStatus&) const = default;
};

// The status of a dropped path for a target category (compared exactly). Never fails: a path
// that cannot be read is pending and refused.
ImportItemStatus import_item_status(const std::filesystem::path& path, std::string_view category);

// The folder's entries sorted stably by file name byte by byte (names that are not UTF-8 compared
// in their replaced form), each with the type the listing reported; the file system's error text
// when the folder cannot be opened. An error in the middle of the listing ends it early.
std::expected<std::vector<std::filesystem::directory_entry>, std::string> read_dir_sorted(
    const std::filesystem::path& folder);

// The full paths of `read_dir_sorted`; empty when the folder cannot be read.
std::vector<std::filesystem::path> list_dir_sorted(const std::filesystem::path& folder);

// The active workspace's `plugins` folder.
std::filesystem::path workspace_plugins_dir();

// A free path in the library folder for an imported file (the folder is created), or the file
// system's error text.
std::expected<std::filesystem::path, std::string> import_destination_path(const std::filesystem::path& source,
                                                                          std::string_view category,
                                                                          std::string_view section,
                                                                          std::string_view subcategory);
// The same for a category, section and subcategory read already.
std::expected<std::filesystem::path, std::string> import_destination_path(const std::filesystem::path& source,
                                                                          const base::Category& category,
                                                                          const base::Section& section,
                                                                          const base::SubcategoryName& subcategory);

// The bytes shown for a resource: for a material file in 材质 the file, its preview image and its
// texture folders, each counted once; otherwise `path_total_size` of the path.
std::uint64_t resource_disk_size(const std::filesystem::path& path, std::string_view category);

}  // namespace vantorel::library
