// LibraryBulkOperationActive: the process-wide flag that a local import or a Blender asset-library
// reorganisation is running. Background preview work steps aside while it is set.
#pragma once

#include <atomic>

namespace vantorel::base {

// Clear at start; set while any bulk operation holds a scope.
std::atomic<bool>& library_bulk_operation_active();

// Holds the flag for its lifetime. Scopes may overlap (an import during a reorganisation): the
// flag stays set until the last of them ends, on every way out.
class LibraryBulkOperationScope {
public:
    LibraryBulkOperationScope();
    ~LibraryBulkOperationScope();
    LibraryBulkOperationScope(const LibraryBulkOperationScope&) = delete;
    LibraryBulkOperationScope& operator=(const LibraryBulkOperationScope&) = delete;
};

}  // namespace vantorel::base
