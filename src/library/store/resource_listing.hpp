// The library's frame as the front end shows it (sections, categories, subcategories; no files),
// and the fixed order of resource lists.
#pragma once

#include <vector>

#include "records/library_records.hpp"

namespace vantorel::library {

// A snapshot without files: the sections, categories and subcategories of the active
// workspace's category store merged with the shared one (`load_workspace_category_store`).
LocalResourceSnapshot new_resource_listing();

// Sorts stably by `category`, then `subcategory`, then `title`, each as UTF-8 bytes (no
// trimming; upper- and lower-case letters differ).
void sort_records_by_category_and_title(std::vector<LocalResourceFile>& records);

}  // namespace vantorel::library
