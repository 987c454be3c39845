// Query speed on the generated library: pages by category with the default and other orders, a
// search text, a deep page, the category counts cold and cached, and the id query of resources
// without previews. "rows" is the number of rows each call reads from SQL; the page cases print
// the plain SQLite reading of the same page beside their own (plain_sqlite_peer.hpp), without and
// with the count of the matching rows that the page's total needs. The search cases "BesideScan"
// time the same search page with the library's search index and, in the same iterations, without
// it (every row read, as in a library without the index).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include "library/store/library_database.hpp"
#include "library/store/resource_queries.hpp"
#include "library/store/resource_records.hpp"
#include "bench_env.hpp"
#include "library_fixture.hpp"
#include "peer_figures.hpp"
#include "plain_sqlite_peer.hpp"
#include "preview/files/preview_paths.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel;
using vantorel::bench::GeneratedLibrary;

LocalResourceQuery category_query(std::string category) {
    LocalResourceQuery query;
    query.category = std::move(category);
    return query;
}

// One library's page, each on new connections (the category counts cached, as after the first
// page of a library), with the plain SQLite reading of the same page timed beside it, and that
// reading with the count of the matching rows.
void run_page(benchmark::State& state, const std::filesystem::path& library, const LocalResourceQuery& query) {
    std::uint64_t rows = 0;
    vantorel::bench::run_beside_plain(
        state,
        [&]() -> std::expected<void, std::string> {
            auto result = library::query_resource_page(library, query, 200);
            if (!result) return std::unexpected(result.error());
            rows = result->rows_read;
            benchmark::DoNotOptimize(result->page.items.data());
            return {};
        },
        [&]() -> std::expected<void, std::string> {
            auto page = vantorel::bench::plain_sqlite_page({library}, query);
            if (!page) return std::unexpected(page.error());
            benchmark::DoNotOptimize(page->data());
            return {};
        },
        {},
        [&]() -> std::expected<void, std::string> {
            auto page = vantorel::bench::plain_sqlite_page({library}, query, true);
            if (!page) return std::unexpected(page.error());
            benchmark::DoNotOptimize(page->data());
            return {};
        });
    state.counters["rows"] = static_cast<double>(rows);
}

const std::filesystem::path& workspace() {
    static const auto dir = GeneratedLibrary::instance().workspace_dir();
    return dir;
}
const std::filesystem::path& shared() {
    static const auto dir = GeneratedLibrary::instance().shared_dir();
    return dir;
}

void BM_FirstPageByCategory(benchmark::State& state) { run_page(state, workspace(), category_query("模型")); }
BENCHMARK(BM_FirstPageByCategory);

void BM_FirstPageByCategoryFilesOnly(benchmark::State& state) {
    auto query = category_query("模型");
    query.files_only = true;
    run_page(state, workspace(), query);
}
BENCHMARK(BM_FirstPageByCategoryFilesOnly);

void BM_CategorySubcategoryPage(benchmark::State& state) {
    auto query = category_query("模型");
    query.subcategory = GeneratedLibrary::subcategory_name(7);
    run_page(state, workspace(), query);
}
BENCHMARK(BM_CategorySubcategoryPage);

void BM_AscendingDownloadPage(benchmark::State& state) {
    auto query = category_query("模型");
    query.direction = "asc";
    run_page(state, workspace(), query);
}
BENCHMARK(BM_AscendingDownloadPage);

void BM_SortedPage(benchmark::State& state, const char* sort) {
    auto query = category_query("模型");
    query.sort = sort;
    run_page(state, workspace(), query);
}
BENCHMARK_CAPTURE(BM_SortedPage, name, "name");
BENCHMARK_CAPTURE(BM_SortedPage, size, "size");
BENCHMARK_CAPTURE(BM_SortedPage, created, "created");

void BM_SearchTextPage(benchmark::State& state) {
    LocalResourceQuery query;
    query.query = "walnut";
    run_page(state, workspace(), query);
}
BENCHMARK(BM_SearchTextPage);

// A search page with the search index (the benchmark's time, "ours_ms") and, in the same
// iterations right after it, without it ("without_index_ms": every row read, as in a library
// without the index), both on new connections; medians and their ratio, with the load average.
void run_search_with_and_without_index(benchmark::State& state, const LocalResourceQuery& query) {
    using clock = std::chrono::steady_clock;
    (void)workspace();  // generated before the first timing
    std::vector<double> with_index;
    std::vector<double> without_index;
    const auto page = [&]() -> bool {
        auto result = library::query_resource_page(workspace(), query, 200);
        if (!result) state.SkipWithError(result.error().c_str());
        else benchmark::DoNotOptimize(result->page.items.data());
        return result.has_value();
    };
    for (auto _ : state) {
        const auto started = clock::now();
        if (!page()) return;
        with_index.push_back(std::chrono::duration<double, std::milli>(clock::now() - started).count());
        state.PauseTiming();
        library::use_search_index(false);
        const auto scanned = clock::now();
        const bool read = page();
        without_index.push_back(std::chrono::duration<double, std::milli>(clock::now() - scanned).count());
        library::use_search_index(true);
        state.ResumeTiming();
        if (!read) return;
    }
    using vantorel::bench::median_of;
    state.counters["ours_ms"] = median_of(with_index);
    state.counters["without_index_ms"] = median_of(without_index);
    state.counters["ratio_without"] =
        median_of(without_index) > 0 ? median_of(with_index) / median_of(without_index) : 0.0;
    state.counters["load1"] = vantorel::bench::load_average_1min();
}

void BM_SearchTextPageBesideScan(benchmark::State& state, const char* category) {
    LocalResourceQuery query;
    query.query = "walnut";
    query.category = category;
    run_search_with_and_without_index(state, query);
}
BENCHMARK_CAPTURE(BM_SearchTextPageBesideScan, all_categories, "");
BENCHMARK_CAPTURE(BM_SearchTextPageBesideScan, model, "模型");
BENCHMARK_CAPTURE(BM_SearchTextPageBesideScan, geometry_nodes, "几何节点");

void BM_DeepCategoryPage(benchmark::State& state) {
    auto query = category_query("模型");
    query.offset = 25000;
    run_page(state, workspace(), query);
}
BENCHMARK(BM_DeepCategoryPage);

void run_counts(benchmark::State& state, bool cold) {
    auto db = library::open_resource_database(workspace());
    if (!db) {
        state.SkipWithError(db.error().c_str());
        return;
    }
    std::size_t groups = 0;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            library::invalidate_category_count_cache(workspace());
            state.ResumeTiming();
        }
        auto counts = library::count_resources_by_category(workspace(), db->get(), false);
        if (!counts) {
            state.SkipWithError(counts.error().c_str());
            return;
        }
        groups = 0;
        for (const auto& [category, subcategories] : counts->subcategories) groups += subcategories.size();
    }
    state.counters["rows"] = static_cast<double>(groups);
}

void BM_CountByCategoryCold(benchmark::State& state) { run_counts(state, true); }
BENCHMARK(BM_CountByCategoryCold);
void BM_CountByCategoryCached(benchmark::State& state) { run_counts(state, false); }
BENCHMARK(BM_CountByCategoryCached);

void BM_IdsMissingPreviewOnly(benchmark::State& state) {
    auto query = category_query("贴图");
    query.missing_preview_only = true;
    std::size_t ids = 0;
    for (auto _ : state) {
        auto result = library::query_resource_ids(shared(), query);
        if (!result) {
            state.SkipWithError(result.error().c_str());
            return;
        }
        ids = result->size();
    }
    state.counters["ids"] = static_cast<double>(ids);
}
BENCHMARK(BM_IdsMissingPreviewOnly);

// Cleaning the preview paths of a page of 36 shared records whose files lie eight folders deep:
// a third name their own file as preview, a third a side file beside it and a third the texture
// cache pair of their file; every fourth record also names another record's file (cleared).
void BM_CleanPagePreviewPaths(benchmark::State& state) {
    static const vantorel::test::ScratchDir dir;
    static const std::vector<LocalResourceFile> records = [] {
        std::vector<LocalResourceFile> made;
        for (int i = 0; i < 36; ++i) {
            const auto file = dir.write("a/b/c/d/e/f/g/h/texture-" + std::to_string(i) + ".png", "p");
            LocalResourceFile record;
            record.resource_id = "clean-" + std::to_string(i);
            record.category = "贴图";
            record.asset_type = "texture";
            record.file_path = file.string();
            const auto cache = preview::texture_preview_cache_paths(file);
            record.preview_path = i % 3 == 0   ? file.string()
                                  : i % 3 == 1 ? (file.parent_path() / ("texture-" + std::to_string(i) + ".preview.jpg")).string()
                                               : cache.preview.string();
            record.thumbnail_path = i % 3 == 2 ? cache.thumbnail.string() : "";
            if (i % 4 == 0) record.render_preview_path = (file.parent_path() / "texture-999.png").string();
            made.push_back(std::move(record));
        }
        return made;
    }();
    for (auto _ : state) {
        auto page = records;
        for (auto& record : page) library::sanitize_resource_preview_paths(record);
        benchmark::DoNotOptimize(page.data());
    }
    state.counters["load1"] = vantorel::bench::load_average_1min();
}
BENCHMARK(BM_CleanPagePreviewPaths)->Unit(benchmark::kMicrosecond);

// The plan of a page statement, shown as the label.
void BM_Plan(benchmark::State& state, LocalResourceQuery query) {
    std::string label;
    for (auto _ : state) {
        auto plan = library::explain_resource_query(workspace(), query);
        if (!plan) {
            state.SkipWithError(plan.error().c_str());
            return;
        }
        label.clear();
        for (const auto& detail : *plan) label += (label.empty() ? "" : " | ") + detail;
    }
    state.SetLabel(label);
}
BENCHMARK_CAPTURE(BM_Plan, first_page, category_query("模型"));
BENCHMARK_CAPTURE(BM_Plan, first_page_files_only, [] {
    auto query = category_query("模型");
    query.files_only = true;
    return query;
}());
BENCHMARK_CAPTURE(BM_Plan, category_subcategory, [] {
    auto query = category_query("模型");
    query.subcategory = GeneratedLibrary::subcategory_name(7);
    return query;
}());
BENCHMARK_CAPTURE(BM_Plan, ascending, [] {
    auto query = category_query("模型");
    query.direction = "asc";
    return query;
}());

}  // namespace
