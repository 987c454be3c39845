#include "library/library_query.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <limits>
#include <numeric>

#include "base/folder_layout.hpp"
#include "base/library_context.hpp"
#include "base/performance_samples.hpp"
#include "library/category_folders.hpp"
#include "library/resource_queries.hpp"
#include "platform/unicode_text.hpp"
#include "preview/preview_timing.hpp"

namespace vantorel::library {

namespace {

constexpr std::uint64_t largest_page = 200;

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t key_number(QueryRowOrder::Key key, const LocalResourceFile& record) {
    switch (key) {
        case QueryRowOrder::Key::Created: return record.created_at;
        case QueryRowOrder::Key::Size: return record.file_size;
        default: return record.downloaded_at;
    }
}

// UTF-8 byte order (std::string compares as char, which may be signed).
std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
    const int c = a.compare(b);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// The row order of a trimmed sort key and the direction as asked.
QueryRowOrder row_order_of(std::string_view sort, const std::string& direction) {
    QueryRowOrder order;
    if (sort == "created") order.key = QueryRowOrder::Key::Created;
    else if (sort == "name") order.key = QueryRowOrder::Key::Name;
    else if (sort == "size") order.key = QueryRowOrder::Key::Size;
    order.ascending = direction.size() == 3 && (direction[0] | 0x20) == 'a' && (direction[1] | 0x20) == 's' &&
                      (direction[2] | 0x20) == 'c';
    return order;
}

// One database page of a single-library view, with the other library's counts added.
std::expected<LocalResourceQueryPage, std::string> single_library_page(const std::filesystem::path& home,
                                                                       const std::filesystem::path& other,
                                                                       const NormalizedResourceQuery& request) {
    auto page = query_resource_page(home, request, largest_page);
    if (!page) return std::unexpected(page.error());
    if (auto added = add_library_category_counts(page->page, other, request.fields.files_only); !added)
        return std::unexpected(added.error());
    return std::move(page->page);
}

// One row of the merged view: the key (the lower-cased title for the name order), the
// lower-cased title, the id and the library it came from (the workspace's rows first on full
// ties, as a stable sort of the workspace's rows followed by the shared ones keeps them).
struct MergeRow {
    std::uint64_t key = 0;
    const std::string* title = nullptr;
    const std::string* resource_id = nullptr;
    std::size_t library = 0;
    std::string lowered_title;  // filled only where titles decide the order
};

std::strong_ordering compare_merge_rows(const QueryRowOrder& order, const MergeRow& a, const MergeRow& b) {
    std::strong_ordering key = order.key == QueryRowOrder::Key::Name ? compare_bytes(a.lowered_title, b.lowered_title)
                                                                      : a.key <=> b.key;
    if (key != 0) return order.ascending ? key : 0 <=> key;
    if (auto title = compare_bytes(a.lowered_title, b.lowered_title); title != 0) return title;
    if (auto id = compare_bytes(*a.resource_id, *b.resource_id); id != 0) return id;
    return a.library <=> b.library;
}

void lower_titles(std::vector<MergeRow>::iterator from, std::vector<MergeRow>::iterator to) {
    for (auto row = from; row != to; ++row) row->lowered_title = full_lowercase(*row->title);
}

// Puts the rows at [skip, skip + keep) of the merged order in place, in order. A numeric key
// orders the rows by key alone first; only the key groups that the page cuts into need their
// titles lower-cased and compared.
void place_page(const QueryRowOrder& order, std::vector<MergeRow>& rows, std::size_t skip, std::size_t keep) {
    const auto less = [&](const MergeRow& a, const MergeRow& b) { return compare_merge_rows(order, a, b) < 0; };
    const auto first = rows.begin() + static_cast<std::ptrdiff_t>(skip);
    const auto last = first + static_cast<std::ptrdiff_t>(keep);
    if (keep == 0) return;
    if (order.key == QueryRowOrder::Key::Name) {
        lower_titles(rows.begin(), rows.end());
        if (skip > 0) std::nth_element(rows.begin(), first, rows.end(), less);
        std::partial_sort(first, last, rows.end(), less);
        return;
    }
    const auto by_key = [&](const MergeRow& a, const MergeRow& b) { return order.ascending ? a.key < b.key : a.key > b.key; };
    std::sort(rows.begin(), rows.end(), by_key);
    const auto from = std::lower_bound(rows.begin(), first, *first, by_key);
    const auto to = std::upper_bound(last - 1, rows.end(), *(last - 1), by_key);
    lower_titles(from, to);
    std::sort(from, to, less);
}

// The merged page of both libraries: the keys of each library's rows that can reach the page
// (see `query_resource_keys`) are ordered together, the page is cut, and only the page's records
// are read. The answer is that of ordering every matching row of both libraries, whichever way
// the keys were read. A row whose record no longer reads keeps its place in the order and is left
// out of `items`.
std::expected<LocalResourceQueryPage, std::string> merged_page(const std::array<std::filesystem::path, 2>& libraries,
                                                               const NormalizedResourceQuery& request,
                                                               std::uint64_t limit) {
    const std::uint64_t end = saturating_sum(request.fields.offset, limit);
    std::array<ResourceKeyPage, 2> keys;
    std::array<std::chrono::steady_clock::time_point, 2> started;
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        started[i] = std::chrono::steady_clock::now();
        auto read = query_resource_keys(libraries[i], request, end);
        if (!read) return std::unexpected(read.error());
        keys[i] = std::move(*read);
    }

    const QueryRowOrder order = row_order_of(request.fields.sort, request.fields.direction);
    std::vector<MergeRow> rows;
    rows.reserve(keys[0].rows.size() + keys[1].rows.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
        for (const auto& key : keys[i].rows) rows.push_back(MergeRow{key.key, &key.title, &key.resource_id, i, {}});
    const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(request.fields.offset, rows.size()));
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(limit, rows.size() - skip));
    place_page(order, rows, skip, keep);
    const auto first = rows.begin() + static_cast<std::ptrdiff_t>(skip);

    std::array<std::vector<std::string>, 2> page_ids;
    for (auto row = first; row != first + static_cast<std::ptrdiff_t>(keep); ++row)
        page_ids[row->library].push_back(*row->resource_id);
    std::array<std::map<std::string, LocalResourceFile>, 2> records;
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        auto read = read_resource_page_records(keys[i].database.get(), page_ids[i]);
        if (!read) return std::unexpected(read.error());
        records[i] = std::move(*read);
        preview::record_preview_timing("local-resource-query", started[i], records[i].size(), keys[i].page.total);
    }

    LocalResourceQueryPage page = std::move(keys[0].page);
    const LocalResourceQueryPage& other = keys[1].page;
    page.total = saturating_sum(page.total, other.total);
    page.unfiltered_total = saturating_sum(page.unfiltered_total, other.unfiltered_total);
    merge_category_counts(page, other.category_counts, other.subcategory_counts);
    page.items.reserve(keep);
    for (auto row = first; row != first + static_cast<std::ptrdiff_t>(keep); ++row) {
        auto& from = records[row->library];
        if (auto found = from.find(*row->resource_id); found != from.end()) page.items.push_back(std::move(found->second));
    }
    return page;
}

}  // namespace

QueryRowOrder query_row_order(const LocalResourceQuery& request) {
    return row_order_of(platform::trim_unicode(request.sort), request.direction);
}

QueryRow make_query_row(const LocalResourceFile& record) { return QueryRow{&record, full_lowercase(record.title)}; }

std::strong_ordering compare_query_rows(const QueryRowOrder& order, const QueryRow& a, const QueryRow& b) {
    std::strong_ordering key = order.key == QueryRowOrder::Key::Name
                                   ? compare_bytes(a.lowered_title, b.lowered_title)
                                   : key_number(order.key, *a.record) <=> key_number(order.key, *b.record);
    if (key != 0) return order.ascending ? key : 0 <=> key;
    if (auto title = compare_bytes(a.lowered_title, b.lowered_title); title != 0) return title;
    return compare_bytes(a.record->resource_id, b.record->resource_id);
}

std::strong_ordering compare_query_rows(const LocalResourceQuery& request, const QueryRow& a, const QueryRow& b) {
    return compare_query_rows(query_row_order(request), a, b);
}

void sort_query_rows(const LocalResourceQuery& request, std::vector<LocalResourceFile>& records) {
    const QueryRowOrder order = query_row_order(request);
    std::vector<QueryRow> rows;
    rows.reserve(records.size());
    for (const auto& record : records) rows.push_back(make_query_row(record));
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const QueryRow& a, const QueryRow& b) { return compare_query_rows(order, a, b) < 0; });
    std::vector<LocalResourceFile> sorted;
    sorted.reserve(records.size());
    for (const auto& row : rows) sorted.push_back(std::move(*const_cast<LocalResourceFile*>(row.record)));
    records = std::move(sorted);
}

std::expected<LocalResourceQueryPage, std::string> run_local_resource_query(const LocalResourceQuery& raw) {
    const NormalizedResourceQuery request(raw);
    // One reading of the settings for both folders.
    const auto context = base::current_library_context();
    const auto& workspace = context.workspace_dir;
    const auto& shared = context.shared_dir;
    if (request.shared_category) return single_library_page(shared, workspace, request);
    if (!request.fields.category.empty()) return single_library_page(workspace, shared, request);

    return merged_page({workspace, shared}, request, resource_page_limit(request.fields.limit, largest_page));
}

std::expected<std::vector<std::string>, std::string> list_local_resource_ids(const LocalResourceQuery& raw) {
    const NormalizedResourceQuery request(raw);
    const auto context = base::current_library_context();
    const auto& workspace = context.workspace_dir;
    const auto& shared = context.shared_dir;
    if (request.shared_category) return query_resource_ids(shared, request);
    if (!request.fields.category.empty()) return query_resource_ids(workspace, request);
    auto ids = query_resource_ids(workspace, request);
    if (!ids) return std::unexpected(ids.error());
    auto other = query_resource_ids(shared, request);
    if (!other) return std::unexpected(other.error());
    const auto middle = static_cast<std::ptrdiff_t>(ids->size());
    ids->insert(ids->end(), std::make_move_iterator(other->begin()), std::make_move_iterator(other->end()));
    std::inplace_merge(ids->begin(), ids->begin() + middle, ids->end());  // both lists come in byte order
    ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
    return ids;
}

std::vector<LocalResourcePerformanceSample> read_recent_performance_samples() {
    auto samples = base::local_resource_performance_samples().lock();
    if (!samples) return {};
    return {(*samples)->begin(), (*samples)->end()};
}

}  // namespace vantorel::library
