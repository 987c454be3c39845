// Comparison keys of linked sources and Blender asset entries.
#pragma once

#include <optional>
#include <string>

#include "records/library_records.hpp"

namespace vantorel::library {

// For a record whose trimmed `importMode` is "link" and whose trimmed `filePath` is not blank:
// the canonical path key of the trimmed `filePath`. None for any other record. Two linked
// records with equal keys share one outside source.
std::optional<std::string> linked_source_key(const LocalResourceFile& record);

// For a record with a Blender asset entry: the canonical path key of `filePath`, the asset's
// `kind` and the record's `datablock`, joined by one NUL character each. None without an entry.
// Two records with equal keys stand for the same asset of the same .blend file.
std::optional<std::string> blender_asset_identity_key(const LocalResourceFile& record);

}  // namespace vantorel::library
