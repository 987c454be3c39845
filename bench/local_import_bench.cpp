// Copy imports of a generated tree into a fresh library, against `cp -r` of the same tree on the
// same file system, timed alternately in each repetition (medians of five; the load average of
// the machine is printed beside).
//   - ImportVsCopy: the environment's VANTOREL_BENCH_IMPORT_FILES (default 2000) files,
//     VANTOREL_BENCH_IMPORT_BYTES (default 2 GiB) bytes in total. "import/cp" is how many times
//     longer the import takes than `cp -r`.
//   - ImportScaling/2000 and /20000: files of 64 KiB on average, so that the time per file shows.
//     "x_first" is the time of the run against the median of the first count's runs: a linear
//     import takes about ten times as long for 20,000 files as for 2,000. The machine's speed
//     drifts between the two cases' runs, so each repetition of /20000 also imports the 2,000-file
//     tree right before its own run (untimed, into a sandbox of its own): "x_beside" is its time
//     against that import's, the ratio of two imports made at the same moment.
//   - ImportIntoLibrary/0 and /100000: 200 small files copied into an empty library and into
//     the generated library of 100,000 records (library_fixture.hpp), whose records the import
//     reads and merges its own into; the imported rows and files are taken out again between
//     repetitions (untimed). "x_empty" is the time against the empty library's median.
//   - AdoptLinkedResources/2000: 2,000 linked files adopted by copy at once, in a library that
//     holds 20,000 further records.
// Sizes go from KiB to tens of MiB (log-uniform), nested up to three folders deep, from a fixed
// seed; each tree is made once per process. The sandboxes lie in TMPDIR.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench_env.hpp"
#include "import/local_import.hpp"
#include "library/root/library_layout.hpp"
#include "library/store/library_database.hpp"
#include "library/store/resource_adoption.hpp"
#include "library/store/resource_records.hpp"
#include "library_fixture.hpp"
#include "peer_figures.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/library_records_fixture.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

// Each benchmark file keeps its names in a namespace of its own: the files are compiled in batches.
namespace local_import_bench {
namespace {

namespace fs = std::filesystem;

const std::uint64_t tree_files = vantorel::bench::size_from_env("VANTOREL_BENCH_IMPORT_FILES", 2000);
const std::uint64_t tree_bytes = vantorel::bench::size_from_env("VANTOREL_BENCH_IMPORT_BYTES", 2ULL << 30);
constexpr std::uint64_t scaling_mean_bytes = 64 * 1024;

struct GeneratedTree {
    vantorel::test::ScratchDir dir;
    fs::path root;
    std::vector<fs::path> files;
    std::uint64_t bytes = 0;
};

std::unique_ptr<GeneratedTree> generate_tree(std::uint64_t files, std::uint64_t bytes) {
    auto tree = std::make_unique<GeneratedTree>();
    tree->root = tree->dir / "tree";
    std::mt19937_64 random(20261218);
    // Log-uniform weights between 4 KiB and 32 MiB, scaled to the total.
    std::uniform_real_distribution<double> exponent(12.0, 25.0);
    std::vector<double> weights(files);
    double sum = 0;
    for (auto& weight : weights) sum += (weight = std::exp2(exponent(random)));
    std::uniform_int_distribution<int> depth(0, 3);
    std::uniform_int_distribution<int> folder(0, 9);
    std::vector<char> block(1 << 20);
    for (auto& byte : block) byte = static_cast<char>(random());
    for (std::uint64_t i = 0; i < files; ++i) {
        fs::path path = tree->root;
        for (int d = depth(random); d > 0; --d) path /= "dir" + std::to_string(folder(random));
        fs::create_directories(path);
        path /= "file" + std::to_string(i) + ".bin";
        auto size = static_cast<std::uint64_t>(weights[i] / sum * static_cast<double>(bytes));
        if (size == 0) size = 1;
        std::ofstream out(path, std::ios::binary);
        for (std::uint64_t left = size; left > 0;) {
            const auto chunk = std::min<std::uint64_t>(left, block.size());
            out.write(block.data(), static_cast<std::streamsize>(chunk));
            left -= chunk;
        }
        if (!out) throw std::runtime_error("the tree could not be written");
        tree->files.push_back(path);
        tree->bytes += size;
    }
    return tree;
}

// One tree per size, made at its first use and kept for the repetitions.
const GeneratedTree& tree_of(std::uint64_t files, std::uint64_t bytes) {
    static std::map<std::pair<std::uint64_t, std::uint64_t>, std::unique_ptr<GeneratedTree>> trees;
    auto& tree = trees[{files, bytes}];
    if (!tree) tree = generate_tree(files, bytes);
    return *tree;
}

void copy_tree(const fs::path& source, const fs::path& target) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::execlp("cp", "cp", "-r", source.c_str(), target.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("cp -r failed");
}

// Copy requests of every file of the tree into the category 基准.
std::vector<vantorel::LocalImportRequest> copy_requests(const GeneratedTree& tree) {
    std::vector<vantorel::LocalImportRequest> items;
    for (const auto& file : tree.files) {
        vantorel::LocalImportRequest item;
        item.path = file.string();
        item.category = "基准";
        item.import_mode = "copy";
        items.push_back(std::move(item));
    }
    return items;
}

struct Timings {
    double import_seconds = 0;
    double copy_seconds = 0;
    double beside_seconds = 0;
};

// A new library root with its Blender workspace and shared library, laid out.
std::unique_ptr<vantorel::test::LibrarySandbox> fresh_library() {
    auto library = std::make_unique<vantorel::test::LibrarySandbox>("blender");
    library->make_workspace("blender");
    library->make_shared();
    library->mark_layout_prepared();
    return library;
}

// One copy import of the tree into a fresh library of its own; its time, or nothing when it failed.
std::optional<double> timed_import(const GeneratedTree& tree, vantorel::platform::headless::HeadlessShell& shell) {
    const auto items = copy_requests(tree);
    const auto library = fresh_library();
    const auto start = std::chrono::steady_clock::now();
    auto result = vantorel::library::run_local_import(items, "", std::nullopt, shell);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result || !result->errors.empty() || result->resources.size() != items.size()) return std::nullopt;
    return seconds;
}

// Each iteration: a copy import of the tree into a fresh library (its own root), then `cp -r` of
// the tree beside it; only the import is the benchmark's time. With `beside`, an import of that
// tree comes first in each iteration, untimed.
Timings import_and_copy(benchmark::State& state, const GeneratedTree& tree, const GeneratedTree* beside = nullptr) {
    const auto items = copy_requests(tree);
    auto shell = vantorel::platform::headless::HeadlessShell::create(1);
    Timings timings;
    for (auto _ : state) {
        state.PauseTiming();
        if (beside != nullptr) {
            const auto seconds = timed_import(*beside, *shell);
            if (!seconds) {
                state.SkipWithError("the import beside failed");
                break;
            }
            timings.beside_seconds += *seconds;
        }
        auto library = fresh_library();
        state.ResumeTiming();
        const auto import_start = std::chrono::steady_clock::now();
        auto result = vantorel::library::run_local_import(items, "", std::nullopt, *shell);
        timings.import_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - import_start).count();
        if (!result || !result->errors.empty() || result->resources.size() != items.size()) {
            state.SkipWithError("the import failed");
            break;
        }
        state.PauseTiming();
        const auto copy_target = library->config().root() / "copy";
        const auto copy_start = std::chrono::steady_clock::now();
        copy_tree(tree.root, copy_target);
        timings.copy_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - copy_start).count();
        library.reset();
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    if (runs > 0) {
        state.counters["import_s"] = timings.import_seconds / runs;
        state.counters["cp_s"] = timings.copy_seconds / runs;
        if (timings.copy_seconds > 0) state.counters["import/cp"] = timings.import_seconds / timings.copy_seconds;
        if (timings.beside_seconds > 0) state.counters["x_beside"] = timings.import_seconds / timings.beside_seconds;
        state.counters["import_ms/file"] = timings.import_seconds / runs * 1000.0 / static_cast<double>(tree.files.size());
    }
    state.counters["tree_files"] = static_cast<double>(tree.files.size());
    state.counters["tree_MiB"] = static_cast<double>(tree.bytes) / (1024.0 * 1024.0);
    state.counters["load1"] = vantorel::bench::load_average_1min();
    return timings;
}

void ImportVsCopy(benchmark::State& state) { import_and_copy(state, tree_of(tree_files, tree_bytes)); }
BENCHMARK(ImportVsCopy)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);

void ImportScaling(benchmark::State& state) {
    static std::map<std::int64_t, std::vector<double>> seconds_by_count;
    constexpr std::uint64_t first_count = 2000;
    const auto files = static_cast<std::uint64_t>(state.range(0));
    const GeneratedTree* beside =
        files == first_count ? nullptr : &tree_of(first_count, first_count * scaling_mean_bytes);
    const auto timings = import_and_copy(state, tree_of(files, files * scaling_mean_bytes), beside);
    const double per_run = timings.import_seconds / std::max<double>(1, static_cast<double>(state.iterations()));
    auto& mine = seconds_by_count[state.range(0)];
    mine.push_back(per_run);
    const auto& first = seconds_by_count.begin()->second;
    if (!first.empty() && vantorel::bench::median_of(first) > 0) state.counters["x_first"] = per_run / vantorel::bench::median_of(first);
}
BENCHMARK(ImportScaling)
    ->Arg(2000)  // first_count
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Takes the imported rows and files out of the library again.
void take_out(const std::filesystem::path& library_dir, const std::vector<vantorel::LocalResourceFile>& imported) {
    auto db = vantorel::library::open_resource_database(library_dir);
    if (!db) throw std::runtime_error(db.error());
    auto statement =
        vantorel::library::SqliteStatement::prepare(db->get(), "DELETE FROM resource_files WHERE resource_id = ?1");
    if (!statement) throw std::runtime_error(statement.error());
    for (const auto& record : imported) {
        sqlite3_reset(statement->get());
        if (!statement->bind_text(1, record.resource_id) || statement->step() != SQLITE_DONE)
            throw std::runtime_error("the imported row could not be deleted");
        std::error_code ignored;
        fs::remove(record.file_path, ignored);
    }
    vantorel::library::invalidate_library_caches(library_dir);
}

void ImportIntoLibrary(benchmark::State& state) {
    static std::vector<double> empty_seconds;
    const auto records = static_cast<std::size_t>(state.range(0));
    const auto items = copy_requests(tree_of(200, 200 * scaling_mean_bytes));
    auto shell = vantorel::platform::headless::HeadlessShell::create(1);
    std::unique_ptr<vantorel::test::LibrarySandbox> empty;
    std::filesystem::path workspace_dir;
    if (records == 0) {
        empty = std::make_unique<vantorel::test::LibrarySandbox>("max");
        workspace_dir = empty->make_workspace("max");
        empty->make_shared();
        empty->mark_layout_prepared();
    } else {
        const auto& generated = vantorel::bench::GeneratedLibrary::instance(records);
        workspace_dir = generated.workspace_dir();
        // The root's layout is prepared once per process, as in a program that has shown the
        // library before: the first import does not pay it.
        if (auto prepared = vantorel::library::ensure_library_layout_cached(generated.library_root()); !prepared) {
            state.SkipWithError(prepared.error().c_str());
            return;
        }
    }
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto result = vantorel::library::run_local_import(items, "", std::nullopt, *shell);
        const double run = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        seconds += run;
        if (!result || !result->errors.empty() || result->resources.size() != items.size()) {
            state.SkipWithError("the import failed");
            break;
        }
        state.PauseTiming();
        if (records == 0) empty_seconds.push_back(run);
        take_out(workspace_dir, result->resources);
        state.ResumeTiming();
    }
    const double runs = std::max<double>(1, static_cast<double>(state.iterations()));
    state.counters["import_ms"] = seconds / runs * 1000.0;
    state.counters["library_records"] = static_cast<double>(records);
    if (records != 0 && !empty_seconds.empty()) state.counters["x_empty"] = seconds / runs / vantorel::bench::median_of(empty_seconds);
    state.counters["load1"] = vantorel::bench::load_average_1min();
}
BENCHMARK(ImportIntoLibrary)
    ->Arg(0)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void AdoptLinkedResources(benchmark::State& state) {
    const auto linked = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t others = 20'000;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto library = std::make_unique<vantorel::test::LibrarySandbox>("blender");
        const auto workspace = library->make_workspace("blender");
        library->make_shared();
        library->mark_layout_prepared();
        const auto outside = library->config().root() / "outside";
        fs::create_directories(outside);
        std::vector<vantorel::LocalResourceFile> records;
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < others + linked; ++i) {
            vantorel::LocalResourceFile record;
            record.resource_id = "bench-" + std::to_string(i);
            record.title = "Resource " + std::to_string(i);
            record.slug = "resource-" + std::to_string(i);
            record.category = "基准";
            record.subcategory = "子类" + std::to_string(i % 20);
            record.file_type = "bin";
            record.downloaded_at = 1'700'000'000 + i;
            if (i < others) {
                record.file_path = (workspace / "基准" / record.subcategory / (record.resource_id + ".bin")).string();
                record.asset_directory = (workspace / "基准" / record.subcategory).string();
                record.import_mode = "copy";
            } else {
                const auto file = outside / (record.resource_id + ".bin");
                std::ofstream(file, std::ios::binary) << record.resource_id;
                record.file_path = file.string();
                record.origin_path = file.string();
                record.asset_directory = outside.string();
                record.import_mode = "link";
                ids.push_back(record.resource_id);
            }
            records.push_back(std::move(record));
        }
        vantorel::test::write_records(workspace, records, {.one_transaction = true, .invalidate_caches = true});
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        auto outcome = vantorel::library::adopt_local_resources_to_workspace(ids, "收纳", std::nullopt, "copy");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!outcome) {
            state.SkipWithError(outcome.error().c_str());
            break;
        }
        state.PauseTiming();
        library.reset();
        state.ResumeTiming();
    }
    const double runs = std::max<double>(1, static_cast<double>(state.iterations()));
    state.counters["adopt_ms"] = seconds / runs * 1000.0;
    state.counters["adopt_ms/resource"] = seconds / runs * 1000.0 / static_cast<double>(linked);
    state.counters["library_records"] = static_cast<double>(others + linked);
    state.counters["load1"] = vantorel::bench::load_average_1min();
}
BENCHMARK(AdoptLinkedResources)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

}  // namespace local_import_bench
