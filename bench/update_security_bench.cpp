// The update package checks at their sizes: sha256_hex_of_file over a 512 MiB file (the ceiling of
// an update package), streamed in 64 KiB blocks, and reserve_unique_download_target in a folder
// that already holds setup.msi and setup-2.msi … setup-10000.msi, so every reservation walks
// 10,000 taken names before it claims setup-10001.msi and drops it again.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "support/scratch_dir.hpp"
#include "update/download_target.hpp"
#include "update/update_security.hpp"

// Each benchmark file keeps its names in a namespace of its own: the files are compiled in batches.
namespace update_security_bench {
namespace {

using namespace vantorel;
namespace fs = std::filesystem;

constexpr std::size_t package_size = 512u << 20;

void write_package(const fs::path& file) {
    std::string block(1u << 20, '\0');
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create the package file");
    for (std::size_t written = 0; written < package_size; written += block.size()) {
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(((written + i) * 131 + i / 7) & 0xff);
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
            throw std::runtime_error("cannot write the package file");
    }
    ::close(fd);
}

void BM_Sha256OfUpdatePackage(benchmark::State& state) {
    test::ScratchDir dir;
    const fs::path file = dir / "package.msi";
    write_package(file);
    for (auto _ : state) {
        auto digest = update::sha256_hex_of_file(file);
        if (!digest) state.SkipWithError(digest.error().c_str());
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_size));
}
BENCHMARK(BM_Sha256OfUpdatePackage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReserveAfterTenThousandNames(benchmark::State& state) {
    test::ScratchDir dir;
    for (int n = 1; n <= 10'000; ++n) {
        const std::string name = n == 1 ? "setup.msi" : "setup-" + std::to_string(n) + ".msi";
        const int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot create " + name);
        ::close(fd);
    }
    for (auto _ : state) {
        auto reservation = update::reserve_unique_download_target(dir / "setup.msi");
        if (!reservation || reservation->target_path.filename() != "setup-10001.msi")
            state.SkipWithError("the reservation did not take setup-10001.msi");
        benchmark::DoNotOptimize(reservation);
    }
}
BENCHMARK(BM_ReserveAfterTenThousandNames)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace update_security_bench
