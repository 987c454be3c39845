#include "base/bulk_operation.hpp"

namespace vantorel::base {

std::atomic<bool>& library_bulk_operation_active() {
    static std::atomic<bool> active{false};
    return active;
}

}  // namespace vantorel::base
