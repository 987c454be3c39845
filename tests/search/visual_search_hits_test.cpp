/*
 * Checks that turning a search hit into a match takes the record out of the map, so a resource is
 * listed once at most and an unknown id yields nothing.
 */
#include "search/visual_search_hits.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace vantorel;
using namespace vantorel::search;
using vantorel::library::RecordsById;

LocalResourceFile record(std::string id, std::string file_path) {
    LocalResourceFile r;
    r.resource_id = std::move(id);
    r.file_path = std::move(file_path);
    return r;
}

TEST(RecordRules, VisualSearchHits) {
    RecordsById records{{"a", record("a", "/a.png")}, {"b", record("b", "/b.png")}};
    std::vector<VisualSearchMatch> matches;
    // The first "a" takes the record, "x" has none, and the second "a" finds it gone, which leaves
    // one match at 0.9.
    for (const VisualSearchHit& hit : {VisualSearchHit{"a", 0.9f}, VisualSearchHit{"x", 0.8f}, VisualSearchHit{"a", 0.7f}})
        if (auto match = visual_search_hit_record(records, hit)) matches.push_back(std::move(*match));
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].file.file_path, "/a.png");
    EXPECT_EQ(matches[0].score, 0.9f);
    EXPECT_FALSE(records.contains("a"));
    EXPECT_TRUE(records.contains("b"));
}

}  // namespace
