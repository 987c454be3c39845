// Undo items of resources moved between categories, sections or subcategories.
#pragma once

#include "records/library_records.hpp"

namespace vantorel::library {

// The item that puts the record back where it is now: its id, its `filePath` as the original
// path, its category, section and subcategory, and the kind "move".
LocalResourceMoveUndoItem move_undo_item_for_resource(const LocalResourceFile& record);

}  // namespace vantorel::library
