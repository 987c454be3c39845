// Asset folder names that follow a resource's title, and the rewrite of the folder's manifest
// (`meta.json`) when the title or the folder changes.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "records/library_records.hpp"

namespace vantorel::library {

// The record's asset folder when it may be renamed with the record: not linked, its manifest
// lies directly in it, the manifest holds a JSON object, and one of the record's paths is the
// folder or lies under it. None otherwise.
std::optional<std::string> renamable_asset_directory(const LocalResourceFile& record);

// The path the folder should have for a title: the folder's leading date-time stamp
// ("YYYYMMDD-HHMMSS-") kept, followed by the title made a safe file name.
std::expected<std::filesystem::path, std::string> asset_directory_for_title(const std::filesystem::path& folder,
                                                                            std::string_view title);

// Sets the manifest's `name` to the title and, with a folder move (old, new), moves every
// absolute path stored in it. The manifest is replaced atomically; on failure it keeps its old
// content and no temporary or backup file is left.
std::expected<void, std::string> rewrite_asset_metadata(
    const std::filesystem::path& manifest, std::string_view title,
    const std::optional<std::pair<std::filesystem::path, std::filesystem::path>>& move);

// Rebases, recursively, every string whose trimmed text is an absolute path from the old folder
// to the new one; object keys are never changed.
void rebase_json_paths(nlohmann::json& value, const std::filesystem::path& old_folder,
                       const std::filesystem::path& new_folder);

namespace testing {
// Test seam: when set, called before the manifest of a rewrite is renamed to its backup; a non-zero error
// fails that step with it.
inline std::function<std::error_code(const std::filesystem::path& backup)> manifest_backup_fault;
}  // namespace testing

}  // namespace vantorel::library
