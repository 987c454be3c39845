// A 256 MiB update package from a loopback HTTP server through UpdatePackageDownload: the
// metadata check, the streamed write with its SHA-256 and progress rule, the digest and
// signature checks over the received bytes and the commit. "bytes_per_second" is the rate and
// "events" the number of progress events of one download.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/file_utils.hpp"
#include "support/library_sandbox.hpp"
#include "support/local_http_server.hpp"
#include "update/ed25519_signature.hpp"
#include "update/test_signer.hpp"
#include "update/update_download.hpp"

// Each benchmark file keeps its names in a namespace of its own: the files are compiled in batches.
namespace update_download_bench {
namespace {

using namespace vantorel;
namespace fs = std::filesystem;

constexpr std::size_t body_size = std::size_t{256} << 20;
constexpr std::string_view key_label = "bench-update-key-label1";
constexpr std::string_view format_line = "bench-update-text1";

struct Setup {
    test::LibrarySandbox library;
    test::TestSigner signer;
    std::shared_ptr<const std::string> body;
    std::unique_ptr<test::LocalHttpServer> server;
    update::UpdateDownloadRequest request;

    Setup() {
        auto bytes = std::make_shared<std::string>(body_size, '\0');
        for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
        body = bytes;
        auto http = std::make_unique<httplib::Server>();
        http->Get("/bench.msi", [body = body](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(body->size(), "application/octet-stream",
                                     [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         sink.write(body->data() + offset, std::min<std::size_t>(length, 1 << 20));
                                         return true;
                                     });
        });
        server = std::make_unique<test::LocalHttpServer>(std::move(http));
        const std::string digest = base::bytes_sha256_hex(*body);
        request = {server->url("/bench.msi"), "", "bench", digest, "0.2.14",
                   signer.sign(update::signed_digest_text(format_line, key_label, "0.2.14", digest)),
                   std::string(key_label), "ed25519"};
    }
};

void BM_UpdatePackageDownload(benchmark::State& state) {
    static Setup setup;
    update::UpdateDownloadSettings settings;
    settings.signing_key = {setup.signer.public_key_text(), std::string(key_label), std::string(format_line)};
    const update::UpdatePackageDownload download(std::move(settings));
    std::size_t events = 0;
    for (auto _ : state) {
        events = 0;
        const auto saved = download.run(setup.request, [&events](const DownloadProgress&) { ++events; });
        if (!saved) throw std::runtime_error(saved.error());
        state.PauseTiming();
        fs::remove(*saved);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_size));
    state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_UpdatePackageDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

}  // namespace update_download_bench
