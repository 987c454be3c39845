// LibraryBulkOperationActive: the process-wide flag that a local import or a Blender asset-library
// reorganisation is running. Background preview work steps aside while it is set.
#pragma once

#include <atomic>

namespace vantorel::base {

// Clear at start; set and cleared by the operations it names.
std::atomic<bool>& library_bulk_operation_active();

}  // namespace vantorel::base
