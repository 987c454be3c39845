// The 3ds Max material preview scene download: a 100 MiB body from a loopback TLS server through
// the download step of ensure_max_preview_scene (pinned client, streaming SHA-256, the download
// file, a stop check with a 5,000-item queue file before every 128 KiB block), against a bare
// libcurl transfer of the same body that keeps nothing and checks nothing. The archive's digest
// is set to match nothing, so each run ends right after the download step with the digest
// message. "MB/s" is the rate; StopCheck times one stop check, and "blocks" says how many of
// them one download makes, which gives the checks' share of the download.
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/vendor_site.hpp"
#include "preview/files/preview_states.hpp"
#include "preview/files/render_queue_store.hpp"
#include "preview/max_preview_scene.hpp"
#include "support/library_sandbox.hpp"
#include "support/local_http_server.hpp"
#include "support/render_queue_items.hpp"
#include "support/scratch_dir.hpp"

// Each benchmark file keeps its names in a namespace of its own: the files are compiled in batches.
namespace preview_scene_download_bench {
namespace {

using namespace vantorel;
namespace fs = std::filesystem;

constexpr std::size_t body_size = 104'857'600;
constexpr const char* scene_path = "/downloads/material-preview/max-material-preview-v1.zip";

struct Setup {
    test::LibrarySandbox library{"max"};
    test::ScratchDir home;
    std::unique_ptr<test::TestCertificate> certificate;
    std::unique_ptr<test::LocalHttpServer> server;
    std::unique_ptr<base::ScopedVendorWebHost> host;
    std::unique_ptr<preview::ScopedMaxPreviewSceneConfig> config;
    std::string body;

    Setup() {
        body.resize(body_size);
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + i / 7) & 0xff);

        // The active workspace's queue file with 5,000 items.
        std::vector<ResourceRenderQueueItem> items;
        for (int i = 0; i < 5000; ++i) items.push_back(test::queue_item("material-" + std::to_string(i)));
        const auto queue = preview::render_queue_path_for_workspace("max");
        if (!queue) throw std::runtime_error(queue.error());
        auto lock = preview::render_queue_file_lock().lock_ignoring_poison();
        if (!preview::save_render_queue_store(lock, *queue, test::queue_of(std::move(items), true)))
            throw std::runtime_error("queue file not written");

        certificate = std::make_unique<test::TestCertificate>(home.root() / "ca.pem");
        auto https = certificate->make_server();
        https->Get(scene_path, [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(body.size(), "application/zip",
                                     [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         return sink.write(body.data() + offset, std::min<std::size_t>(length, 1 << 20));
                                     });
        });
        server = std::make_unique<test::LocalHttpServer>(std::move(https), true);
        host = std::make_unique<base::ScopedVendorWebHost>("localhost");

        preview::MaxPreviewSceneConfig c;
        c.host = "localhost";
        c.expected_size = body.size();
        c.expected_sha256 = std::string(64, '0');
        c.client.resolver = [](const std::string&, std::uint16_t) {
            return std::expected<std::vector<preview::IpAddress>, std::string>(
                std::vector<preview::IpAddress>{platform::Url::Ipv4{0x7f000001}});
        };
        c.client.address_admitted = [](const preview::IpAddress&) { return true; };
        c.client.ca_file = certificate->pem_file().string();
        c.client.connect_to = {connect_to()};
        config = std::make_unique<preview::ScopedMaxPreviewSceneConfig>(std::move(c));
    }

    std::string connect_to() const { return "localhost:443:127.0.0.1:" + std::to_string(server->port()); }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

void BM_SceneDownloadStep(benchmark::State& state) {
    Setup& s = setup();
    const fs::path scene = s.home.root() / "scene" / "corona" / "v4";
    for (auto _ : state) {
        const auto result = preview::ensure_max_preview_scene(scene, 0);
        if (result || !result.error().starts_with("3ds Max 高质量材质预览场景 SHA-256 校验失败"))
            state.SkipWithError(result ? "installed" : result.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_size));
    state.counters["blocks"] = static_cast<double>(body_size / 131'072);
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void BM_BareLibcurlTransfer(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        CURL* easy = curl_easy_init();
        curl_slist* connect_to = curl_slist_append(nullptr, s.connect_to().c_str());
        curl_easy_setopt(easy, CURLOPT_URL, (std::string("https://localhost") + scene_path).c_str());
        curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
        curl_easy_setopt(easy, CURLOPT_CAINFO, s.certificate->pem_file().c_str());
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 131072L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
        const CURLcode rc = curl_easy_perform(easy);
        curl_slist_free_all(connect_to);
        curl_easy_cleanup(easy);
        if (rc != CURLE_OK) state.SkipWithError(curl_easy_strerror(rc));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_size));
}

void BM_StopCheck(benchmark::State& state) {
    setup();
    for (auto _ : state) benchmark::DoNotOptimize(preview::render_run_interrupt_requested());
}

BENCHMARK(BM_SceneDownloadStep)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareLibcurlTransfer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StopCheck)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace preview_scene_download_bench
