// Comparison keys of linked sources and Blender asset entries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/path_forms.hpp"
#include "records/library_records.hpp"

namespace vantorel::library {

// A record beside the canonical slash form of its `filePath` (`canonical_slash_path`), resolved
// once and kept for the length of a command.
struct KeyedRecord {
    LocalResourceFile record;
    std::string file_key;
};

// The record with its key resolved now.
KeyedRecord keyed_record(LocalResourceFile record);
// The same through the command's cache of resolved folders (one `lstat` for a file in a folder
// resolved before).
KeyedRecord keyed_record(LocalResourceFile record, base::CanonicalPathCache& paths);

// For a record whose trimmed `importMode` is "link" and whose trimmed `filePath` is not blank:
// the canonical path key of the trimmed `filePath`. None for any other record. Two linked
// records with equal keys share one outside source.
std::optional<std::string> linked_source_key(const LocalResourceFile& record);

// The key of a plug-in folder, from the text alone (nothing is resolved, letter case stays):
// backslashes become slashes, a leading "//?/UNC/" (any letter case) becomes "//", otherwise a
// leading "//?/" is dropped, and trailing slashes are trimmed. So \\?\UNC\srv\share\x and
// \\srv\share\x give the same key.
std::string link_path_key(const std::filesystem::path& path);

// For a record with a Blender asset entry: the canonical path key of `filePath`, the asset's
// `kind` and the record's `datablock`, joined by one NUL character each. None without an entry.
// Two records with equal keys stand for the same asset of the same .blend file.
std::optional<std::string> blender_asset_identity_key(const LocalResourceFile& record);

// The same from the canonical slash form of `filePath` resolved before (`canonical_slash_path`),
// so that a command that holds it resolves nothing again.
std::optional<std::string> blender_asset_identity_key(const LocalResourceFile& record, std::string_view file_key);

}  // namespace vantorel::library
