/*
 * Serves the two whole-library reads of the front end by handing them to the listing and record
 * helpers; only the snapshot waits for the library lock.
 */
#include "library/store/library_snapshot.hpp"

#include "library/store/library_lock.hpp"
#include "library/store/resource_listing.hpp"
#include "library/store/resource_records.hpp"

namespace vantorel::library {

std::expected<LocalResourceSnapshot, std::string> get_local_resource_snapshot(std::chrono::steady_clock::duration wait) {
    // `held` keeps the lock until the function returns, so the listing below is built entirely
    // under it.
    auto held = library::lock_resource_library_with_timeout(wait);
    if (!held) return std::unexpected(held.error());
    return new_resource_listing();
}

std::vector<LocalResourceFile> list_local_resource_files() {
    auto records = list_active_resource_records();
    sort_records_by_category_and_title(records);
    return records;
}

}  // namespace vantorel::library
