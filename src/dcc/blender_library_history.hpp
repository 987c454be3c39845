// The history of Blender asset reorganisations: one file per reorganisation in
// `<workspace>/profiles/blender-library-history`, written compact and replaced in one move, and
// the test whether a list of records is present in the library.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "records/blender_records.hpp"
#include "records/library_records.hpp"

namespace vantorel::dcc {

// `<workspace>/profiles/blender-library-history`.
std::filesystem::path blender_library_history_dir(const std::filesystem::path& workspace);

// `<history folder>/<id>.json`; "操作记录无效。" unless the id is not empty and holds ASCII
// letters, digits and '-' alone.
std::expected<std::filesystem::path, std::string> blender_library_history_path(const std::filesystem::path& workspace,
                                                                               std::string_view id);

// Compact JSON through the library's atomic JSON write: its error text on failure, the temporary
// file removed.
std::expected<void, std::string> write_blender_library_history(const std::filesystem::path& path,
                                                               const BlenderLibraryHistory& history);

// True when both lists are not empty and every record of `records` has a current record with the
// same resourceId, filePath and datablock (exact texts).
bool records_all_present(const std::vector<LocalResourceFile>& records, const std::vector<LocalResourceFile>& current);

}  // namespace vantorel::dcc
