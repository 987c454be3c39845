// The duplicate check at its ceilings, one figure per phase (the user waits for all of them),
// each beside what the tool a user would pick instead takes for the same work where there is one:
//
// - Gathering: the records of one category (4,000) out of a library of 100,000 rows, with the
//   record limit applied, beside plain SQLite reading the same rows' records by the category
//   index (open, one statement, every record's text touched);
// - Hashing: size grouping and SHA-256 of 4,000 records whose files (1 MiB and a few bytes each)
//   fall into length groups of two and three, beside `sha256sum` over the same files run by
//   `xargs -P<processors>` in as many equal shares; the files are sparse apart from a short
//   header, so the figure is reading through the page cache and hashing, not the disk;
// - DifferenceHashes: 1,500 look-alike candidates whose previews are 2048 × 2048 pictures, half
//   JPEG and half PNG, each decoded whole;
// - Grouping: the look-alike comparison of 1,500 hashes of one aspect ratio.
//
// Each case times its iterations itself (the reported time is ours alone) and prints the peer's
// median, the ratio and the one-minute load average; run with --benchmark_repetitions=5 for
// medians of five.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <fstream>

#include "library/store/library_database.hpp"
#include "peer_figures.hpp"
#include "photo_picture.hpp"
#include "preview/files/image_library.hpp"
#include "search/duplicate_check.hpp"
#include "search/work_pool.hpp"
#include "support/library_records_fixture.hpp"
#include "support/library_sandbox.hpp"

// Each benchmark file keeps its names in a namespace of its own: the files are compiled in batches.
namespace duplicate_check_bench {
namespace {

using namespace vantorel;
namespace fs = std::filesystem;

constexpr std::size_t records_checked = 4'000;
constexpr std::size_t library_rows = 100'000;
constexpr std::size_t candidates = 1'500;
constexpr int picture_side = 2'048;

// A file of `length` bytes: an 8-byte header (the content key), the rest a hole.
void sparse_file(const fs::path& path, std::uint64_t length, std::uint64_t key) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
    const bool ok = ::write(fd, &key, sizeof key) == static_cast<ssize_t>(sizeof key) &&
                    ::ftruncate(fd, static_cast<off_t>(length)) == 0;
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write " + path.string());
}

LocalResourceFile record(std::string id, std::string category) {
    LocalResourceFile r;
    r.resource_id = std::move(id);
    r.title = r.resource_id;
    r.category = std::move(category);
    return r;
}

// One library for all benchmarks: 4,000 model records with files in groups of two and three
// (alternately identical and different content), 1,500 material records with previews, and
// 94,500 image records of another category.
struct Fixture {
    test::LibrarySandbox sandbox;
    std::vector<LocalResourceFile> models;
    std::vector<LocalResourceFile> materials;

    Fixture() {
        const fs::path files = sandbox.library_root() / "files";
        fs::create_directories(files);
        std::size_t group = 0;
        for (std::size_t i = 0; i < records_checked; ++group) {
            const std::size_t size = group % 2 == 0 ? 2 : 3;
            for (std::size_t k = 0; k < size && i < records_checked; ++k, ++i) {
                const fs::path path = files / ("model-" + std::to_string(i) + ".bin");
                // Groups of two hold one content; groups of three differ in their header.
                sparse_file(path, 1'048'576 + group, size == 2 ? group : group * 10 + k);
                auto r = record("model-" + std::to_string(i), "模型");
                r.file_path = path.string();
                models.push_back(std::move(r));
            }
        }
        auto images = preview::image_library();
        if (!images) throw std::runtime_error(images.error());
        const auto pixels = bench::photo_like_picture(picture_side);
        const fs::path jpeg = files / "preview.jpg";
        const fs::path png = files / "preview.png";
        for (const auto& [path, format] : {std::pair{jpeg, "jpeg"}, std::pair{png, "png"}})
            if (auto written =
                    (*images)->write_file(path, format, picture_side, picture_side, 3, pixels.data(), "");
                !written)
                throw std::runtime_error(written.error());
        for (std::size_t i = 0; i < candidates; ++i) {
            auto r = record("material-" + std::to_string(i), "材质");
            r.preview_path = (i % 2 == 0 ? jpeg : png).string();
            materials.push_back(std::move(r));
        }
        std::vector<LocalResourceFile> rows = models;
        rows.insert(rows.end(), materials.begin(), materials.end());
        for (std::size_t i = rows.size(); i < library_rows; ++i) rows.push_back(record("other-" + std::to_string(i), "几何节点"));
        test::write_records(sandbox.make_workspace("blender"), rows, {.one_transaction = true, .invalidate_caches = true});
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// Plain SQLite: the category's records by the category index, each record's text touched.
std::size_t plain_category_rows(const fs::path& database, const char* category) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot open " + database.string());
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT data_json FROM resource_files WHERE category = ?1", -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, category, -1, SQLITE_STATIC);
    std::size_t rows = 0;
    std::size_t bytes = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_text(statement, 0));
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, 0));
        ++rows;
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    benchmark::DoNotOptimize(bytes);
    return rows;
}

void Gathering(benchmark::State& state) {
    auto& f = fixture();
    const fs::path database = library::resource_database_path(f.sandbox.active_dir());
    std::vector<double> ours;
    std::vector<double> plain;
    for (auto _ : state) {
        auto start = bench::PeerClock::now();
        auto records = search::duplicate_check_records("模型", "", false, search::duplicate_check_max_records);
        const double ours_ms = bench::milliseconds_since(start);
        if (!records || records->size() != records_checked) state.SkipWithError("unexpected records");
        benchmark::DoNotOptimize(records);
        start = bench::PeerClock::now();
        if (plain_category_rows(database, "模型") != records_checked) state.SkipWithError("unexpected plain rows");
        plain.push_back(bench::milliseconds_since(start));
        ours.push_back(ours_ms);
        state.SetIterationTime(ours_ms / 1000.0);
    }
    state.counters["rows"] = static_cast<double>(library_rows);
    bench::report_beside_peer(state, "sqlite", ours, plain);
}
BENCHMARK(Gathering)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// `sha256sum` over the models' files in one share per processor, as many at once.
std::optional<double> sha256sum_of(const Fixture& f, const fs::path& list) {
    const std::size_t processors = search::processor_count();
    const std::size_t share = (f.models.size() + processors - 1) / processors;
    return bench::timed_shell_command("xargs -0 -P" + std::to_string(processors) + " -n" + std::to_string(share) +
                                      " sha256sum < '" + list.string() + "' > /dev/null");
}

void Hashing(benchmark::State& state) {
    auto& f = fixture();
    const fs::path list = f.sandbox.library_root() / "files" / "models.list";
    {
        std::ofstream out(list, std::ios::binary);
        for (const auto& r : f.models) out << r.file_path << '\0';
    }
    const bool peer_installed = bench::timed_shell_command("command -v sha256sum xargs > /dev/null").has_value();
    std::size_t groups = 0;
    std::vector<double> ours;
    std::vector<double> peer;
    for (auto _ : state) {
        search::duplicate_check_cancel_flag().store(false);
        std::uint64_t events = 0;
        const auto start = bench::PeerClock::now();
        const auto phase = search::find_exact_duplicates(
            f.models, "模型", "", false, [&](const DuplicateCheckProgress&) { ++events; });
        const double ours_ms = bench::milliseconds_since(start);
        groups = phase.groups.size();
        if (events != records_checked) state.SkipWithError("not every record was hashed");
        if (peer_installed) {
            if (const auto took = sha256sum_of(f, list))
                peer.push_back(*took);
            else
                state.SkipWithError("sha256sum failed");
        }
        ours.push_back(ours_ms);
        state.SetIterationTime(ours_ms / 1000.0);
    }
    state.counters["groups"] = static_cast<double>(groups);
    state.counters["processors"] = static_cast<double>(search::processor_count());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * records_checked * 1'048'576));
    bench::report_beside_peer(state, "sha256sum", ours, peer);
}
BENCHMARK(Hashing)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void DifferenceHashes(benchmark::State& state) {
    auto& f = fixture();
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::vector<LocalResourceFile> materials(f.materials.begin(),
                                                   f.materials.begin() + static_cast<std::ptrdiff_t>(count));
    const std::vector<bool> grouped(count, false);
    const auto process_cpu_seconds = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    };
    double cpu = 0.0;
    for (auto _ : state) {
        search::duplicate_check_cancel_flag().store(false);
        bool cancelled = false;
        const double cpu_before = process_cpu_seconds();
        const auto list = search::look_alike_candidates(materials, grouped, cancelled);
        cpu += process_cpu_seconds() - cpu_before;
        if (list.size() != count) state.SkipWithError("not every preview was hashed");
    }
    state.counters["per_picture_ms"] = benchmark::Counter(
        static_cast<double>(count) / 1000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // All threads' processor time per picture: what the pictures cost whatever the machine lends.
    state.counters["cpu_per_picture_ms"] =
        cpu * 1000.0 / static_cast<double>(count) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    state.counters["load1"] = bench::load_average_1min();
}
// The argument is the number of candidates: 1,500 is the ceiling (the goal: under 10 s), 100 a
// quick look at the cost per picture (--benchmark_filter=DifferenceHashes/100).
BENCHMARK(DifferenceHashes)->Arg(100)->Arg(candidates)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void Grouping(benchmark::State& state) {
    auto& f = fixture();
    std::mt19937_64 random(7);
    std::vector<search::LookAlikeCandidate> list;
    for (std::size_t i = 0; i < candidates; ++i) list.push_back({i % f.materials.size(), {random(), 1.0f}});
    for (auto _ : state) benchmark::DoNotOptimize(search::look_alike_groups(f.materials, list));
}
BENCHMARK(Grouping)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace duplicate_check_bench
