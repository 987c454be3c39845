// Filters that the library refresh applies to a record list. Each changes the list in place,
// keeps the order of what stays and never fails.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "records/library_records.hpp"

namespace vantorel::library {

// Removes every record whose trimmed `category` is "灵感".
void drop_inspiration_records(std::vector<LocalResourceFile>& records);

// Removes the records under `library_folder` that the 3ds Max rescans cannot rebuild: a model
// whose file is not an archive with a preview image beside it, a material whose file is neither
// a ".zip" with a preview image beside it nor a ".mat" whose trimmed `metadataPath` is a file.
void prune_max_library_records(std::vector<LocalResourceFile>& records, const std::filesystem::path& library_folder);

// Removes the records of `kind` (from `assetType` alone) under `folder` whose trimmed
// `metadataPath` is not a file and whose file's folder or one of its ancestors holds `meta.json`.
void drop_manifest_material_records(std::vector<LocalResourceFile>& records, const std::filesystem::path& folder,
                                    std::string_view kind);

// Removes every record without `blenderAsset` whose `filePath` path key is in `blender_keys`.
void drop_assets_shadowed_by_blender_entries(std::vector<LocalResourceFile>& records,
                                             const std::set<std::string>& blender_keys);

// Removes every record whose `importMode` is exactly "link" and whose `filePath` path key is one
// of `unlinked_keys`.
void drop_unlinked_blender_sources(std::vector<LocalResourceFile>& records,
                                   const std::vector<std::string>& unlinked_keys);

// Moves the records whose trimmed `filePath` is blank, and the records that are not linked whose
// file or folder cannot be read any more, from `records` to the end of `removed`. A linked record
// (trimmed `importMode` "link") whose source and the source's folder cannot be read stays (an
// unplugged drive, an offline share): its link status says "missing" until the source is back.
void remove_records_with_missing_files(std::vector<LocalResourceFile>& records,
                                       std::vector<LocalResourceFile>& removed);

}  // namespace vantorel::library
