// Search hits of the visual search turned into matches of library records.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "library/store/record_filters.hpp"
#include "records/account_records.hpp"

namespace vantorel::search {

// One hit of an image search.
struct VisualSearchHit {
    std::string resource_id;
    float score = 0.0f;
};

// The record of the hit, taken out of the map, with the hit's score; none when the id is not (or
// no longer) in the map.
std::optional<VisualSearchMatch> visual_search_hit_record(library::RecordsById& records, const VisualSearchHit& hit);

}  // namespace vantorel::search
