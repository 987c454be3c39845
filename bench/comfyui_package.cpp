// The portable ComfyUI package: write_package_download of a 1 GiB body from the loopback TLS
// fake of the release-asset host ("MB/s" from the bytes written), and the listing and the
// extraction through bsdtar of a generated 7z archive in the portable layout with 20,000 files
// of about 25 KB each (about 500 MB, stored without compression so that the archiver's reading
// and writing is measured, not LZMA).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "comfyui/portable_download.hpp"
#include "comfyui/portable_package.hpp"
#include "comfyui/portable_release.hpp"
#include "fakes/fake_github.hpp"
#include "support/scratch_dir.hpp"

// Each benchmark file keeps its names in a namespace of its own: the files are compiled in batches.
namespace comfyui_package_bench {
namespace {

using namespace vantorel;
namespace fs = std::filesystem;

constexpr std::uint64_t body_size = 1ull << 30;
constexpr int archive_files = 20'000;
constexpr std::size_t file_size = 25'000;

struct Setup {
    test::ScratchDir dir;
    std::unique_ptr<test::FakeGithubScope> fake;
    fs::path archive = dir.root() / "portable.7z";

    Setup() {
        fake = std::make_unique<test::FakeGithubScope>(dir.root());
        fake->github.set("assets.github.test/package", test::GithubReply::generated(body_size));

        const fs::path tree = dir.root() / "tree";
        std::string bytes(file_size, '\0');
        for (int i = 0; i < archive_files; ++i) {
            for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = test::generated_byte(b + static_cast<std::size_t>(i));
            const fs::path file = tree / "ComfyUI_windows_portable" / "ComfyUI" / ("folder" + std::to_string(i / 500)) /
                                  ("file" + std::to_string(i) + ".bin");
            fs::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << bytes;
        }
        fs::create_directories(tree / "ComfyUI_windows_portable/python_embeded");
        std::ofstream(tree / "ComfyUI_windows_portable/ComfyUI/main.py") << "print('main')\n";
        std::ofstream(tree / "ComfyUI_windows_portable/python_embeded/python.exe") << "MZ";
        const std::string make = "cd '" + tree.string() + "' && bsdtar --format 7zip --options 7zip:compression=store -cf '" +
                                 archive.string() + "' ComfyUI_windows_portable";
        if (std::system(make.c_str()) != 0) throw std::runtime_error("bsdtar could not make the benchmark archive");
        fs::remove_all(tree);
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

void BM_WritePackageDownload(benchmark::State& state) {
    auto& s = setup();
    const auto url = platform::parse_url("https://assets.github.test/package");
    const fs::path temp = s.dir.root() / "comfyui-portable.7z";
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        fs::remove(temp);
        auto response = comfyui::download_official_package(*url, std::nullopt);
        if (!response) {
            state.SkipWithError("the fetch failed");
            return;
        }
        comfyui::ComfyUiDownloadReporter reporter({}, "bench", nullptr);
        const auto written = comfyui::write_package_download(**response, temp, "package", body_size, &reporter);
        if (!written) {
            state.SkipWithError(written.error().c_str());
            return;
        }
        bytes += *written;
    }
    fs::remove(temp);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WritePackageDownload)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_ListPackageEntries(benchmark::State& state) {
    auto& s = setup();
    std::size_t entries = 0;
    for (auto _ : state) {
        const auto listed = comfyui::list_package_entries(s.archive);
        if (!listed || !comfyui::check_portable_package_entries(*listed)) {
            state.SkipWithError("the listing failed");
            return;
        }
        entries = listed->size();
    }
    state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ListPackageEntries)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ExtractPackage(benchmark::State& state) {
    auto& s = setup();
    const fs::path destination = s.dir.root() / "extracted";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(destination);
        fs::create_directories(destination);
        state.ResumeTiming();
        if (!comfyui::extract_package(s.archive, destination)) {
            state.SkipWithError("the extraction failed");
            return;
        }
    }
    fs::remove_all(destination);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * archive_files * file_size);
}
BENCHMARK(BM_ExtractPackage)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

}  // namespace comfyui_package_bench
