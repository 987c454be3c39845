// Resource records read from asset manifests (`meta.json` in an asset folder, or a JSON file
// beside a .blend file), and the merge of such a record into a scanned list.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/library_records.hpp"

namespace vantorel::library {

// The first alias key of an object holding a string gives that string trimmed (even when it
// trims to empty); keys of other types are skipped. Empty otherwise.
std::string manifest_text(const nlohmann::json& value, std::initializer_list<std::string_view> keys);
// The first alias key holding a boolean gives it; otherwise false.
bool manifest_flag(const nlohmann::json& value, std::string_view first_key, std::string_view second_key);
// The trimmed text as a path: relative texts are joined to the asset folder. A blank text, and a
// path that does not lie inside the asset folder (after lexical normalisation, links resolved
// where they exist), give the fallback, so a manifest cannot point the library at other files.
std::filesystem::path manifest_path(const std::filesystem::path& asset_folder, std::string_view text,
                                    const std::filesystem::path& fallback);
// The preview image beside a file as text; empty when there is none.
std::string preview_image_text_beside(const std::filesystem::path& file);

// The record a manifest describes; none when it cannot be read or is not JSON.
std::optional<LocalResourceFile> records_from_asset_manifest(const std::filesystem::path& manifest,
                                                             const std::filesystem::path& asset_folder,
                                                             std::string_view kind_fallback, std::string_view category,
                                                             std::string_view subcategory,
                                                             const std::filesystem::path& default_blend,
                                                             const std::filesystem::path& default_preview);

// Replaces the first list record with the same id, the same file or the same manifest (the render
// preview paths of the list record stay), else appends; answers the record.
LocalResourceFile merge_record_into_list(std::vector<LocalResourceFile>& records, const LocalResourceFile& record);

}  // namespace vantorel::library
