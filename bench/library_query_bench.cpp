// The library query of the front end on generated libraries of 1,000, 10,000 and 100,000 rows
// (three in five in the workspace, the others shared; "rows:N" in each name): pages of the
// all-categories view near the window edge (offset + limit 10,000 and just beyond) and deep, by
// name and with a search, pages of one category (deep, by each order, with a search), the id-only
// query and the snapshot.
// "rows_per_db" is the number of rows each library's database holds for the request on the
// straightforward reading. Each page case runs twice: "new" is the command's body, "decode" the
// straightforward reading beside it (each library's window of offset + limit rows, or every
// matching row beyond it, decoded, sorted and cut), so that both are measured in the same run on
// the same load. The command keeps the ordered list of a view whose keys it read whole or beyond
// the merged window, so "new" repeats a page of a view already listed (warm: the cost of any
// following page of it; download-time pages within the window keep nothing, so warm is cold
// there); "cold" empties the libraries' caches before each run and fills the category counts
// again outside the timing, so it measures a view's first page as a fresh request sees it: every
// request opens new database connections, and the files stay in the system's page cache. Each
// cold run also times the plain SQLite reading of the same page (plain_sqlite_peer.hpp) after
// ours in every iteration, and reports both medians ("ours_ms", "plain_ms"), their ratio and the
// load average, and beside them the plain reading that also counts each library's matching rows
// for the total ("plain_counting_ms", "ratio_counting").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <expected>
#include <iterator>
#include <string>

#include "library/store/category_folders.hpp"
#include "library/store/library_query.hpp"
#include "library/store/library_snapshot.hpp"
#include "library/store/resource_queries.hpp"
#include "library/store/resource_records.hpp"
#include "library_fixture.hpp"
#include "plain_sqlite_peer.hpp"

namespace {

using namespace vantorel;
using vantorel::bench::GeneratedLibrary;
using vantorel::bench::run_beside_plain;

// Rows matching the request in one library (a one-row page gives the total).
std::uint64_t matching_rows(const std::filesystem::path& library, LocalResourceQuery request) {
    request.offset = 0;
    request.limit = 1;
    auto page = library::query_resource_page(library, request, 1);
    return page ? page->page.total : 0;
}

// The merged reading that decodes every row it orders: each library's first offset + limit rows
// (or all its matching rows beyond the window), sorted together and cut.
std::expected<LocalResourceQueryPage, std::string> decoding_query(const GeneratedLibrary& generated,
                                                                  const LocalResourceQuery& request) {
    if (!request.category.empty()) {
        LocalResourceQuery all = request;
        auto page = library::query_all_resource_pages(
            library::is_shared_category(request.category) ? generated.shared_dir() : generated.workspace_dir(), all);
        if (!page) return std::unexpected(page.error());
        const auto skip = std::min<std::uint64_t>(request.offset, page->items.size());
        const auto keep = std::min<std::uint64_t>(library::resource_page_limit(request.limit, 200), page->items.size() - skip);
        page->items = {page->items.begin() + static_cast<std::ptrdiff_t>(skip),
                       page->items.begin() + static_cast<std::ptrdiff_t>(skip + keep)};
        return page;
    }
    const std::uint64_t limit = library::resource_page_limit(request.limit, 200);
    const std::uint64_t end = request.offset + limit;
    LocalResourceQueryPage merged;
    for (const auto& dir : {generated.workspace_dir(), generated.shared_dir()}) {
        LocalResourceQuery window = request;
        window.offset = 0;
        window.limit = end;
        std::expected<LocalResourceQueryPage, std::string> page;
        if (end <= library::merged_query_window) {
            auto window_page = library::query_resource_page(dir, window, library::merged_query_window);
            if (!window_page) return std::unexpected(window_page.error());
            page = std::move(window_page->page);
        } else {
            page = library::query_all_resource_pages(dir, request);
        }
        if (!page) return std::unexpected(page.error());
        merged.total += page->total;
        std::move(page->items.begin(), page->items.end(), std::back_inserter(merged.items));
    }
    library::sort_query_rows(request, merged.items);
    const auto skip = std::min<std::uint64_t>(request.offset, merged.items.size());
    const auto keep = std::min<std::uint64_t>(limit, merged.items.size() - skip);
    merged.items = {merged.items.begin() + static_cast<std::ptrdiff_t>(skip),
                    merged.items.begin() + static_cast<std::ptrdiff_t>(skip + keep)};
    return merged;
}

// Drops every list kept from both libraries, then reads the category counts again (they are kept
// on the straightforward reading too).
void forget_kept_lists(const GeneratedLibrary& generated, bool files_only) {
    for (const auto& dir : {generated.workspace_dir(), generated.shared_dir()}) {
        library::invalidate_library_caches(dir);
        LocalResourceQueryPage ignored;
        (void)library::add_library_category_counts(ignored, dir, files_only);
    }
}

enum class Road { Warm, Cold, Decoding };

// The libraries the request reads: both for the view of all categories, else the category's.
std::vector<std::filesystem::path> asked_libraries(const GeneratedLibrary& generated, const LocalResourceQuery& request) {
    if (request.category.empty()) return {generated.workspace_dir(), generated.shared_dir()};
    return {library::is_shared_category(request.category) ? generated.shared_dir() : generated.workspace_dir()};
}

void run_query(benchmark::State& state, std::size_t size, const LocalResourceQuery& request, Road road) {
    const auto& generated = GeneratedLibrary::instance(size);
    const bool decoding = road == Road::Decoding;
    if (road == Road::Cold) {
        const auto libraries = asked_libraries(generated, request);
        run_beside_plain(
            state,
            [&]() -> std::expected<void, std::string> {
                auto page = library::run_local_resource_query(request);
                if (!page) return std::unexpected(page.error());
                benchmark::DoNotOptimize(page->items.data());
                return {};
            },
            [&]() -> std::expected<void, std::string> {
                auto page = vantorel::bench::plain_sqlite_page(libraries, request);
                if (!page) return std::unexpected(page.error());
                benchmark::DoNotOptimize(page->data());
                return {};
            },
            [&] { forget_kept_lists(generated, request.files_only); },
            [&]() -> std::expected<void, std::string> {
                auto page = vantorel::bench::plain_sqlite_page(libraries, request, true);
                if (!page) return std::unexpected(page.error());
                benchmark::DoNotOptimize(page->data());
                return {};
            });
        if (state.error_occurred()) return;
    } else {
        for (auto _ : state) {
            auto page = decoding ? decoding_query(generated, request) : library::run_local_resource_query(request);
            if (!page) {
                state.SkipWithError(page.error().c_str());
                return;
            }
            benchmark::DoNotOptimize(page->items.data());
        }
    }
    const std::uint64_t limit = library::resource_page_limit(request.limit, 200);
    const std::uint64_t end = request.offset + limit;
    const bool window = request.category.empty() && end <= library::merged_query_window;
    const std::uint64_t workspace_rows = matching_rows(generated.workspace_dir(), request);
    const std::uint64_t shared_rows = matching_rows(generated.shared_dir(), request);
    state.counters["rows_per_db"] =
        request.category.empty()
            ? static_cast<double>(window ? std::min(end, workspace_rows) + std::min(end, shared_rows)
                                         : workspace_rows + shared_rows) / 2.0
            : static_cast<double>(std::min(limit, workspace_rows - std::min(request.offset, workspace_rows)));
    state.SetLabel(std::string(decoding ? "decode " : road == Road::Cold ? "cold " : "warm ") +
                   (request.category.empty() ? (window ? "window" : "fallback") : "one category"));
}

// Every matching id of both libraries (the selection of the library page).
void ids_query(benchmark::State& state, std::size_t size, const LocalResourceQuery& request, Road road) {
    const auto& generated = GeneratedLibrary::instance(size);
    for (auto _ : state) {
        if (road == Road::Cold) {
            state.PauseTiming();
            forget_kept_lists(generated, request.files_only);
            state.ResumeTiming();
        }
        auto ids = library::list_local_resource_ids(request);
        if (!ids) {
            state.SkipWithError(ids.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(ids->data());
    }
}

// The frame of the library page: every active record of both libraries.
void snapshot(benchmark::State& state, std::size_t size) {
    GeneratedLibrary::instance(size);
    for (auto _ : state) {
        auto frame = library::get_local_resource_snapshot();
        if (!frame) {
            state.SkipWithError(frame.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(&*frame);
    }
}

LocalResourceQuery page(std::uint64_t offset, std::uint64_t limit, const char* category = "", const char* sort = "",
                        const char* text = "") {
    LocalResourceQuery request;
    request.offset = offset;
    request.limit = limit;
    request.category = category;
    request.sort = sort;
    request.query = text;
    return request;
}

struct Case {
    const char* name;
    LocalResourceQuery request;
};

const bool registered = [] {
    const std::vector<Case> pages = {
        {"all_0_36", page(0, 36)},
        {"all_9990_10", page(9'990, 10)},
        {"all_9991_10", page(9'991, 10)},
        {"all_50000_36", page(50'000, 36)},
        {"material_15000_36", page(15'000, 36, "材质")},
        {"all_9990_10_by_name", page(9'990, 10, "", "name")},
        {"all_9990_10_search", page(9'990, 10, "", "", "oak")},
        {"material_0_36_search", page(0, 36, "材质", "", "oak")},
        {"material_0_36_by_name", page(0, 36, "材质", "name")},
        {"material_0_36_by_size", page(0, 36, "材质", "size")},
        {"material_0_36_by_created", page(0, 36, "材质", "created")},
        {"texture_5000_36_by_size", page(5'000, 36, "贴图", "size")},
    };
    const std::vector<Case> ids = {{"all_ids", LocalResourceQuery{}}, {"all_ids_search", page(0, 36, "", "", "oak")}};
    for (std::size_t size : {std::size_t{1'000}, std::size_t{10'000}, GeneratedLibrary::full_size}) {
        const std::string rows = "/rows:" + std::to_string(size);
        const std::pair<Road, const char*> roads[] = {
            {Road::Warm, "new_path/"}, {Road::Cold, "cold_path/"}, {Road::Decoding, "decode_path/"}};
        for (const auto& c : pages) {
            for (const auto& [road, prefix] : roads) {
                benchmark::RegisterBenchmark((prefix + std::string(c.name) + rows).c_str(),
                                             [size, request = c.request, road](benchmark::State& state) {
                                                 run_query(state, size, request, road);
                                             })
                    ->Unit(benchmark::kMillisecond);
            }
        }
        for (const auto& c : ids)
            for (const auto& [road, prefix] : {std::pair{Road::Warm, "ids_query/"}, std::pair{Road::Cold, "ids_query_cold/"}})
                benchmark::RegisterBenchmark((prefix + std::string(c.name) + rows).c_str(),
                                             [size, request = c.request, road](benchmark::State& state) {
                                                 ids_query(state, size, request, road);
                                             })
                    ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("snapshot" + rows).c_str(), [size](benchmark::State& state) {
            snapshot(state, size);
        })->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
