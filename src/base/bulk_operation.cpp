#include "base/bulk_operation.hpp"

#include <mutex>

namespace vantorel::base {
namespace {

// The number of live scopes; the flag follows it under the same mutex.
std::mutex holders_mutex;
int holders = 0;

}  // namespace

std::atomic<bool>& library_bulk_operation_active() {
    static std::atomic<bool> active{false};
    return active;
}

LibraryBulkOperationScope::LibraryBulkOperationScope() {
    const std::lock_guard lock(holders_mutex);
    ++holders;
    library_bulk_operation_active().store(true);
}

LibraryBulkOperationScope::~LibraryBulkOperationScope() {
    const std::lock_guard lock(holders_mutex);
    if (--holders == 0) library_bulk_operation_active().store(false);
}

}  // namespace vantorel::base
