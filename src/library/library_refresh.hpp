// The library refresh: the records of the active workspace and the shared library brought in
// line with the files in their category folders, then stored, under the library lock.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "records/library_records.hpp"

namespace vantorel::library {

// Adds or refreshes the record of every archive with a preview image beside it in the folder
// tree (links followed, each folder entered once) as a model file of `category_folder`.
void scan_model_archives(std::vector<LocalResourceFile>& records, const std::filesystem::path& category_folder,
                         const std::filesystem::path& folder);

// The records of both libraries (each read with `load_library_records`, whose message is the
// answer; a workspace record whose id the shared library holds is left out) with the files of
// the texture, HDR and inspiration folders of the shared library and the model folders of the
// workspace scanned in, sorted by category, subcategory and title. Stores nothing.
std::expected<std::vector<LocalResourceFile>, std::string> refresh_library_records();

// Brings the linked records of `records` up to date with their sources (rescanned linked
// folders, file metadata, link status) and answers the records removed because their files are
// gone. Takes no lock; the caller holds the library lock.
std::vector<LocalResourceFile> refresh_linked_records(std::vector<LocalResourceFile>& records);

// Refreshes the link status of every record, drops records whose file is gone, sorts the rest
// and replaces both libraries with them; the stored list, or the store's message.
std::expected<std::vector<LocalResourceFile>, std::string> persist_refreshed_records(
    std::vector<LocalResourceFile> records);

// The body of `refresh_local_resource_snapshot`: waits for the library lock ("本地资源缓存正在更新"
// when it is poisoned), refreshes and stores the records, appends the "local-resource-refresh"
// timing sample counting the kept records, and answers `new_resource_listing` (built before the
// lock is released). A failed step answers its message and records no sample.
std::expected<LocalResourceSnapshot, std::string> run_library_refresh();

}  // namespace vantorel::library
