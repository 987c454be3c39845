// A 256 MiB resource download from the loopback fake maker site through
// download_resource_into_library: the first request, the reserved partial file, the 64 KiB
// transfer loop with its progress rule, the commit and the record. "MB/s" is the rate and
// "events" the number of progress events of one download: at most 101 percent changes plus the
// closing one, fewer when the interval holds them back.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "account/account_states.hpp"
#include "account/resource_download.hpp"
#include "account/web_api.hpp"
#include "support/fake_maker_site.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

// Each benchmark file keeps its names in a namespace of its own: the files are compiled in batches.
namespace maker_download_bench {
namespace {

using namespace vantorel;
namespace fs = std::filesystem;

constexpr std::size_t body_size = std::size_t{256} << 20;

struct Setup {
    test::LibrarySandbox library;
    test::ScratchDir scratch;
    test::FakeMakerSite site{scratch.root() / "ca.pem"};
    account::ScopedWebApiClient client{site.client()};

    Setup() {
        std::string body(body_size, '\0');
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
        test::FakeMakerSite::Reply reply(200, "application/zip", std::move(body));
        reply.announced = body_size;
        site.reply("/files/bench.zip", std::move(reply));
        **account::client_access_token_cache().lock() = std::string(40, 'a');
    }
};

void BM_ResourceDownload(benchmark::State& state) {
    static Setup setup;
    account::ResourceDownloadRequest request;
    request.url = "https://www.vantorel.com/files/bench.zip";
    request.resource_id = "bench";
    request.title = "Bench";
    request.category = "模型";
    std::size_t events = 0;
    for (auto _ : state) {
        events = 0;
        const auto record = account::download_resource_into_library(
            [&events](const DownloadProgress&) { ++events; }, request, library::current_library_workspace());
        if (!record) throw std::runtime_error(record.error());
        state.PauseTiming();
        fs::remove(record->file_path);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_size));
    state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_ResourceDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

}  // namespace maker_download_bench
