/*
 * Maps each record's canonical path to its position, so a path can be looked up without scanning
 * the list.
 */
#include "library/store/resource_index.hpp"

#include "base/path_forms.hpp"

namespace vantorel::library {

ResourcePathIndex index_resources_by_path(const std::vector<LocalResourceFile>& records) {
    ResourcePathIndex index;
    index.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Positions hold only while the list keeps its order and length.
        index.insert_or_assign(base::canonical_slash_path(records[i].file_path), i);
    }
    return index;
}

}  // namespace vantorel::library
