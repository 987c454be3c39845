// Moving resources into another subcategory (tag) of their category: their files go into the
// tag's folder below the section folder and their records get the tag. The command answers undo
// items that put each resource back.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/library_records.hpp"

namespace vantorel::library {

// The folder that holds the whole resource: its trimmed `filePath` when that is a folder; else its
// trimmed `assetDirectory` when that is a folder and the trimmed `metadataPath` is a file directly
// inside it; else none.
std::optional<std::filesystem::path> resource_folder_of(const LocalResourceFile& record);

// The record's `subcategory` equals the given one exactly and, with a non-empty section, its
// derived section equals it exactly.
bool record_already_in_place(const LocalResourceFile& record, std::string_view subcategory, std::string_view section);

// The undo item of a move between tags, from the record as it was: its id and category, its
// subcategory as counted (未分类 when empty), its derived section, kind "move" and no path.
LocalResourceMoveUndoItem subcategory_move_undo_item(const LocalResourceFile& record);

// Moves the resources (ids trimmed, blanks dropped, each once) into the tag of their common
// built-in category and the section (the first record's derived one when none is given). Takes
// resource_library_lock() itself; the caller must not hold it. A failure after files were moved
// moves them back, last first, before answering; a resource whose move back fails too is stored
// with the paths its files now have.
std::expected<LocalResourceMoveOutcome, std::string> move_resources_to_subcategory(
    const std::vector<std::string>& resource_ids, std::string_view subcategory,
    const std::optional<std::string>& section);

// Test seam: replaces the move of a whole resource folder (empty: `move_path_no_replace`).
using FolderMoveCall = std::function<std::expected<void, std::string>(const std::filesystem::path&,
                                                                      const std::filesystem::path&)>;
void set_resource_folder_move_for_test(FolderMoveCall call);

}  // namespace vantorel::library
