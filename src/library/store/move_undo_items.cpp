/*
 * Builds the undo item of a move by copying the place fields out of a record, so it has to be
 * given the record as it was before the move.
 */
#include "library/store/move_undo_items.hpp"

namespace vantorel::library {

LocalResourceMoveUndoItem move_undo_item_for_resource(const LocalResourceFile& record) {
    LocalResourceMoveUndoItem item;
    item.resource_id = record.resource_id;
    item.category = record.category;
    item.subcategory = record.subcategory;
    item.section = record.section;
    item.kind = "move";
    item.original_file_path = record.file_path;
    return item;
}

}  // namespace vantorel::library
