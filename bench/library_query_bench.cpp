// The library query of the front end on the generated library (60,000 workspace and 40,000
// shared rows): the all-categories view on its window path (offset + limit within 10,000) and its
// fallback path (every matching row of both libraries), and a deep page of one category.
// "rows_per_db" is the number of rows each library's database returns for one call.
#include <benchmark/benchmark.h>

#include <algorithm>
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

void run_query(benchmark::State& state, LocalResourceQuery request) {
    const auto& generated = GeneratedLibrary::instance();
    for (auto _ : state) {
        auto page = library::run_local_resource_query(request);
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
    state.SetLabel(request.category.empty() ? (window ? "window" : "fallback") : "one category");
}

LocalResourceQuery page(std::uint64_t offset, std::uint64_t limit) {
    LocalResourceQuery request;
    request.offset = offset;
    request.limit = limit;
    return request;
}

BENCHMARK_CAPTURE(run_query, all_0_36, page(0, 36))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_query, all_9990_10, page(9'990, 10))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_query, all_9991_10, page(9'991, 10))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_query, all_50000_36, page(50'000, 36))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_query, material_15000_36, [] {
    auto request = page(15'000, 36);
    request.category = "材质";
    return request;
}())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_query, all_9990_10_by_name, [] {
    auto request = page(9'990, 10);
    request.sort = "name";
    return request;
}())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_query, all_9990_10_search, [] {
    auto request = page(9'990, 10);
    request.query = "oak";
    return request;
}())->Unit(benchmark::kMillisecond);

}  // namespace
