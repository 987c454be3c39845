#include "library/library_query.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <numeric>

#include "base/folder_layout.hpp"
#include "base/library_context.hpp"
#include "base/performance_samples.hpp"
#include "library/category_folders.hpp"
#include "library/resource_queries.hpp"
#include "library/resource_records.hpp"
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
    // Filled only where titles decide the order: the lower-cased title and its first eight bytes
    // as a big-endian number padded with zero bytes, which orders two titles as their bytes do
    // wherever the numbers differ.
    std::string lowered_title;
    std::uint64_t title_prefix = 0;
};

std::strong_ordering compare_lowered_titles(const MergeRow& a, const MergeRow& b) {
    if (a.title_prefix != b.title_prefix) return a.title_prefix <=> b.title_prefix;
    return compare_bytes(a.lowered_title, b.lowered_title);
}

std::strong_ordering compare_merge_rows(const QueryRowOrder& order, const MergeRow& a, const MergeRow& b) {
    std::strong_ordering key = order.key == QueryRowOrder::Key::Name ? compare_lowered_titles(a, b) : a.key <=> b.key;
    if (key != 0) return order.ascending ? key : 0 <=> key;
    if (auto title = compare_lowered_titles(a, b); title != 0) return title;
    if (auto id = compare_bytes(*a.resource_id, *b.resource_id); id != 0) return id;
    return a.library <=> b.library;
}

void lower_titles(std::vector<MergeRow>::iterator from, std::vector<MergeRow>::iterator to) {
    for (auto row = from; row != to; ++row) {
        row->lowered_title = full_lowercase(*row->title);
        std::uint64_t prefix = 0;
        for (std::size_t i = 0; i < 8; ++i)
            prefix = (prefix << 8) |
                     (i < row->lowered_title.size() ? static_cast<unsigned char>(row->lowered_title[i]) : 0u);
        row->title_prefix = prefix;
    }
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

// What a list derived from both libraries depends on: the two databases, their listing
// generations when the list was begun, and the normalised request without its page.
struct ViewKey {
    std::array<std::string, 2> databases;
    std::array<std::uint64_t, 2> generations{};
    std::string section, category, subcategory, query, renderer;
    bool files_only = false, queueable_only = false, untagged_only = false, favorite_only = false;
    QueryRowOrder::Key sort = QueryRowOrder::Key::Downloaded;
    bool ascending = false;
    bool operator==(const ViewKey&) const = default;
};

ViewKey view_key(const std::array<std::filesystem::path, 2>& libraries, const NormalizedResourceQuery& request) {
    const LocalResourceQuery& q = request.fields;
    const QueryRowOrder order = row_order_of(q.sort, q.direction);
    ViewKey key;
    key.section = q.section;
    key.category = q.category;
    key.subcategory = q.subcategory;
    key.query = q.query;
    key.renderer = q.renderer;
    key.files_only = q.files_only;
    key.queueable_only = q.queueable_only;
    key.untagged_only = q.untagged_only;
    key.favorite_only = q.favorite_only;
    key.sort = order.key;
    key.ascending = order.ascending;
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        key.databases[i] = resource_database_path(libraries[i]).string();
        key.generations[i] = library_listing_generation(libraries[i]);
    }
    return key;
}

// A few lists derived from both libraries, the most recently used first. A list is stored only
// when neither library's generation moved while it was read, so a list read while an
// invalidation ran is never kept; an entry of an older generation is never found again and
// soon gives way to newer ones.
template <class Value>
class ViewCache {
public:
    static constexpr std::size_t capacity = 4;

    std::shared_ptr<const Value> find(const ViewKey& key) {
        std::lock_guard lock(mutex_);
        for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
            if (entry->first != key) continue;
            entries_.splice(entries_.begin(), entries_, entry);
            return entries_.front().second;
        }
        return nullptr;
    }

    void store(const std::array<std::filesystem::path, 2>& libraries, const ViewKey& key,
               std::shared_ptr<const Value> value) {
        for (std::size_t i = 0; i < libraries.size(); ++i)
            if (library_listing_generation(libraries[i]) != key.generations[i]) return;
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [&](const auto& entry) { return entry.first == key; });
        entries_.emplace_front(key, std::move(value));
        if (entries_.size() > capacity) entries_.pop_back();
    }

private:
    std::mutex mutex_;
    std::list<std::pair<ViewKey, std::shared_ptr<const Value>>> entries_;
};

// Every matching row of both libraries in the merged order (ids packed in one text), with the
// totals and counts of each library.
struct MergedView {
    struct Row {
        std::size_t at = 0;
        std::uint32_t size = 0;
        std::uint8_t library = 0;
    };
    std::array<LocalResourceQueryPage, 2> pages;  // totals and counts, no items
    std::string ids;
    std::vector<Row> rows;

    std::string_view id(const Row& row) const { return std::string_view(ids).substr(row.at, row.size); }
};

ViewCache<MergedView>& merged_views() {
    static ViewCache<MergedView> cache;
    return cache;
}

ViewCache<std::vector<std::string>>& id_lists() {
    static ViewCache<std::vector<std::string>> cache;
    return cache;
}

// Sorts every row in the merged order. A numeric key orders by key alone first; only rows that
// tie on it need their titles lower-cased and compared.
void sort_all(const QueryRowOrder& order, std::vector<MergeRow>& rows) {
    const auto less = [&](const MergeRow& a, const MergeRow& b) { return compare_merge_rows(order, a, b) < 0; };
    if (order.key == QueryRowOrder::Key::Name) {
        lower_titles(rows.begin(), rows.end());
        std::sort(rows.begin(), rows.end(), less);
        return;
    }
    const auto by_key = [&](const MergeRow& a, const MergeRow& b) { return order.ascending ? a.key < b.key : a.key > b.key; };
    std::sort(rows.begin(), rows.end(), by_key);
    for (auto from = rows.begin(); from != rows.end();) {
        auto to = from + 1;
        while (to != rows.end() && to->key == from->key) ++to;
        if (to - from > 1) {
            lower_titles(from, to);
            std::sort(from, to, less);
        }
        from = to;
    }
}

// The page [offset, offset + limit) of a merged view: only its records are read, each library's
// on its own connection (none when the page holds no row of it), with one timing sample per
// library as the first reading of the view gives. A row whose record no longer reads is left out.
std::expected<LocalResourceQueryPage, std::string> page_of_view(const std::array<std::filesystem::path, 2>& libraries,
                                                                const MergedView& view, std::uint64_t offset,
                                                                std::uint64_t limit,
                                                                std::array<std::chrono::steady_clock::time_point, 2> started,
                                                                std::array<ResourceDatabase*, 2> open) {
    const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(offset, view.rows.size()));
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(limit, view.rows.size() - skip));
    const auto first = view.rows.begin() + static_cast<std::ptrdiff_t>(skip);
    const auto last = first + static_cast<std::ptrdiff_t>(keep);
    std::array<std::vector<std::string>, 2> page_ids;
    for (auto row = first; row != last; ++row) page_ids[row->library].emplace_back(view.id(*row));
    std::array<std::map<std::string, LocalResourceFile>, 2> records;
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        auto read = open[i] ? read_resource_page_records(open[i]->get(), page_ids[i])
                            : read_resource_page_records(libraries[i], page_ids[i]);
        if (!read) return std::unexpected(read.error());
        records[i] = std::move(*read);
        preview::record_preview_timing("local-resource-query", started[i], records[i].size(), view.pages[i].total);
    }

    LocalResourceQueryPage page = view.pages[0];
    const LocalResourceQueryPage& other = view.pages[1];
    page.total = saturating_sum(page.total, other.total);
    page.unfiltered_total = saturating_sum(page.unfiltered_total, other.unfiltered_total);
    merge_category_counts(page, other.category_counts, other.subcategory_counts);
    page.items.reserve(keep);
    for (auto row = first; row != last; ++row) {
        auto& from = records[row->library];
        if (auto found = from.find(std::string(view.id(*row))); found != from.end())
            page.items.push_back(std::move(found->second));
    }
    return page;
}

// The merged page of both libraries: the keys of each library's rows that can reach the page
// (see `query_resource_keys`) are ordered together, the page is cut, and only the page's records
// are read. The answer is that of ordering every matching row of both libraries, whichever way
// the keys were read. A row whose record no longer reads keeps its place in the order and is left
// out of `items`. When every matching row's keys were read, the ordered list is kept (see
// ViewCache), and the following pages of the same view read only their records.
std::expected<LocalResourceQueryPage, std::string> merged_page(const std::array<std::filesystem::path, 2>& libraries,
                                                               const NormalizedResourceQuery& request,
                                                               std::uint64_t limit) {
    const std::uint64_t end = saturating_sum(request.fields.offset, limit);
    std::array<std::chrono::steady_clock::time_point, 2> started;
    started.fill(std::chrono::steady_clock::now());
    const ViewKey cache_key = view_key(libraries, request);
    if (auto view = merged_views().find(cache_key))
        return page_of_view(libraries, *view, request.fields.offset, limit, started, {nullptr, nullptr});

    std::array<ResourceKeyPage, 2> keys;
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
        for (const auto& key : keys[i].rows) rows.push_back(MergeRow{key.key, &key.title, &key.resource_id, i, {}, 0});

    const bool complete = keys[0].complete && keys[1].complete;
    std::size_t skip = 0;
    std::size_t keep = rows.size();
    if (complete) {
        sort_all(order, rows);
    } else {
        skip = static_cast<std::size_t>(std::min<std::uint64_t>(request.fields.offset, rows.size()));
        keep = static_cast<std::size_t>(std::min<std::uint64_t>(limit, rows.size() - skip));
        place_page(order, rows, skip, keep);
    }
    // A complete list becomes the view; otherwise only the page's rows do.
    auto view = std::make_shared<MergedView>();
    const auto first = rows.begin() + static_cast<std::ptrdiff_t>(skip);
    const auto last = first + static_cast<std::ptrdiff_t>(keep);
    std::size_t id_bytes = 0;
    for (auto row = first; row != last; ++row) id_bytes += row->resource_id->size();
    view->ids.reserve(id_bytes);
    view->rows.reserve(keep);
    for (auto row = first; row != last; ++row) {
        view->rows.push_back(MergedView::Row{view->ids.size(),
                                             static_cast<std::uint32_t>(row->resource_id->size()),
                                             static_cast<std::uint8_t>(row->library)});
        view->ids += *row->resource_id;
    }
    for (std::size_t i = 0; i < keys.size(); ++i) view->pages[i] = std::move(keys[i].page);
    auto page = page_of_view(libraries, *view, complete ? request.fields.offset : 0, limit, started,
                             {&keys[0].database, &keys[1].database});
    if (page && complete) merged_views().store(libraries, cache_key, std::move(view));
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
    // The order plays no part in an id list.
    NormalizedResourceQuery unordered = request;
    unordered.fields.sort.clear();
    unordered.fields.direction.clear();
    const std::array<std::filesystem::path, 2> libraries{workspace, shared};
    // With `missingPreviewOnly` the list rests on each record's preview paths as cleaned against
    // the files named, which no database generation follows: that list is never kept.
    const bool keep = !request.fields.missing_preview_only;
    const ViewKey cache_key = view_key(libraries, unordered);
    if (keep)
        if (auto cached = id_lists().find(cache_key)) return *cached;
    auto ids = query_resource_ids(workspace, request);
    if (!ids) return std::unexpected(ids.error());
    auto other = query_resource_ids(shared, request);
    if (!other) return std::unexpected(other.error());
    const auto middle = static_cast<std::ptrdiff_t>(ids->size());
    ids->insert(ids->end(), std::make_move_iterator(other->begin()), std::make_move_iterator(other->end()));
    std::inplace_merge(ids->begin(), ids->begin() + middle, ids->end());  // both lists come in byte order
    ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
    if (keep) id_lists().store(libraries, cache_key, std::make_shared<const std::vector<std::string>>(*ids));
    return ids;
}

std::vector<LocalResourcePerformanceSample> read_recent_performance_samples() {
    auto samples = base::local_resource_performance_samples().lock();
    if (!samples) return {};
    return {(*samples)->begin(), (*samples)->end()};
}

}  // namespace vantorel::library
