// Model downloads: download_to_verified_file of a 2 GiB body from the loopback TLS fake of the
// model host, in 256 KiB pieces with the SHA-256 taken while writing, then flushed to disk and
// committed ("bytes_per_second" from the bytes written).
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "comfyui/download_agent.hpp"
#include "comfyui/verified_download.hpp"
#include "fakes/fake_github.hpp"
#include "support/scratch_dir.hpp"

// Each benchmark file keeps its names in a namespace of its own: the files are compiled in batches.
namespace model_download_bench {
namespace {

using namespace vantorel;
namespace fs = std::filesystem;

constexpr std::uint64_t body_size = 2ull << 30;

struct Setup {
    test::ScratchDir dir;
    std::unique_ptr<test::FakeGithub> hosts;
    std::unique_ptr<comfyui::ScopedPinnedAgentSeams> seams;
    fs::path folder = dir.root() / "models";

    Setup() {
        hosts = std::make_unique<test::FakeGithub>(dir.root());
        hosts->set("models.test/model.safetensors", test::GithubReply::generated(body_size));
        seams = std::make_unique<comfyui::ScopedPinnedAgentSeams>(hosts->seams());
        fs::create_directories(folder);
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

void BM_DownloadToVerifiedFile(benchmark::State& state) {
    auto& s = setup();
    const auto url = platform::parse_url("https://models.test/model.safetensors");
    const comfyui::ModelDownloadTarget target{"model.safetensors", s.folder, s.folder / "model.safetensors",
                                              std::nullopt};
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        fs::remove(target.target_path);
        auto response = comfyui::request_model_download(*url);
        if (!response) {
            state.SkipWithError(response.error().c_str());
            return;
        }
        comfyui::ComfyUiDownloadReporter reporter({}, "bench", std::make_shared<std::atomic<bool>>(false));
        const auto written = comfyui::download_to_verified_file(*response, target, reporter);
        if (!written) {
            state.SkipWithError(written.error().c_str());
            return;
        }
        bytes += written->bytes;
    }
    fs::remove(target.target_path);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DownloadToVerifiedFile)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

}  // namespace model_download_bench
