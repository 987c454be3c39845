// The streaming Radiance sampler on a large environment map (8192 × 4096, about 130 MB of
// run-length-encoded scanlines): throughput, and the process's peak memory, which must stay flat
// (one scanline and the 1280 × 640 output) however large the file is.
#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "preview/files/hdr_previews.hpp"
#include "support/radiance_files.hpp"
#include "support/scratch_dir.hpp"

// Each benchmark file keeps its names in a namespace of its own: the files are compiled in batches.
namespace hdr_sampler_bench {
namespace {

using namespace vantorel;
using namespace vantorel::test::radiance;

long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void sample_large_radiance_file(benchmark::State& state) {
    const test::ScratchDir dir;
    const auto file = dir / "large.hdr";
    const std::uint32_t width = 8192;
    const std::uint32_t height = 4096;
    {
        // Written row by row, so that making the file does not raise the peak either.
        std::ofstream out(file, std::ios::binary);
        out << radiance_header("-Y 4096 +X 8192");
        const PixelAt pixel = [](std::uint32_t column, std::uint32_t row) {
            return Rgbe{static_cast<std::uint8_t>(column * 7 + row), static_cast<std::uint8_t>(column / 16),
                        static_cast<std::uint8_t>(row / 16), static_cast<std::uint8_t>(128 + (column + row) % 8)};
        };
        for (std::uint32_t row = 0; row < height; ++row) out << rle_scanline(width, row, pixel);
    }
    const auto bytes = std::filesystem::file_size(file);
    const long before = peak_rss_kib();
    for (auto _ : state) {
        auto sampled = preview::sample_radiance_hdr(file);
        if (!sampled) {
            state.SkipWithError(sampled.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(sampled->pixels.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["peak_rss_growth_mib"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
}

BENCHMARK(sample_large_radiance_file)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace hdr_sampler_bench
