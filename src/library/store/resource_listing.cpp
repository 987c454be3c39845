/*
 * Builds the snapshot frame from the category store and puts resource lists in their fixed order.
 */
#include "library/store/resource_listing.hpp"

#include <algorithm>
#include <tuple>

#include "library/store/category_store.hpp"

namespace vantorel::library {

LocalResourceSnapshot new_resource_listing() {
    LocalResourceCategoryStore store = load_workspace_category_store();
    LocalResourceSnapshot snapshot;
    // The store is a local object, so its lists are moved out rather than copied.
    snapshot.sections = std::move(store.sections);
    snapshot.categories = std::move(store.categories);
    snapshot.subcategories = std::move(store.subcategories);
    return snapshot;
}

void sort_records_by_category_and_title(std::vector<LocalResourceFile>& records) {
    // Title decides only when category and subcategory are equal; records equal in all three keep
    // their incoming order.
    std::stable_sort(records.begin(), records.end(), [](const LocalResourceFile& a, const LocalResourceFile& b) {
        return std::tie(a.category, a.subcategory, a.title) < std::tie(b.category, b.subcategory, b.title);
    });
}

}  // namespace vantorel::library
