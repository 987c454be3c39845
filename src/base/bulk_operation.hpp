// LibraryBulkOperationActive: the process-wide flag that a local import or a Blender asset-library
// reorganisation is running. Background preview work steps aside while it is set.
#pragma once

#include <atomic>

namespace vantorel::base {

// Clear at start; set and cleared by the operations it names.
std::atomic<bool>& library_bulk_operation_active();

// Sets the flag for its lifetime and clears it on every way out.
class LibraryBulkOperationScope {
public:
    LibraryBulkOperationScope() { library_bulk_operation_active().store(true); }
    ~LibraryBulkOperationScope() { library_bulk_operation_active().store(false); }
    LibraryBulkOperationScope(const LibraryBulkOperationScope&) = delete;
    LibraryBulkOperationScope& operator=(const LibraryBulkOperationScope&) = delete;
};

}  // namespace vantorel::base
