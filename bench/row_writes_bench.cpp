// What the library's search index costs its writers: 20,000 new records (titles of two words and
// a number, slugs, 0 to 3 tags, as in the generated library) written with the import's row writer
// in one transaction into a fresh library ("with_index_ms", the benchmark's time) and, in the same
// iteration, into a fresh library whose search index and its triggers were dropped
// ("without_index_ms"); then the same records written again with new titles, which every
// row's index entry follows ("rewrite_*"). Medians, their ratios and the load average.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "bench_env.hpp"
#include "library/store/library_database.hpp"
#include "library/store/resource_rows.hpp"
#include "peer_figures.hpp"
#include "support/scratch_dir.hpp"

namespace row_writes_bench {
namespace {

using namespace vantorel;

std::vector<LocalResourceFile> generated_records(std::size_t count) {
    static const char* const words[] = {"Oak",   "Walnut", "Steel", "Brick", "Marble", "Linen", "Glass",
                                        "Chair", "Table",  "Lamp",  "Stone", "Moss",   "Rust",  "Velvet",
                                        "Sky",   "Dusk",   "Sofa",  "Tile",  "Pine",   "Slate"};
    std::mt19937_64 random(20240607);
    std::vector<LocalResourceFile> records;
    for (std::size_t i = 0; i < count; ++i) {
        LocalResourceFile record;
        record.resource_id = "bench-model-" + std::to_string(i);
        record.title = std::string(words[random() % 20]) + " " + words[random() % 20] + " " + std::to_string(i);
        record.slug = "slug-" + std::to_string(i);
        record.category = "模型";
        record.subcategory = "子类" + std::to_string(random() % 20);
        record.asset_type = "model";
        record.file_type = "ZIP";
        record.file_size = 1000 + random() % 50'000'000;
        record.file_path = "/library/模型/" + record.resource_id + ".zip";
        record.downloaded_at = 1'600'000'000 + random() % 5'000 * 20'000;
        for (std::size_t t = random() % 4; t > 0; --t) record.tags.push_back(std::string("tag-") + words[random() % 20]);
        record.import_mode = "managed";
        records.push_back(std::move(record));
    }
    return records;
}

// Writes the records in one transaction with one row writer, filing their copies into the search
// index before the commit as the library's commits do; the milliseconds it took.
double write_all(const std::filesystem::path& library, const std::vector<LocalResourceFile>& records,
                 benchmark::State& state) {
    auto db = library::open_resource_database(library);
    if (!db) {
        state.SkipWithError(db.error().c_str());
        return 0;
    }
    const auto started = std::chrono::steady_clock::now();
    if (!library::execute_batch(db->get(), "BEGIN IMMEDIATE")) state.SkipWithError("BEGIN");
    library::ResourceRowWriter rows(db->get());
    for (const auto& record : records)
        if (auto written = rows.upsert(record, 1); !written) {
            state.SkipWithError(written.error().c_str());
            return 0;
        }
    library::file_pending_search_rows(db->get());
    if (!library::execute_batch(db->get(), "COMMIT")) state.SkipWithError("COMMIT");
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

void drop_search_index(const std::filesystem::path& library, benchmark::State& state) {
    auto db = library::open_resource_database(library);
    if (!db || !library::execute_batch(db->get(),
                                       "DROP TRIGGER resource_search_after_insert; DROP TRIGGER resource_search_after_delete;"
                                       "DROP TRIGGER resource_search_after_update; DROP TABLE resource_search;"
                                       "DROP TABLE resource_search_rows; DROP TABLE resource_search_pending;"
                                       "DROP INDEX idx_resource_file_type;"))
        state.SkipWithError("dropping the search index");
}

void RowWritesBesideSearchIndex(benchmark::State& state) {
    const auto records = generated_records(20'000);
    auto renamed = records;
    for (auto& record : renamed) record.title = "Renamed " + record.title;
    std::vector<double> with_index, without_index, rewrite_with, rewrite_without;
    for (auto _ : state) {
        state.PauseTiming();
        test::ScratchDir dir;
        const auto indexed = dir / "indexed";
        const auto plain = dir / "plain";
        drop_search_index(plain, state);
        state.ResumeTiming();
        with_index.push_back(write_all(indexed, records, state));
        state.PauseTiming();
        without_index.push_back(write_all(plain, records, state));
        rewrite_with.push_back(write_all(indexed, renamed, state));
        rewrite_without.push_back(write_all(plain, renamed, state));
        state.ResumeTiming();
        if (state.error_occurred()) return;
    }
    using vantorel::bench::median_of;
    state.counters["with_index_ms"] = median_of(with_index);
    state.counters["without_index_ms"] = median_of(without_index);
    state.counters["ratio"] = median_of(without_index) > 0 ? median_of(with_index) / median_of(without_index) : 0.0;
    state.counters["rewrite_with_ms"] = median_of(rewrite_with);
    state.counters["rewrite_without_ms"] = median_of(rewrite_without);
    state.counters["rewrite_ratio"] =
        median_of(rewrite_without) > 0 ? median_of(rewrite_with) / median_of(rewrite_without) : 0.0;
    state.counters["load1"] = bench::load_average_1min();
}
BENCHMARK(RowWritesBesideSearchIndex)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace row_writes_bench
