// Adoption of linked resources into the library (their files copied or moved into the folder of
// their category, section and tag) and the revert of an adoption by moving.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "records/library_records.hpp"

namespace vantorel::library {

// The requested ids trimmed, without blank ones, each once.
std::set<std::string> requested_resource_ids(const std::vector<std::string>& resource_ids);

// Command `adopt_local_resources_to_workspace`: `mode` "move" (trimmed, exact) moves, anything
// else copies. Per-resource failures are collected and answered joined with "；" (the resources
// adopted stay adopted); otherwise the outcome with one "cut" item per moved resource.
std::expected<LocalResourceMoveOutcome, std::string> adopt_local_resources_to_workspace(
    const std::vector<std::string>& resource_ids, std::string_view subcategory,
    const std::optional<std::string>& section, std::string_view mode);

// Command `revert_local_resource_adoption`: moves the files of "cut" items back to where they
// were and makes the records linked again. An item is accepted only when its record was adopted
// by moving from exactly that place.
std::expected<LocalResourceMoveOutcome, std::string> revert_local_resource_adoption(
    const std::vector<LocalResourceMoveUndoItem>& undo_items);

}  // namespace vantorel::library
