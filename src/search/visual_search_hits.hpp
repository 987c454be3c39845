// Rules over library resource records that the library store, the categories, the import, the
// previews and the visual search share: which imported records need a preview or a material
// conversion, which files other records still use, what a merge or a move changes, and which
// records a selection or a search hit names. Each is pure or only reads the file system, and
// calls the library services through the functions given (the real ones by default).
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

#include "library/record_filters.hpp"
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
