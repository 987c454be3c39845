// The duplicate check at its ceilings, one figure per phase (the user waits for all of them):
//
// - Gathering: the records of one category (4,000) out of a library of 100,000 rows, with the
//   record limit applied;
// - Hashing: size grouping and SHA-256 of 4,000 records whose files (1 MiB and a few bytes each)
//   fall into length groups of two and three; the files are sparse apart from a short header, so
//   the figure is reading through the page cache and hashing, not the disk;
// - DifferenceHashes: 1,500 look-alike candidates whose previews are 2048 × 2048 pictures, half
//   JPEG and half PNG, with JPEGs decoded scaled by libjpeg or whole (the comparison);
// - Grouping: the look-alike comparison of 1,500 hashes of one aspect ratio.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "preview/image_library.hpp"
#include "photo_picture.hpp"
#include "search/duplicate_check.hpp"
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

void Gathering(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto records = search::duplicate_check_records("模型", "", false, search::duplicate_check_max_records);
        if (!records || records->size() != records_checked) state.SkipWithError("unexpected records");
        benchmark::DoNotOptimize(records);
    }
    state.counters["rows"] = static_cast<double>(library_rows);
    (void)f;
}
BENCHMARK(Gathering)->Unit(benchmark::kMillisecond)->UseRealTime();

void Hashing(benchmark::State& state) {
    auto& f = fixture();
    std::size_t groups = 0;
    for (auto _ : state) {
        search::duplicate_check_cancel_flag().store(false);
        std::uint64_t events = 0;
        const auto phase = search::find_exact_duplicates(
            f.models, "模型", "", false, [&](const DuplicateCheckProgress&) { ++events; });
        groups = phase.groups.size();
        if (events != records_checked) state.SkipWithError("not every record was hashed");
    }
    state.counters["groups"] = static_cast<double>(groups);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * records_checked * 1'048'576));
}
BENCHMARK(Hashing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void DifferenceHashes(benchmark::State& state, search::HashJpegDecode jpeg) {
    auto& f = fixture();
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::vector<LocalResourceFile> materials(f.materials.begin(),
                                                   f.materials.begin() + static_cast<std::ptrdiff_t>(count));
    const std::vector<bool> grouped(count, false);
    search::DuplicateCheckHooks hooks;
    hooks.jpeg = jpeg;
    for (auto _ : state) {
        search::duplicate_check_cancel_flag().store(false);
        bool cancelled = false;
        const auto list = search::look_alike_candidates(materials, grouped, cancelled, hooks);
        if (list.size() != count) state.SkipWithError("not every preview was hashed");
    }
    state.counters["per_picture_ms"] = benchmark::Counter(
        static_cast<double>(count) / 1000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// The argument is the number of candidates: 1,500 is the ceiling, 100 a quick look at the cost
// per picture (--benchmark_filter=DifferenceHashes/.*/100).
BENCHMARK_CAPTURE(DifferenceHashes, jpeg_scaled, search::HashJpegDecode::scaled)
    ->Arg(100)
    ->Arg(candidates)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(DifferenceHashes, jpeg_full, search::HashJpegDecode::full)
    ->Arg(100)
    ->Arg(candidates)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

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
