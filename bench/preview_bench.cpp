// Preview generation per file type, on inputs made once per run (fixed seed, noise over
// gradients) in a temporary folder:
//   - eight 4096 × 4096 pictures as JPEG and as PNG: a full pair through
//     `generate_local_preview_image` (pairs in the cache, removed between iterations) and a
//     thumbnail through `decode_image_for_preview`; the JPEG batch once more with the scaled JPEG
//     decode switched off (the full-decode baseline);
//   - four 4096 × 2048 half-float OpenEXR files (scanline, no levels) and four 8192 × 4096
//     run-length-encoded Radiance files: a full pair each;
//   - one Radiance file above 256 MiB through the streaming sampler alone, reporting the growth of
//     the process's peak memory, which must stay flat;
//   - a full high-performance preview cache (12,000 pairs of small files over the three cache
//     folders): its status, and a forced enforcement that finds nothing to delete (24,000
//     metadata reads each).
//   - a library page: the body of `ensure_local_resource_previews` (thumbnails only) for 200
//     texture records whose files are hard links to the eight JPEG and eight PNG pictures, asked
//     for in calls of 8 ids as the library pages do: once with every thumbnail removed between
//     iterations (beside the files and in the cache), so that each call makes its thumbnails, and
//     once with the thumbnails in place, so that each call only confirms them.
//   - beside the peer a user would pick instead: the same pair (1280 and 320, JPEG quality 78) of
//     20 real PNG textures (the largest PNG files under /usr/share), of the eight 4096² PNGs and
//     JPEGs and of the four OpenEXR files, timed against `vipsthumbnail` making the same two sizes of
//     the same files (when it is installed). Each case runs five times; read the medians. Wall and
//     CPU seconds are counters (the CPU of every thread of this process, and of the peer's
//     processes), with the one-minute load average, since the machine may be shared.
// "s_per_file" is the time per file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_env.hpp"
#include "extensions/disk_space.hpp"
#include "preview/files/hdr_previews.hpp"
#include "preview/files/image_library.hpp"
#include "preview/files/preview_images.hpp"
#include "preview/files/preview_paths.hpp"
#include "preview/preview_cache.hpp"
#include "preview/preview_cache_use.hpp"
#include "preview/texture_previews.hpp"
#include "support/config_sandbox.hpp"
#include "support/library_records_fixture.hpp"
#include "support/preview_cache_files.hpp"
#include "support/radiance_files.hpp"
#include "support/scratch_dir.hpp"

// Each benchmark file keeps its names in a namespace of its own: the files are compiled in batches.
namespace preview_bench {
namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::preview;
using namespace vantorel::test::radiance;

constexpr int picture_count = 8;
constexpr int float_count = 4;

long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::uint8_t noisy(double gradient, std::mt19937& random) {
    const double value = gradient + static_cast<double>(random() % 48) - 24.0;
    return static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
}

struct Inputs {
    test::ConfigSandbox sandbox;
    test::ScratchDir dir;
    std::vector<fs::path> jpeg, png, exr, hdr;
    fs::path large_hdr;
    std::string failure;

    Inputs() {
        test::ConfigSandbox::write(sandbox.config_dir() / "settings.json",
                                   "{\"rootDirectory\":\"" + dir.root().string() + "\",\"activeWorkspace\":\"blender\"}");
        auto images = image_library();
        if (!images) {
            failure = images.error();
            return;
        }
        std::mt19937 random(52);
        const int side = 4096;
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side) * side * 3);
        for (int n = 0; n < picture_count && failure.empty(); ++n) {
            for (int y = 0; y < side; ++y)
                for (int x = 0; x < side; ++x) {
                    auto* p = &pixels[(static_cast<std::size_t>(y) * side + x) * 3];
                    p[0] = noisy(x * 255.0 / side, random);
                    p[1] = noisy(y * 255.0 / side, random);
                    p[2] = noisy(((x + y + n * 512) % side) * 255.0 / side, random);
                }
            for (const auto& [list, format] : {std::pair{&jpeg, "jpeg"}, std::pair{&png, "png"}}) {
                const auto file = dir / fmt::format("pictures/p{}.{}", n, format == std::string("jpeg") ? "jpg" : "png");
                fs::create_directories(file.parent_path());
                if (auto written = (*images)->write_file(file, format, side, side, 3, pixels.data(), ""); !written)
                    failure = written.error();
                list->push_back(file);
            }
        }
        std::vector<float> floats(static_cast<std::size_t>(4096) * 2048 * 3);
        for (int n = 0; n < float_count && failure.empty(); ++n) {
            for (std::size_t i = 0; i < floats.size(); ++i)
                floats[i] = static_cast<float>((i % 12288) / 3072.0 * (1 + n)) + static_cast<float>(random() % 100) / 100.f;
            const auto file = dir / fmt::format("hdr/e{}.exr", n);
            fs::create_directories(file.parent_path());
            if (auto written = (*images)->write_float_file(file, "openexr", 4096, 2048, 3, floats.data(),
                                                           FloatFileOptions{.stored_type = "half"});
                !written)
                failure = written.error();
            exr.push_back(file);
        }
        for (int n = 0; n < float_count; ++n) {
            const auto file = dir / fmt::format("hdr/r{}.hdr", n);
            write_radiance(file, 8192, 4096, static_cast<std::uint32_t>(n));
            hdr.push_back(file);
        }
        // Noise defeats the run-length encoding: about 16,512 bytes a plane, 270 MB in all.
        large_hdr = dir / "hdr/large.hdr";
        write_radiance(large_hdr, 16384, 4096, 99);
    }

    // Written row by row, so that making the file does not raise the peak memory.
    static void write_radiance(const fs::path& file, std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
        std::ofstream out(file, std::ios::binary);
        out << radiance_header(fmt::format("-Y {} +X {}", height, width));
        const PixelAt pixel = [seed](std::uint32_t column, std::uint32_t row) {
            const std::uint32_t h = (column * 2654435761u) ^ (row * 40503u) ^ (seed * 97u);
            return Rgbe{static_cast<std::uint8_t>(h >> 3), static_cast<std::uint8_t>(h >> 11),
                        static_cast<std::uint8_t>(h >> 19), static_cast<std::uint8_t>(120 + (h >> 29))};
        };
        for (std::uint32_t row = 0; row < height; ++row) out << rle_scanline(width, row, pixel);
    }
};

Inputs& inputs() {
    static Inputs made;
    return made;
}

void remove_pair(const PreviewPathPair& pair) {
    std::error_code ignored;
    // Absent files are fine: only the next iteration's inputs matter.
    fs::remove(pair.thumbnail, ignored);
    fs::remove(pair.preview, ignored);
}

enum class Batch { jpeg, png, exr, hdr };

const std::vector<fs::path>& batch_files(Batch batch) {
    auto& in = inputs();
    switch (batch) {
    case Batch::jpeg: return in.jpeg;
    case Batch::png: return in.png;
    case Batch::exr: return in.exr;
    case Batch::hdr: return in.hdr;
    }
    return in.jpeg;
}

// One batch per iteration; `thumbnail_only` goes through the image branch, else the single entry.
void run_batch(benchmark::State& state, Batch batch, bool thumbnail_only, bool general_road_only) {
    if (!inputs().failure.empty()) {
        state.SkipWithError(inputs().failure.c_str());
        return;
    }
    const auto& files = batch_files(batch);
    const bool hdr = batch == Batch::exr || batch == Batch::hdr;
    const ScopedImageDecodeTrace road({.before_decode = {}, .general_road_only = general_road_only});
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto& file : files) remove_pair(hdr ? hdr_preview_paths(file) : texture_preview_cache_paths(file));
        state.ResumeTiming();
        for (const auto& file : files) {
            auto made = thumbnail_only ? decode_image_for_preview(file, false, true)
                                       : generate_local_preview_image(file, hdr ? "hdr" : "texture", false);
            if (!made) {
                state.SkipWithError(made.error().c_str());
                return;
            }
            benchmark::DoNotOptimize(made->thumbnail.data());
        }
    }
    state.counters["s_per_file"] = benchmark::Counter(static_cast<double>(files.size()),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

void sample_radiance_above_256_mib(benchmark::State& state) {
    const auto& file = inputs().large_hdr;
    const long before = peak_rss_kib();
    for (auto _ : state) {
        auto sampled = sample_radiance_hdr(file);
        if (!sampled) {
            state.SkipWithError(sampled.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(sampled->pixels.data());
    }
    state.counters["file_mib"] = static_cast<double>(fs::file_size(file)) / 1'048'576.0;
    state.counters["peak_rss_growth_mib"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
}

// A library whose settings choose the high-performance profile, its cache filled to the pair
// limit, on a disk the free-space seam makes large enough for every byte.
struct FullCache {
    test::ConfigSandbox sandbox;
    test::ScratchDir dir;
    extensions::ScopedFreeDiskSpaceForTest free_space{[](const fs::path&) { return std::uint64_t{1} << 50; }};

    FullCache() {
        test::ConfigSandbox::write(sandbox.config_dir() / "settings.json",
                                   "{\"rootDirectory\":\"" + dir.root().string() +
                                       "\",\"activeWorkspace\":\"blender\",\"previewCacheProfile\":\"highPerformance\"}");
        const fs::path temp = preview_cache_temp_dir();
        for (std::uint64_t n = 0; n < preview_cache_high_performance_max_pairs; ++n)
            test::write_cache_pair(temp / preview_cache_folder_names[n % 3], fmt::format("{:064x}", n * 2654435761u),
                                   1'700'000'000 + static_cast<std::int64_t>(n), 2048);
    }
};

FullCache& full_cache() {
    static FullCache made;
    return made;
}

void full_cache_status(benchmark::State& state) {
    full_cache();
    for (auto _ : state) {
        const auto status = preview_cache_status();
        if (status.used_pairs != preview_cache_high_performance_max_pairs) state.SkipWithError("the cache is not full");
    }
}

void full_cache_forced_enforcement(benchmark::State& state) {
    full_cache();
    for (auto _ : state) enforce_preview_cache_limits(true);
    if (preview_cache_status().used_pairs != preview_cache_high_performance_max_pairs)
        state.SkipWithError("the enforcement deleted pairs");
}

// 200 texture records in the blender workspace of a library of their own, each file a hard link to
// one of the benchmark's pictures (JPEG and PNG alternating).
struct TexturePage {
    static constexpr int size = 200;
    // The pictures first: their own settings then give way to the page's.
    const Inputs& in = inputs();
    test::ConfigSandbox sandbox;
    test::ScratchDir dir;
    std::vector<fs::path> files;
    std::vector<std::string> ids;
    std::string failure;

    TexturePage() {
        if (!in.failure.empty()) {
            failure = in.failure;
            return;
        }
        test::ConfigSandbox::write(sandbox.config_dir() / "settings.json",
                                   "{\"rootDirectory\":\"" + dir.root().string() + "\",\"activeWorkspace\":\"blender\"}");
        // A root in use: its layout is prepared, so nothing is moved or made afresh on the first call.
        test::ConfigSandbox::write(dir / "vantorel" / ".layout-v4-ready", "4");
        fs::create_directories(dir / "vantorel" / "blender");
        // 贴图 is a shared category: its records live in the shared library.
        const fs::path library = dir / "vantorel" / "shared";
        fs::create_directories(dir / "page");
        std::vector<LocalResourceFile> records;
        for (int n = 0; n < size; ++n) {
            const auto& source = n % 2 == 0 ? in.jpeg[(n / 2) % picture_count] : in.png[(n / 2) % picture_count];
            const fs::path file = dir / "page" / fmt::format("t{}{}", n, source.extension().string());
            fs::create_hard_link(source, file);
            LocalResourceFile record;
            record.resource_id = fmt::format("page-{}", n);
            record.title = fmt::format("Texture {}", n);
            record.category = "贴图";
            record.asset_type = "texture";
            record.file_type = n % 2 == 0 ? "JPG" : "PNG";
            record.file_path = file.string();
            record.import_mode = "managed";
            record.import_status = "ready";
            records.push_back(std::move(record));
            files.push_back(file);
            ids.push_back(records.back().resource_id);
        }
        test::write_records(library, records, {.updated_at = 1, .one_transaction = true, .invalidate_caches = true});
    }
};

TexturePage& texture_page() {
    static TexturePage made;
    return made;
}

// Every thumbnail of the page: the pair beside the file (these records keep their previews there)
// and the cache pair.
void remove_page_thumbnails(const TexturePage& page) {
    for (const auto& file : page.files) {
        remove_pair(texture_preview_cache_paths(file));
        if (const auto beside = sidecar_preview_paths(file, "jpg")) remove_pair(*beside);
    }
}

// The whole page asked for as the library pages ask, in calls of 8 ids; false (the benchmark
// skipped with the reason) when a call fails or a record is not answered.
bool ensure_page(benchmark::State& state, const TexturePage& page) {
    std::size_t answered = 0;
    for (std::size_t first = 0; first < page.ids.size(); first += preview::max_texture_preview_resources) {
        const std::vector<std::string> call(
            page.ids.begin() + static_cast<std::ptrdiff_t>(first),
            page.ids.begin() + static_cast<std::ptrdiff_t>(std::min(first + preview::max_texture_preview_resources, page.ids.size())));
        auto records = preview::ensure_texture_previews(call, true);
        if (!records) {
            state.SkipWithError(records.error().c_str());
            return false;
        }
        answered += records->size();
    }
    if (answered != page.ids.size()) {
        state.SkipWithError("not every record was answered");
        return false;
    }
    return true;
}

// Thumbnail making: every iteration starts without any thumbnail.
void ensure_texture_page_thumbnails(benchmark::State& state) {
    auto& page = texture_page();
    if (!page.failure.empty()) {
        state.SkipWithError(page.failure.c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        remove_page_thumbnails(page);
        state.ResumeTiming();
        if (!ensure_page(state, page)) return;
    }
    state.counters["s_per_file"] = benchmark::Counter(static_cast<double>(page.ids.size()),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

// The check alone: every thumbnail is current, so each call only confirms and answers them.
void ensure_texture_page_check(benchmark::State& state) {
    auto& page = texture_page();
    if (!page.failure.empty()) {
        state.SkipWithError(page.failure.c_str());
        return;
    }
    if (!ensure_page(state, page)) return;  // makes the thumbnails that are missing
    for (auto _ : state)
        if (!ensure_page(state, page)) return;
    state.counters["s_per_record"] = benchmark::Counter(static_cast<double>(page.ids.size()),
                                                        benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
    state.counters["load1"] = vantorel::bench::load_average_1min();
}

// ---- beside vipsthumbnail ------------------------------------------------------------------------

extern "C" char** environ;

double cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The first 20 PNG files above 200 KB under /usr/share, in path order: real textures where a game's
// data is installed (scripts/install-deps installs one).
const std::vector<fs::path>& real_textures() {
    static const std::vector<fs::path> found = [] {
        std::vector<fs::path> files;
        std::error_code ec;
        for (fs::recursive_directory_iterator it("/usr/share", fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            std::error_code ignored;
            if (it->is_regular_file(ignored) && it->path().extension() == ".png" && it->file_size(ignored) > 200'000)
                files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());
        if (files.size() > 20) files.resize(20);
        return files;
    }();
    return found;
}

std::string vipsthumbnail_path() {
    for (const char* folder : {"/usr/bin", "/usr/local/bin"})
        if (const fs::path candidate = fs::path(folder) / "vipsthumbnail"; fs::exists(candidate)) return candidate;
    return {};
}

// Runs a program to its end; false when it could not be started or did not exit with 0.
bool run_program(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int started = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

enum class PeerBatch { real_png, png, jpeg, exr };

const std::vector<fs::path>& peer_files(PeerBatch batch) {
    switch (batch) {
    case PeerBatch::real_png: return real_textures();
    case PeerBatch::png: return inputs().png;
    case PeerBatch::jpeg: return inputs().jpeg;
    case PeerBatch::exr: return inputs().exr;
    }
    return inputs().png;
}

// The batch's files, or none (the case skipped) when the inputs could not be made or found.
const std::vector<fs::path>* peer_batch_ready(benchmark::State& state, PeerBatch batch) {
    if (!inputs().failure.empty()) {
        state.SkipWithError(inputs().failure.c_str());
        return nullptr;
    }
    const auto& files = peer_files(batch);
    if (files.empty()) {
        state.SkipWithError("no real PNG textures under /usr/share (install extremetuxracer-data)");
        return nullptr;
    }
    return &files;
}

void report_wall_and_cpu(benchmark::State& state, double wall, double cpu, std::size_t files, double load) {
    const double runs = static_cast<double>(state.iterations());
    state.counters["wall_s"] = wall / runs;
    state.counters["cpu_s"] = cpu / runs;
    state.counters["files"] = static_cast<double>(files);
    state.counters["load1"] = load;
}

// Our pair of every file of the batch (in the cache, removed before each iteration).
void pair_beside_peer_ours(benchmark::State& state, PeerBatch batch) {
    const auto* ready = peer_batch_ready(state, batch);
    if (ready == nullptr) return;
    const auto& files = *ready;
    const bool hdr = batch == PeerBatch::exr;
    double wall = 0.0, cpu = 0.0;
    for (auto _ : state) {
        for (const auto& file : files) remove_pair(hdr ? hdr_preview_paths(file) : texture_preview_cache_paths(file));
        const double cpu_before = cpu_seconds(RUSAGE_SELF);
        const auto start = std::chrono::steady_clock::now();
        for (const auto& file : files) {
            auto made = generate_local_preview_image(file, hdr ? "hdr" : "texture", false);
            if (!made) {
                state.SkipWithError(made.error().c_str());
                return;
            }
        }
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += cpu_seconds(RUSAGE_SELF) - cpu_before;
    }
    report_wall_and_cpu(state, wall, cpu, files.size(), vantorel::bench::load_average_1min());
}

// vipsthumbnail making the same two sizes of the same files: one run per size over all files.
void pair_beside_peer_vipsthumbnail(benchmark::State& state, PeerBatch batch) {
    const std::string program = vipsthumbnail_path();
    if (program.empty()) {
        state.SkipWithError("vipsthumbnail is not installed (libvips-tools)");
        return;
    }
    const auto* ready = peer_batch_ready(state, batch);
    if (ready == nullptr) return;
    const auto& files = *ready;
    const fs::path out = inputs().dir / "vips-out";
    double wall = 0.0, cpu = 0.0;
    for (auto _ : state) {
        std::error_code ignored;
        fs::remove_all(out, ignored);  // absent the first time
        fs::create_directories(out);
        const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
        const auto start = std::chrono::steady_clock::now();
        for (const auto& [size, suffix] : {std::pair{1280, "preview"}, std::pair{320, "thumb"}}) {
            std::vector<std::string> arguments{program, "--size", std::to_string(size), "-o",
                                               (out / fmt::format("%s-{}.jpg[Q=78]", suffix)).string()};
            for (const auto& file : files) arguments.push_back(file.string());
            if (!run_program(arguments)) {
                state.SkipWithError("vipsthumbnail failed");
                return;
            }
        }
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
    }
    report_wall_and_cpu(state, wall, cpu, files.size(), vantorel::bench::load_average_1min());
}

#define PEER_CASES(name, batch)                                                                          \
    BENCHMARK_CAPTURE(pair_beside_peer_ours, name, batch)                                                 \
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true); \
    BENCHMARK_CAPTURE(pair_beside_peer_vipsthumbnail, name, batch)                                        \
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)

PEER_CASES(real_png_textures, PeerBatch::real_png);
PEER_CASES(png_4096, PeerBatch::png);
PEER_CASES(jpeg_4096, PeerBatch::jpeg);
PEER_CASES(exr_4096x2048, PeerBatch::exr);

BENCHMARK_CAPTURE(run_batch, jpeg_pair, Batch::jpeg, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_batch, jpeg_pair_full_decode_baseline, Batch::jpeg, false, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_batch, jpeg_thumbnail, Batch::jpeg, true, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_batch, jpeg_thumbnail_full_decode_baseline, Batch::jpeg, true, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_batch, png_pair, Batch::png, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_batch, png_thumbnail, Batch::png, true, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_batch, exr_pair, Batch::exr, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_batch, hdr_pair, Batch::hdr, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK(ensure_texture_page_thumbnails)->Unit(benchmark::kMillisecond);
BENCHMARK(ensure_texture_page_check)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(sample_radiance_above_256_mib)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(full_cache_status)->Unit(benchmark::kMillisecond);
BENCHMARK(full_cache_forced_enforcement)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace preview_bench
