// The library query of the front end: one page of resources (from one library, or from the
// active workspace and the shared library merged), the ids a filter selects, the order of merged
// rows and the recent timing samples.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode_case.hpp"
#include "records/library_records.hpp"

namespace vantorel::library {

// The end (offset + limit) up to which the straightforward reading of the merged view asks each
// library for one window of rows from offset 0; beyond it, every matching row of both.
inline constexpr std::uint64_t merged_query_window = 10'000;

using base::full_lowercase;

// The order key of a request: the trimmed `sort` "created", "name" or "size" (exact), else the
// download time; ascending only when the untrimmed `direction` is "asc" in any ASCII case.
struct QueryRowOrder {
    enum class Key { Downloaded, Created, Name, Size };
    Key key = Key::Downloaded;
    bool ascending = false;
};
QueryRowOrder query_row_order(const LocalResourceQuery& request);

// One row to order: the record and its title lower-cased once.
struct QueryRow {
    const LocalResourceFile* record = nullptr;
    std::string lowered_title;
};
QueryRow make_query_row(const LocalResourceFile& record);

// The order of merged rows: the key (reversed unless ascending), then the lower-cased titles
// ascending, then the resource ids ascending, texts compared as UTF-8 bytes.
std::strong_ordering compare_query_rows(const QueryRowOrder& order, const QueryRow& a, const QueryRow& b);
std::strong_ordering compare_query_rows(const LocalResourceQuery& request, const QueryRow& a, const QueryRow& b);

// Sorts the records stably in the request's merged order (each title lower-cased once).
void sort_query_rows(const LocalResourceQuery& request, std::vector<LocalResourceFile>& records);

// The body of `query_local_resources`: a shared category from the shared library, any other
// named category from the active workspace (each with the other library's counts added), all
// categories from both merged. The first failure is the answer; the shared library is not asked
// after the workspace failed.
std::expected<LocalResourceQueryPage, std::string> run_local_resource_query(const LocalResourceQuery& request);

// The body of `query_local_resource_ids`: the ids of every matching resource; for all categories
// those of both libraries, each once, in ascending byte order.
std::expected<std::vector<std::string>, std::string> list_local_resource_ids(const LocalResourceQuery& request);

// A copy of the newest timing samples, oldest first; empty when their lock is poisoned.
std::vector<LocalResourcePerformanceSample> read_recent_performance_samples();

}  // namespace vantorel::library
