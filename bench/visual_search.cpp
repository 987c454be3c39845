// The visual search's per-image cost and its model download.
//
// - EmbedPreview: decode plus embedding of one 512 × 512 preview (PNG or JPEG) with the tiny test
//   model, so the figure is the decode and preprocessing around a (nearly free) model run;
// - DecodeLargeJpeg: the full decode of a 4096 × 4096 JPEG alone;
// - InstallModel: install_visual_search_model on a body of the published model's size
//   (351,686,194 bytes) from a loopback TLS server, with its SHA-256 check; "MB/s" is the rate.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/file_utils.hpp"
#include "preview/image_library.hpp"
#include "search/image_embedding.hpp"
#include "search/visual_search_image.hpp"
#include "search/visual_search_model.hpp"
#include "support/local_http_server.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel;
namespace fs = std::filesystem;

// A photo-like picture: smooth gradients with a few edges.
std::vector<std::uint8_t> picture(int side) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side) * side * 3);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            for (int c = 0; c < 3; ++c)
                pixels[(static_cast<std::size_t>(y) * side + x) * 3 + c] = static_cast<std::uint8_t>(
                    128 + 100 * std::sin(0.02 * x * (c + 1) + 0.03 * y) * ((x / 37 + y / 53) % 2 ? 1 : -0.5));
    return pixels;
}

// The encoded bytes of a generated picture in the named format.
std::string encoded(const char* format, int side) {
    test::ScratchDir dir;
    const fs::path file = dir.root() / "picture";
    auto library = preview::image_library();
    if (!library) throw std::runtime_error(library.error());
    const auto pixels = picture(side);
    if (auto written = (*library)->write_file(file, format, side, side, 3, pixels.data(), ""); !written)
        throw std::runtime_error(written.error());
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void EmbedPreview(benchmark::State& state, const char* format) {
    const std::string bytes = encoded(format, 512);
    auto session = search::create_visual_search_session(
        fs::path(VANTOREL_TEST_FIXTURES) / "models" / "tiny-embedding.onnx", 2);
    if (!session) {
        state.SkipWithError(session.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto image = search::decode_visual_search_image(as_bytes(bytes));
        if (!image) {
            state.SkipWithError(image.error().c_str());
            return;
        }
        auto embedding = search::compute_image_embedding(*session, *image);
        if (!embedding) {
            state.SkipWithError(embedding.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(embedding->data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(EmbedPreview, png_512, "png")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EmbedPreview, jpeg_512, "jpeg")->Unit(benchmark::kMillisecond);

void DecodeLargeJpeg(benchmark::State& state) {
    const std::string bytes = encoded("jpeg", 4096);
    for (auto _ : state) {
        auto image = search::decode_visual_search_image(as_bytes(bytes));
        if (!image) {
            state.SkipWithError(image.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(image->width);
    }
}
BENCHMARK(DecodeLargeJpeg)->Unit(benchmark::kMillisecond);

// The served body: a repeating 1 MiB pattern cut to the published size.
constexpr std::uint64_t model_size = 351'686'194;

std::string body_sha256(const std::string& pattern) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    for (std::uint64_t done = 0; done < model_size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(pattern.size(), model_size - done));
        EVP_DigestUpdate(ctx.get(), pattern.data(), n);
        done += n;
    }
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    std::array<std::uint8_t, 32> bytes{};
    std::copy(digest, digest + 32, bytes.begin());
    return base::bytes32_to_hex(bytes);
}

void InstallModel(benchmark::State& state) {
    test::ScratchDir home;
    const char* old_config = ::getenv("XDG_CONFIG_HOME");
    const std::string saved = old_config != nullptr ? old_config : "";
    ::setenv("XDG_CONFIG_HOME", (home.root() / "config").c_str(), 1);

    std::string pattern(1 << 20, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 131) >> 3);
    test::TestCertificate certificate(home.root() / "authority.pem");
    auto server = certificate.make_server();
    server->Get("/downloads/models/clip-vit-b32-vision-1.onnx", [&pattern](const httplib::Request&,
                                                                          httplib::Response& res) {
        res.set_content_provider(model_size, "application/octet-stream",
                                 [&pattern](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     const std::size_t at = offset % pattern.size();
                                     const std::size_t n = std::min(length, pattern.size() - at);
                                     return sink.write(pattern.data() + at, n);
                                 });
    });
    test::LocalHttpServer local(std::move(server), true);

    search::VisualSearchModelConfig config;
    config.expected_sha256 = body_sha256(pattern);
    config.web_host = "localhost:" + std::to_string(local.port());
    config.download_client = [pem = certificate.pem_file().string()] {
        auto settings = base::shared_download_http_client_settings();
        settings.ca_file = pem;
        return base::HttpClient::build(settings);
    };
    search::ScopedVisualSearchModelConfig scoped(config);
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ignored;
        fs::remove(search::visual_search_model_path(), ignored);
        state.ResumeTiming();
        auto status = search::install_visual_search_model();
        if (!status || !status->installed) {
            state.SkipWithError(status ? "not installed" : status.error().c_str());
            break;
        }
    }
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(model_size) / 1'048'576.0 * state.iterations(),
                                                benchmark::Counter::kIsRate);
    if (old_config != nullptr)
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}
BENCHMARK(InstallModel)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace
