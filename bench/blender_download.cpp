// The Blender package download: download_and_install_blender on a 300 MiB package from a
// loopback TLS release site (the archiver's start is faked), against a plain read of the same
// body through the same client. "MB/s" is the rate; the difference is what writing the package,
// the streaming SHA-256 and the progress events cost. Sha256Stream alone gives the hash's share,
// and the "events" counter how many progress events one download sent.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "dcc/blender_release_install.hpp"
#include "dcc/blender_releases.hpp"
#include "dcc/fake_release_site.hpp"
#include "support/scratch_dir.hpp"

// Each benchmark file keeps its names in a namespace of its own: the files are compiled in batches.
namespace blender_download_bench {
namespace {

using namespace vantorel;
namespace fs = std::filesystem;

constexpr std::size_t package_size = 300u << 20;
constexpr const char* package_name = "blender-4.2.3-linux-x64.tar.xz";
constexpr const char* package_path = "/release/Blender4.2/blender-4.2.3-linux-x64.tar.xz";

std::string package_bytes() {
    std::string bytes(package_size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return bytes;
}

// A private home and data folder, and the release site with the package published.
struct Setup {
    test::ScratchDir home;
    std::unique_ptr<test::FakeReleaseSite> server;
    std::unique_ptr<dcc::ScopedBlenderReleaseSite> site;

    Setup() {
        ::setenv("HOME", (home.root() / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home.root() / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home.root() / "data").c_str(), 1);
        server = std::make_unique<test::FakeReleaseSite>(home.root() / "site.pem");
        std::string body = package_bytes();
        server->set("/release/Blender4.2/", test::FakeReleaseSite::listing({package_name}));
        server->set("/release/Blender4.2/blender-4.2.3.sha256", base::bytes_sha256_hex(body) + "  " + package_name + "\n");
        server->set(package_path, test::FakeReply::of(std::move(body)));
        auto settings = server->site();
        settings.unpack = [](const dcc::BlenderUnpackRequest& request) -> std::expected<fs::path, std::string> {
            return request.programs_folder;
        };
        site = std::make_unique<dcc::ScopedBlenderReleaseSite>(std::move(settings));
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

void DownloadAndInstall(benchmark::State& state) {
    setup();
    const fs::path package = base::updates_dir_under(base::manager_root_directory()) / "blender" / package_name;
    std::atomic<std::int64_t> events = 0;
    const dcc::BlenderProgressSink emit = [&events](const DownloadProgress&) { ++events; };
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ignored;
        fs::remove(package, ignored);
        events = 0;
        state.ResumeTiming();
        const auto outcome = dcc::download_and_install_blender(emit, "4.2.3");
        if (!outcome) state.SkipWithError(outcome.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_size));
    state.counters["events"] = static_cast<double>(events.load());
}

void PlainRead(benchmark::State& state) {
    setup();
    auto client = dcc::release_site_http_client();
    if (!client) throw std::runtime_error(client.error());
    base::HttpRequest request;
    request.url = std::string("https://localhost") + package_path;
    for (auto _ : state) {
        std::size_t received = 0;
        const base::HttpBodyReader reader = [&received](const base::HttpResponseHead&, std::string_view piece) {
            received += piece.size();
            return true;
        };
        const auto reply = (*client)->send_streaming(request, reader);
        if (!reply || received != package_size) state.SkipWithError("the plain read failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_size));
}

void Sha256Stream(benchmark::State& state) {
    const std::string bytes = package_bytes();
    for (auto _ : state) {
        base::Sha256Stream hash;
        for (std::size_t offset = 0; offset < bytes.size(); offset += 16384)
            hash.update(std::string_view(bytes).substr(offset, 16384));
        benchmark::DoNotOptimize(hash.finish_hex());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_size));
}

}  // namespace

BENCHMARK(DownloadAndInstall)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(PlainRead)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Sha256Stream)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace blender_download_bench
