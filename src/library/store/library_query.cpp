#include "library/store/library_query.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <limits>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <numeric>
#include <system_error>

#include "base/folder_layout.hpp"
#include "base/library_context.hpp"
#include "base/performance_samples.hpp"
#include "library/store/category_folders.hpp"
#include "library/store/resource_queries.hpp"
#include "library/store/resource_records.hpp"
#include "platform/unicode_text.hpp"
#include "preview/files/preview_timing.hpp"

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

// One row of the merged view: its key (0 for the name order, where the lower-cased title is the
// key), the library it came from and its place among that library's key rows (the workspace's
// rows first on full ties, as a stable sort of the workspace's rows followed by the shared ones
// keeps them). The title is lower-cased the first time titles decide between two rows and kept in
// the rows' shared text, with its first eight bytes as a big-endian number padded with zero
// bytes, which orders two titles as their bytes do wherever the numbers differ.
struct MergeRow {
    std::uint64_t key = 0;
    mutable std::uint64_t title_prefix = 0;
    mutable std::size_t lowered_at = 0;
    mutable std::uint32_t lowered_size = 0;
    std::uint32_t row = 0;
    std::uint8_t library = 0;
    mutable bool lowered = false;
};

// Rows of both libraries put in the merged order only as far as pages ask: the rows lie in
// segments, each holding exactly the rows of its positions in the merged order (so every row
// of a segment orders after those of the segments before it), sorted within or not yet.
// Ordering a page splits its segment around it by selection, in time linear in the segment, and
// sorts the page and the rows just after it, which the next pages of a scroll ask for. The ids and
// titles are those of the key rows given, which must outlive it.
class OrderedRows {
public:
    static constexpr std::size_t sorted_ahead = 1'000;

    OrderedRows(QueryRowOrder order, const std::array<ResourceKeyRows, 2>& keys) : order_(order), keys_(&keys) {
        rows_.reserve(keys[0].size() + keys[1].size());
        for (std::size_t library = 0; library < keys.size(); ++library)
            for (std::size_t at = 0; at < keys[library].size(); ++at) {
                MergeRow row;
                row.key = keys[library][at].key;
                row.row = static_cast<std::uint32_t>(at);
                row.library = static_cast<std::uint8_t>(library);
                rows_.push_back(row);
            }
        if (!rows_.empty()) segments_.emplace(0, Segment{rows_.size(), false});
    }

    std::size_t size() const { return rows_.size(); }
    std::size_t library(std::size_t at) const { return rows_[at].library; }
    std::string_view resource_id(std::size_t at) const { return resource_id(rows_[at]); }

    // Puts the rows at [from, to) in their merged order.
    void order_range(std::size_t from, std::size_t to) {
        if (from >= to) return;
        const std::size_t end = std::min(rows_.size(), std::max(to, from + sorted_ahead));
        for (auto segment = segment_of(from); segment != segments_.end() && segment->first < end;) {
            if (segment->second.sorted) {
                ++segment;
                continue;
            }
            const std::size_t start = segment->first;
            const std::size_t stop = segment->second.end;
            const std::size_t first = std::max(from, start);
            const std::size_t last = std::min(end, stop);
            if (first > start) select(start, first, stop);
            if (last < stop) select(first, last, stop);
            std::sort(at(first), at(last), less());
            segments_[first] = Segment{last, true};
            segment = segments_.find(last);
        }
    }

private:
    struct Segment {
        std::size_t end = 0;
        bool sorted = false;
    };

    struct Less {
        const OrderedRows* rows;
        bool operator()(const MergeRow& a, const MergeRow& b) const { return rows->compare(a, b) < 0; }
    };
    Less less() const { return Less{this}; }

    std::string_view resource_id(const MergeRow& row) const {
        const ResourceKeyRows& keys = (*keys_)[row.library];
        return keys.resource_id(keys[row.row]);
    }

    void lower(const MergeRow& row) const {
        if (row.lowered) return;
        const ResourceKeyRows& keys = (*keys_)[row.library];
        row.lowered_at = lowered_text_.size();
        base::append_full_lowercase(keys.title(keys[row.row]), lowered_text_);
        row.lowered_size = static_cast<std::uint32_t>(lowered_text_.size() - row.lowered_at);
        row.title_prefix = 0;
        for (std::size_t i = 0; i < 8; ++i)
            row.title_prefix = (row.title_prefix << 8) |
                               (i < row.lowered_size ? static_cast<unsigned char>(lowered_text_[row.lowered_at + i]) : 0u);
        row.lowered = true;
    }

    std::strong_ordering compare_lowered_titles(const MergeRow& a, const MergeRow& b) const {
        lower(a);
        lower(b);
        if (a.title_prefix != b.title_prefix) return a.title_prefix <=> b.title_prefix;
        const std::string_view text(lowered_text_);
        return compare_bytes(text.substr(a.lowered_at, a.lowered_size), text.substr(b.lowered_at, b.lowered_size));
    }

    std::strong_ordering compare(const MergeRow& a, const MergeRow& b) const {
        std::strong_ordering key =
            order_.key == QueryRowOrder::Key::Name ? compare_lowered_titles(a, b) : a.key <=> b.key;
        if (key != 0) return order_.ascending ? key : 0 <=> key;
        if (auto title = compare_lowered_titles(a, b); title != 0) return title;
        if (auto id = compare_bytes(resource_id(a), resource_id(b)); id != 0) return id;
        return a.library <=> b.library;
    }

    std::vector<MergeRow>::iterator at(std::size_t position) {
        return rows_.begin() + static_cast<std::ptrdiff_t>(position);
    }
    std::map<std::size_t, Segment>::iterator segment_of(std::size_t position) {
        auto found = segments_.upper_bound(position);
        return found == segments_.begin() ? segments_.end() : std::prev(found);
    }
    // Splits the unsorted segment [start, stop) at `middle`.
    void select(std::size_t start, std::size_t middle, std::size_t stop) {
        std::nth_element(at(start), at(middle), at(stop), less());
        segments_[start] = Segment{middle, false};
        segments_[middle] = Segment{stop, false};
    }

    QueryRowOrder order_;
    const std::array<ResourceKeyRows, 2>* keys_;
    std::vector<MergeRow> rows_;
    std::map<std::size_t, Segment> segments_;  // by first position
    mutable std::string lowered_text_;  // the lower-cased titles of the rows lowered so far
};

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
// goes when the next list of the same databases is stored. A kept merged view of 100,000 rows
// holds each row's id, title and lower-cased title (some tens of megabytes at most in all).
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
        // The same view, and views of the same databases at older generations, give way.
        std::erase_if(entries_, [&](const auto& entry) {
            return entry.first == key ||
                   (entry.first.databases == key.databases && entry.first.generations != key.generations);
        });
        entries_.emplace_front(key, std::move(value));
        if (entries_.size() > capacity) entries_.pop_back();
    }

private:
    std::mutex mutex_;
    std::list<std::pair<ViewKey, std::shared_ptr<const Value>>> entries_;
};

// The matching rows of both libraries that the key reads gave (every matching row when the list
// is kept), ordered as far as pages asked, with the totals and counts of each library. Pages
// order it under its lock.
struct MergedView {
    std::array<LocalResourceQueryPage, 2> pages;  // totals and counts, no items
    std::array<ResourceKeyRows, 2> keys;
    // The merged rows at positions below it are exact (every matching row when it is the largest
    // number): each library gave at least that many of its first rows.
    std::uint64_t covered = 0;
    mutable std::mutex mutex;
    mutable std::optional<OrderedRows> rows;
};

ViewCache<MergedView>& merged_views() {
    static ViewCache<MergedView> cache;
    return cache;
}

ViewCache<std::vector<std::string>>& id_lists() {
    static ViewCache<std::vector<std::string>> cache;
    return cache;
}

// Runs `read(i)` for both libraries, the workspace's (0) and the shared library's (1), and answers
// both results. The shared library's read runs on a thread of its own beside the workspace's when
// its database is ready (see `resource_database_ready`), so that asking it changes nothing even
// when the workspace's read fails; otherwise it runs after the workspace's and only when that one
// succeeded. Either way the caller answers the workspace's failure first.
template <class Read>
auto read_both_libraries(const std::array<std::filesystem::path, 2>& libraries, const Read& read) {
    using Result = decltype(read(std::size_t{0}));
    std::array<Result, 2> results;
    std::future<Result> beside;
    if (resource_database_ready(libraries[1])) {
        try {
            beside = std::async(std::launch::async, [&read] { return read(std::size_t{1}); });
        } catch (const std::system_error&) {
            // No thread to be had: one after the other.
        }
    }
    results[0] = read(std::size_t{0});
    if (beside.valid())
        results[1] = beside.get();
    else if (results[0])
        results[1] = read(std::size_t{1});
    return results;
}

// The timing samples of a merged page: one "local-resource-query" sample per database page that
// answering it asks for, whichever way the rows were read. Within the merged window each library
// gives one page, its first `end` rows; beyond it every matching row, in pages of 200 (the first
// always asked for, even when empty). Each sample counts that page's rows and that library's total.
void record_merged_page_samples(const MergedView& view, std::uint64_t end,
                                const std::array<std::chrono::steady_clock::time_point, 2>& started) {
    constexpr std::uint64_t fallback_page = 200;
    for (std::size_t i = 0; i < view.pages.size(); ++i) {
        const std::uint64_t total = view.pages[i].total;
        if (end <= merged_query_window) {
            preview::record_preview_timing("local-resource-query", started[i], std::min(end, total), total);
            continue;
        }
        auto page_started = started[i];
        std::uint64_t collected = 0;
        do {
            const std::uint64_t rows = std::min(fallback_page, total - collected);
            preview::record_preview_timing("local-resource-query", page_started, rows, total);
            page_started = std::chrono::steady_clock::now();
            collected += rows;
        } while (collected < total);
    }
}

// The page [offset, offset + limit) of a merged view: only its records are read, each library's
// on its own connection (none when the page holds no row of it). A row whose record no longer
// reads is left out.
std::expected<LocalResourceQueryPage, std::string> page_of_view(const std::array<std::filesystem::path, 2>& libraries,
                                                                const MergedView& view, std::uint64_t offset,
                                                                std::uint64_t limit,
                                                                const std::array<std::chrono::steady_clock::time_point, 2>& started,
                                                                std::array<ResourceDatabase*, 2> open) {
    std::vector<std::pair<std::size_t, std::string>> page_rows;  // library, id
    {
        std::lock_guard lock(view.mutex);
        OrderedRows& rows = *view.rows;
        const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(offset, rows.size()));
        const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(limit, rows.size() - skip));
        rows.order_range(skip, skip + keep);
        page_rows.reserve(keep);
        for (std::size_t i = skip; i < skip + keep; ++i) page_rows.emplace_back(rows.library(i), rows.resource_id(i));
    }
    std::array<std::vector<std::string>, 2> page_ids;
    for (const auto& [library, id] : page_rows) page_ids[library].push_back(id);
    // A few records each: one library after the other costs less than a thread.
    std::array<std::map<std::string, LocalResourceFile>, 2> records;
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        auto read = open[i] ? read_resource_page_records(open[i]->get(), page_ids[i])
                            : read_resource_page_records(libraries[i], page_ids[i]);
        if (!read) return std::unexpected(read.error());
        records[i] = std::move(*read);
    }
    record_merged_page_samples(view, saturating_sum(offset, limit), started);

    LocalResourceQueryPage page = view.pages[0];
    const LocalResourceQueryPage& other = view.pages[1];
    page.total = saturating_sum(page.total, other.total);
    page.unfiltered_total = saturating_sum(page.unfiltered_total, other.unfiltered_total);
    merge_category_counts(page, other.category_counts, other.subcategory_counts);
    page.items.reserve(page_rows.size());
    for (const auto& [library, id] : page_rows) {
        auto& from = records[library];
        if (auto found = from.find(id); found != from.end()) page.items.push_back(std::move(found->second));
    }
    return page;
}

// The merged page of both libraries: the keys of each library's rows that can reach the page
// (see `query_resource_keys`) are ordered together as far as the page needs, and only the page's
// records are read. The answer is that of ordering every matching row of both libraries,
// whichever way the keys were read. A row whose record no longer reads keeps its place in the
// order and is left out of `items`. A view read whole, or a page beyond the merged window (whose
// keys are then read some rows further than it needs), is kept (see ViewCache), and the
// following pages that it covers read only their records.
constexpr std::uint64_t keys_read_ahead = merged_query_window / 4;

std::expected<LocalResourceQueryPage, std::string> merged_page(const std::array<std::filesystem::path, 2>& libraries,
                                                               const NormalizedResourceQuery& request,
                                                               std::uint64_t limit) {
    const std::uint64_t end = saturating_sum(request.fields.offset, limit);
    std::array<std::chrono::steady_clock::time_point, 2> started;
    started.fill(std::chrono::steady_clock::now());
    const ViewKey cache_key = view_key(libraries, request);
    if (auto view = merged_views().find(cache_key); view && view->covered >= end)
        return page_of_view(libraries, *view, request.fields.offset, limit, started, {nullptr, nullptr});

    const std::uint64_t read_to = end <= merged_query_window ? end : saturating_sum(end, keys_read_ahead);
    auto view = std::make_shared<MergedView>();
    std::array<ResourceDatabase, 2> databases;
    bool complete = true;
    auto reads = read_both_libraries(libraries, [&](std::size_t i) {
        started[i] = std::chrono::steady_clock::now();
        return query_resource_keys(libraries[i], request, read_to);
    });
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        auto& read = reads[i];
        if (!read) return std::unexpected(read.error());
        view->pages[i] = std::move(read->page);
        view->keys[i] = std::move(read->rows);
        databases[i] = std::move(read->database);
        complete = complete && read->complete;
    }

    view->rows.emplace(row_order_of(request.fields.sort, request.fields.direction), view->keys);
    auto page = page_of_view(libraries, *view, request.fields.offset, limit, started, {&databases[0], &databases[1]});
    view->covered = complete ? std::numeric_limits<std::uint64_t>::max() : read_to;
    if (page && view->covered > end) merged_views().store(libraries, cache_key, std::move(view));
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
    auto reads = read_both_libraries(libraries, [&](std::size_t i) { return query_resource_ids(libraries[i], request); });
    auto& ids = reads[0];
    if (!ids) return std::unexpected(ids.error());
    auto& other = reads[1];
    if (!other) return std::unexpected(other.error());
    // Both lists come in byte order, each id once: an id both libraries hold is taken once.
    std::vector<std::string> joined;
    joined.reserve(ids->size() + other->size());
    std::set_union(std::make_move_iterator(ids->begin()), std::make_move_iterator(ids->end()),
                   std::make_move_iterator(other->begin()), std::make_move_iterator(other->end()),
                   std::back_inserter(joined));
    if (keep) id_lists().store(libraries, cache_key, std::make_shared<const std::vector<std::string>>(joined));
    return joined;
}

std::vector<LocalResourcePerformanceSample> read_recent_performance_samples() {
    auto samples = base::local_resource_performance_samples().lock();
    if (!samples) return {};
    return {(*samples)->begin(), (*samples)->end()};
}

}  // namespace vantorel::library
