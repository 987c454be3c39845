// The library query of the front end on the generated library (60,000 workspace and 40,000
// shared rows): the all-categories view on its window path (offset + limit within 10,000) and its
// fallback path (every matching row of both libraries), and a deep page of one category.
// "rows_per_db" is the number of rows each library's database returns for one call. Each case runs
// twice: "new" is the command's body, "decode" the straightforward reading beside it (every row
// of both libraries' windows, or of both libraries, decoded, sorted and cut), so that both are
// measured in the same run on the same load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <expected>
#include <iterator>
#include <string>

#include "library/category_folders.hpp"
#include "library/library_query.hpp"
#include "library/resource_queries.hpp"
#include "library_fixture.hpp"

namespace {

using namespace vantorel;
using vantorel::bench::GeneratedLibrary;

// Rows matching the request in one library (a one-row page gives the total).
std::uint64_t matching_rows(const std::filesystem::path& library, LocalResourceQuery request) {
    request.offset = 0;
    request.limit = 1;
    auto page = library::query_resource_page(library, request, 1);
    return page ? page->page.total : 0;
}

// The merged reading that decodes every row it orders: each library's first offset + limit rows
// (or all its matching rows beyond the window), sorted together and cut.
std::expected<LocalResourceQueryPage, std::string> decoding_query(const LocalResourceQuery& request) {
    const auto& generated = GeneratedLibrary::instance();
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

void run_query(benchmark::State& state, LocalResourceQuery request, bool decoding) {
    const auto& generated = GeneratedLibrary::instance();
    for (auto _ : state) {
        auto page = decoding ? decoding_query(request) : library::run_local_resource_query(request);
        if (!page) {
            state.SkipWithError(page.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(page->items.data());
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
    state.SetLabel(std::string(decoding ? "decode " : "new ") +
                   (request.category.empty() ? (window ? "window" : "fallback") : "one category"));
}

void new_path(benchmark::State& state, LocalResourceQuery request) { run_query(state, std::move(request), false); }
void decode_path(benchmark::State& state, LocalResourceQuery request) { run_query(state, std::move(request), true); }

// Every matching id of both libraries (the selection of the library page).
void ids_query(benchmark::State& state, LocalResourceQuery request) {
    GeneratedLibrary::instance();
    for (auto _ : state) {
        auto ids = library::list_local_resource_ids(request);
        if (!ids) {
            state.SkipWithError(ids.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(ids->data());
    }
}

LocalResourceQuery page(std::uint64_t offset, std::uint64_t limit) {
    LocalResourceQuery request;
    request.offset = offset;
    request.limit = limit;
    return request;
}

BENCHMARK_CAPTURE(new_path, all_0_36, page(0, 36))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_path, all_0_36, page(0, 36))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(new_path, all_9990_10, page(9'990, 10))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_path, all_9990_10, page(9'990, 10))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(new_path, all_9991_10, page(9'991, 10))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_path, all_9991_10, page(9'991, 10))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(new_path, all_50000_36, page(50'000, 36))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_path, all_50000_36, page(50'000, 36))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(new_path, material_15000_36, [] {
    auto request = page(15'000, 36);
    request.category = "材质";
    return request;
}())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_path, material_15000_36, [] {
    auto request = page(15'000, 36);
    request.category = "材质";
    return request;
}())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(new_path, all_9990_10_by_name, [] {
    auto request = page(9'990, 10);
    request.sort = "name";
    return request;
}())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_path, all_9990_10_by_name, [] {
    auto request = page(9'990, 10);
    request.sort = "name";
    return request;
}())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(new_path, all_9990_10_search, [] {
    auto request = page(9'990, 10);
    request.query = "oak";
    return request;
}())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_path, all_9990_10_search, [] {
    auto request = page(9'990, 10);
    request.query = "oak";
    return request;
}())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ids_query, all_ids, LocalResourceQuery{})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ids_query, all_ids_search, [] {
    LocalResourceQuery request;
    request.query = "oak";
    return request;
}())->Unit(benchmark::kMillisecond);

}  // namespace
