#include "library/library_query.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

#include "base/folder_layout.hpp"
#include "base/performance_samples.hpp"
#include "library/category_folders.hpp"
#include "library/resource_queries.hpp"
#include "platform/unicode_text.hpp"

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

// One database page of a single-library view, with the other library's counts added.
std::expected<LocalResourceQueryPage, std::string> single_library_page(const std::filesystem::path& home,
                                                                       const std::filesystem::path& other,
                                                                       const LocalResourceQuery& request) {
    auto page = query_resource_page(home, request, largest_page);
    if (!page) return std::unexpected(page.error());
    if (auto added = add_library_category_counts(page->page, other, request.files_only); !added)
        return std::unexpected(added.error());
    return std::move(page->page);
}

std::expected<LocalResourceQueryPage, std::string> merged_library_rows(const std::filesystem::path& library,
                                                                       const LocalResourceQuery& request,
                                                                       std::uint64_t end) {
    if (end <= merged_query_window) {
        LocalResourceQuery window = request;
        window.offset = 0;
        window.limit = end;
        auto page = query_resource_page(library, window, merged_query_window);
        if (!page) return std::unexpected(page.error());
        return std::move(page->page);
    }
    return query_all_resource_pages(library, request);
}

}  // namespace

QueryRowOrder query_row_order(const LocalResourceQuery& request) {
    QueryRowOrder order;
    const std::string_view sort = platform::trim_unicode(request.sort);
    if (sort == "created") order.key = QueryRowOrder::Key::Created;
    else if (sort == "name") order.key = QueryRowOrder::Key::Name;
    else if (sort == "size") order.key = QueryRowOrder::Key::Size;
    const std::string& direction = request.direction;
    order.ascending = direction.size() == 3 && (direction[0] | 0x20) == 'a' && (direction[1] | 0x20) == 's' &&
                      (direction[2] | 0x20) == 'c';
    return order;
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

std::expected<LocalResourceQueryPage, std::string> run_local_resource_query(const LocalResourceQuery& request) {
    const auto workspace = base::active_workspace_dir();
    const auto shared = base::shared_library_dir();
    if (is_shared_category(request.category)) return single_library_page(shared, workspace, request);
    if (!platform::trim_unicode(request.category).empty()) return single_library_page(workspace, shared, request);

    const std::uint64_t limit = resource_page_limit(request.limit, largest_page);
    const std::uint64_t end = saturating_sum(request.offset, limit);
    auto page = merged_library_rows(workspace, request, end);
    if (!page) return std::unexpected(page.error());
    auto other = merged_library_rows(shared, request, end);
    if (!other) return std::unexpected(other.error());

    page->total = saturating_sum(page->total, other->total);
    page->unfiltered_total = saturating_sum(page->unfiltered_total, other->unfiltered_total);
    merge_category_counts(*page, other->category_counts, other->subcategory_counts);
    auto& items = page->items;
    items.reserve(items.size() + other->items.size());
    std::move(other->items.begin(), other->items.end(), std::back_inserter(items));

    // Order positions rather than records: only the kept rows are moved.
    const QueryRowOrder order = query_row_order(request);
    std::vector<QueryRow> rows;
    rows.reserve(items.size());
    for (const auto& record : items) rows.push_back(make_query_row(record));
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const QueryRow& a, const QueryRow& b) { return compare_query_rows(order, a, b) < 0; });
    const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(request.offset, rows.size()));
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(limit, rows.size() - skip));
    std::vector<LocalResourceFile> kept;
    kept.reserve(keep);
    for (std::size_t i = skip; i < skip + keep; ++i)
        kept.push_back(std::move(*const_cast<LocalResourceFile*>(rows[i].record)));
    items = std::move(kept);
    return std::move(*page);
}

std::expected<std::vector<std::string>, std::string> list_local_resource_ids(const LocalResourceQuery& request) {
    const auto workspace = base::active_workspace_dir();
    const auto shared = base::shared_library_dir();
    if (is_shared_category(request.category)) return query_resource_ids(shared, request);
    if (!platform::trim_unicode(request.category).empty()) return query_resource_ids(workspace, request);
    auto ids = query_resource_ids(workspace, request);
    if (!ids) return std::unexpected(ids.error());
    auto other = query_resource_ids(shared, request);
    if (!other) return std::unexpected(other.error());
    ids->insert(ids->end(), std::make_move_iterator(other->begin()), std::make_move_iterator(other->end()));
    std::sort(ids->begin(), ids->end());
    ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
    return ids;
}

std::vector<LocalResourcePerformanceSample> read_recent_performance_samples() {
    auto samples = base::local_resource_performance_samples().lock();
    if (!samples) return {};
    return {(*samples)->begin(), (*samples)->end()};
}

}  // namespace vantorel::library
