/*
 * Joins a search hit's score to its library record, taking the record out of the caller's map.
 */
#include "search/visual_search_hits.hpp"
#include "library/store/record_filters.hpp"

#include <system_error>

#include "library/store/resource_records.hpp"

namespace vantorel::search {

std::optional<VisualSearchMatch> visual_search_hit_record(library::RecordsById& records, const VisualSearchHit& hit) {
    // Extracting avoids copying the record; a second hit with the same id finds nothing.
    auto node = records.extract(hit.resource_id);
    if (node.empty()) return std::nullopt;
    return VisualSearchMatch{std::move(node.mapped()), hit.score};
}

}  // namespace vantorel::search
