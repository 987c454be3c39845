/*
 * Follows a picture through visual search: it is resized and cropped to a 224 by 224 normalised
 * tensor, run through an ONNX model, and the output is scaled to unit length. The early tests
 * check the tensor and the scaling alone, mostly with solid colours whose results can be computed
 * exactly. The session tests then push pictures through small fixture models, covering both usable
 * and unusable outputs. The last two tests write real image files and decode them again before
 * embedding, so they also depend on the image library. Sessions share one ONNX Runtime
 * environment, which the thread-count test creates before it measures.
 */
#include "search/image_embedding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/file_io.hpp"
#include "preview/files/image_library.hpp"
#include "search/onnx_runtime.hpp"
#include "support/config_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel::search {
namespace {

namespace fs = std::filesystem;

constexpr std::array<float, 3> mean{0.48145466f, 0.4578275f, 0.40821073f};
constexpr std::array<float, 3> deviation{0.26862954f, 0.26130258f, 0.27577711f};
// One channel holds 50176 values. The tensor stores red, green and blue one after the other, so
// channel c starts at c * plane.
constexpr std::size_t plane = 224 * 224;

fs::path fixture_model(const char* name) { return fs::path(VANTOREL_TEST_FIXTURES) / "models" / name; }

// The channel count is the length of the given pixel: {77, 0} makes a grey and alpha picture, {10,
// 20, 30} an RGB one.
VisualSearchImage solid_u8(int width, int height, std::vector<std::uint8_t> pixel) {
    const int channels = static_cast<int>(pixel.size());
    std::vector<std::uint8_t> pixels;
    pixels.reserve(static_cast<std::size_t>(width) * height * channels);
    for (int i = 0; i < width * height; ++i) pixels.insert(pixels.end(), pixel.begin(), pixel.end());
    return VisualSearchImage{width, height, channels, std::move(pixels)};
}

// A photo-like picture: smooth gradients with a few edges.
std::vector<std::uint8_t> picture(int width, int height, int channels) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                // The integer divisions cut the picture into 37 by 53 tiles, and neighbouring
                // tiles use factors of opposite sign, which makes the edges. The result stays
                // between 28 and 228, so the cast to a byte cannot overflow.
                const double v = 128 + 100 * std::sin(0.02 * x * (c + 1) + 0.03 * y) * ((x / 37 + y / 53) % 2 ? 1 : -0.5);
                pixels[(static_cast<std::size_t>(y) * width + x) * channels + c] = static_cast<std::uint8_t>(v);
            }
    return pixels;
}

// Works in float from start to end because the tests compare with exact equality; doing this in
// double could differ in the last bit. For red, 0 gives about -1.79 and 255 about 1.93.
float expected_value(std::uint8_t v, int c) { return (static_cast<float>(v) / 255.0f - mean[c]) / deviation[c]; }

TEST(EmbeddingInput, CoverResizeAndCentreCrop) {
    struct Case {
        int width, height, resized_width, resized_height, crop_x, crop_y;
    };
    // The shorter side becomes 224 and the surplus of the longer side is cut equally at both ends.
    // For 1000 x 500 the scale is 0.448, giving 448 x 224 and an offset of (448 - 224) / 2 = 112.
    // At 225 x 224 the surplus is a single column, and half of it rounds down to 0.
    for (const Case& c : {Case{1000, 500, 448, 224, 112, 0}, Case{500, 1000, 224, 448, 0, 112},
                          Case{100, 100, 224, 224, 0, 0}, Case{225, 224, 225, 224, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        const auto input = prepare_embedding_input(solid_u8(c.width, c.height, {10, 20, 30}));
        EXPECT_EQ(input.resized_width, c.resized_width);
        EXPECT_EQ(input.resized_height, c.resized_height);
        EXPECT_EQ(input.crop_x, c.crop_x);
        EXPECT_EQ(input.crop_y, c.crop_y);
        ASSERT_EQ(input.tensor.size(), 3 * plane);
    }
}

TEST(EmbeddingInput, ValuesAreNormalisedPerChannelPlane) {
    // The picture has to shrink from 300 x 200, so this also shows that resampling leaves a
    // constant colour unchanged to the last bit, at the borders too.
    const auto input = prepare_embedding_input(solid_u8(300, 200, {10, 128, 250}));
    const std::array<std::uint8_t, 3> rgb{10, 128, 250};
    for (int c = 0; c < 3; ++c)
        for (std::size_t i = 0; i < plane; ++i)
            ASSERT_EQ(input.tensor[c * plane + i], expected_value(rgb[c], c)) << "channel " << c << " value " << i;
}

TEST(EmbeddingInput, PlanesAreRedGreenBlueAndAlphaIsDropped) {
    struct Case {
        const char* name;
        VisualSearchImage image;
        std::array<std::uint8_t, 3> rgb;
    };
    // Alpha is dropped, not multiplied in: fully transparent red stays 255 and grey 77 with alpha
    // 0 stays 77. A grey value fills all three planes. Wider pixel types are brought to the 8-bit
    // scale first, so 65535 becomes 255 and 0.5 becomes 127.5, rounded up to 128. The vector
    // lengths are 40 * 40 * 1 = 1600 and 40 * 40 * 3 = 4800.
    const std::vector<Case> cases = {
        {"red, transparent", solid_u8(50, 60, {255, 0, 0, 0}), {255, 0, 0}},
        {"green", solid_u8(50, 60, {0, 255, 0}), {0, 255, 0}},
        {"blue, opaque", solid_u8(50, 60, {0, 0, 255, 255}), {0, 0, 255}},
        {"grey with alpha", solid_u8(50, 60, {77, 0}), {77, 77, 77}},
        {"16-bit grey", VisualSearchImage{40, 40, 1, std::vector<std::uint16_t>(1600, 65535)}, {255, 255, 255}},
        {"float RGB", VisualSearchImage{40, 40, 3, std::vector<float>(4800, 0.5f)}, {128, 128, 128}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto input = prepare_embedding_input(c.image);
        for (int ch = 0; ch < 3; ++ch) {
            // The first and last value of a plane are enough for a solid colour: a wrong plane
            // order or interleaved channels would put another channel's value at one of them.
            EXPECT_EQ(input.tensor[ch * plane], expected_value(c.rgb[ch], ch)) << "channel " << ch;
            EXPECT_EQ(input.tensor[ch * plane + plane - 1], expected_value(c.rgb[ch], ch)) << "channel " << ch;
        }
    }
}

TEST(EmbeddingInput, ThePictureSurvivesTheResize) {
    // A left half black and a right half white stay so after shrinking, away from the edge.
    VisualSearchImage image{800, 400, 1, std::vector<std::uint8_t>(800 * 400, 0)};
    auto& pixels = std::get<std::vector<std::uint8_t>>(image.pixels);
    for (int y = 0; y < 400; ++y)
        for (int x = 400; x < 800; ++x) pixels[y * 800 + x] = 255;
    const auto input = prepare_embedding_input(image);  // 448 × 224, columns 112..335
    // The black and white halves meet at column 400 of 800, which is column 224 after the resize
    // and column 112 after the crop. Columns 10 and 213 lie about 100 columns away on either side,
    // out of reach of the blur that resampling adds at the edge.
    EXPECT_EQ(input.tensor[100 * 224 + 10], expected_value(0, 0));
    EXPECT_EQ(input.tensor[100 * 224 + 213], expected_value(255, 0));
}

TEST(NormalizeEmbedding, Cases) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<float> values;
        bool valid;
    };
    // A vector is refused when its length is not finite or is too small to divide by. The limit
    // itself is refused as well: 1.1920929e-7 is the float epsilon. For {3, -4} the length is 5,
    // which gives {0.6, -0.8}.
    for (const Case& c : {Case{"empty", {}, false}, Case{"all zero", {0.0f, 0.0f}, false},
                          Case{"norm at epsilon", {1.1920929e-7f}, false}, Case{"a NaN", {1.0f, nan}, false},
                          Case{"infinite", {std::numeric_limits<float>::infinity()}, false},
                          Case{"ordinary", {3.0f, -4.0f}, true}}) {
        SCOPED_TRACE(c.name);
        const auto out = normalize_embedding(c.values);
        if (!c.valid) {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error(), "智能搜图模型返回了无效的图像特征");
        } else {
            ASSERT_TRUE(out) << out.error();
            EXPECT_EQ(*out, (std::vector<float>{0.6f, -0.8f}));
        }
    }
}

// Sums in double so that rounding over 512 squares stays far below the 1e-5 tolerance of the
// callers.
float length_of(const std::vector<float>& values) {
    double sum = 0;
    for (const float v : values) sum += static_cast<double>(v) * v;
    return static_cast<float>(std::sqrt(sum));
}

// Each fixture model loads without error; what differs is the answer it gives, so the failures
// below must come from compute_image_embedding and not from creating the session.
TEST(VisualSearchSession, ModelsAndTheirAnswers) {
    const auto image = solid_u8(320, 240, {200, 90, 30});
    {
        auto session = create_visual_search_session(fixture_model("tiny-embedding.onnx"), 2);
        ASSERT_TRUE(session) << session.error();
        const auto embedding = compute_image_embedding(*session, image);
        ASSERT_TRUE(embedding) << embedding.error();
        EXPECT_EQ(embedding->size(), 512u);
        EXPECT_NEAR(length_of(*embedding), 1.0f, 1e-5f);
    }
    {
        // A length other than 512 is passed on unchanged, so code that needs a fixed length has to
        // check it itself.
        auto session = create_visual_search_session(fixture_model("embedding-511.onnx"), 2);
        ASSERT_TRUE(session) << session.error();
        const auto embedding = compute_image_embedding(*session, image);
        ASSERT_TRUE(embedding) << embedding.error();
        EXPECT_EQ(embedding->size(), 511u) << "the length is the caller's concern";
    }
    {
        // An output of zeros cannot be scaled to unit length and ends in the same message as the
        // all-zero case of normalize_embedding.
        auto session = create_visual_search_session(fixture_model("zero-embedding.onnx"), 2);
        ASSERT_TRUE(session) << session.error();
        const auto embedding = compute_image_embedding(*session, image);
        ASSERT_FALSE(embedding);
        EXPECT_EQ(embedding.error(), "智能搜图模型返回了无效的图像特征");
    }
    {
        // The output has the wrong element type, so the failure comes while reading the result,
        // before any normalising. Just the fixed start of the message is compared.
        auto session = create_visual_search_session(fixture_model("int64-embedding.onnx"), 2);
        ASSERT_TRUE(session) << session.error();
        const auto embedding = compute_image_embedding(*session, image);
        ASSERT_FALSE(embedding);
        EXPECT_TRUE(embedding.error().starts_with("读取智能搜图结果失败：")) << embedding.error();
    }
}

TEST(VisualSearchSession, TheModelsOwnInputAndFirstOutputAreUsedWhateverTheirNames) {
    // The same projection behind other names, a dynamic batch and a second output: every copy
    // embeds a picture exactly as the plain model does.
    const auto image = solid_u8(320, 240, {200, 90, 30});
    // The plain model's answer is the reference; the other models must match it value by value,
    // which a session relying on fixed input or output names could not do.
    auto plain = create_visual_search_session(fixture_model("tiny-embedding.onnx"), 2);
    ASSERT_TRUE(plain) << plain.error();
    const auto expected = compute_image_embedding(*plain, image);
    ASSERT_TRUE(expected) << expected.error();
    for (const char* model : {"exported-embedding.onnx", "renamed-embedding.onnx"}) {
        SCOPED_TRACE(model);
        auto session = create_visual_search_session(fixture_model(model), 2);
        ASSERT_TRUE(session) << session.error();
        const auto embedding = compute_image_embedding(*session, image);
        ASSERT_TRUE(embedding) << embedding.error();
        ASSERT_EQ(embedding->size(), 512u);
        for (std::size_t i = 0; i < embedding->size(); ++i) ASSERT_FLOAT_EQ((*embedding)[i], (*expected)[i]) << i;
    }
}

TEST(VisualSearchSession, TheInstalledModelIsRequired) {
    test::ConfigSandbox sandbox;
    // Called without a path, the function looks for the model under the configuration directory,
    // which the sandbox replaces for this test. The error has to name the missing file.
    const auto session = create_visual_search_session();
    ASSERT_FALSE(session);
    EXPECT_TRUE(session.error().starts_with("加载智能搜图 AI 组件失败：")) << session.error();
    EXPECT_NE(session.error().find("clip-vit-b32-vision.onnx"), std::string::npos) << session.error();

    fs::create_directories(sandbox.config_dir() / "models");
    fs::copy_file(fixture_model("tiny-embedding.onnx"), sandbox.config_dir() / "models" / "clip-vit-b32-vision.onnx");
    // The same call works once the file is in place, so an earlier failure must not be remembered.
    EXPECT_TRUE(create_visual_search_session());
}

TEST(VisualSearchSession, SessionsShareOneEnvironmentOnTheCpu) {
    const auto first = onnx_runtime_environment();
    ASSERT_TRUE(first) << first.error();
    auto a = create_visual_search_session(fixture_model("tiny-embedding.onnx"), 2);
    auto b = create_visual_search_session(fixture_model("tiny-embedding.onnx"), 2);
    ASSERT_TRUE(a && b);
    // Asking again after two sessions were made must give the same environment as before them.
    EXPECT_EQ(*onnx_runtime_environment(), *first);

    const auto api = onnx_runtime_api();
    ASSERT_TRUE(api) << api.error();
    char** names = nullptr;
    int count = 0;
    ASSERT_EQ(take_status_message(**api, (*api)->GetAvailableProviders(&names, &count)), "");
    // The names are copied into strings first, because the array belongs to the runtime and is
    // gone after ReleaseAvailableProviders.
    const std::vector<std::string> providers(names, names + count);
    EXPECT_EQ(take_status_message(**api, (*api)->ReleaseAvailableProviders(names, count)), "");
    // The packaged runtime also names GPU providers it was built with; none is appended to a
    // session, so sessions run on the CPU provider.
    EXPECT_NE(std::find(providers.begin(), providers.end(), "CPUExecutionProvider"), providers.end());
}

// Linux lists one directory per thread of the process under /proc/self/task, so counting the
// entries counts the threads.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST(VisualSearchSession, TheIntraOpThreadCountIsApplied) {
    // The environment exists before counting, so only the session's own workers are counted.
    ASSERT_TRUE(onnx_runtime_environment());
    const std::size_t baseline = thread_count();
    // The thread that runs the model counts as one of the intra-op threads, so a session adds one
    // worker fewer than asked for: 2 adds 1 and 4 adds 3.
    for (const auto& [threads, added] : {std::pair{2, 1u}, std::pair{4, 3u}}) {
        SCOPED_TRACE(threads);
        // A worker of the previous session is joined but can still be listed for a moment.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (thread_count() > baseline && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::size_t before = thread_count();
        // If the wait above ran out of time, the test stops here instead of measuring against a
        // count that still includes an old worker.
        ASSERT_EQ(before, baseline);
        auto session = create_visual_search_session(fixture_model("tiny-embedding.onnx"), threads);
        ASSERT_TRUE(session) << session.error();
        EXPECT_EQ(thread_count() - before, added);
    }
}

TEST(VisualSearchSession, EveryImageFormatEmbeds) {
    auto library = preview::image_library();
    ASSERT_TRUE(library) << library.error();
    test::ScratchDir dir;
    // One session serves all the formats, so the cases also show that it can be run repeatedly
    // with pictures of different channel counts and pixel types.
    auto session = create_visual_search_session(fixture_model("tiny-embedding.onnx"), 2);
    ASSERT_TRUE(session) << session.error();
    constexpr int w = 96, h = 64;
    const auto bytes8 = [](int channels) { return picture(w, h, channels); };
    const auto words16 = [&](int channels) {
        const auto p = picture(w, h, channels);
        std::vector<std::uint16_t> out(p.size());
        // 257 stretches the byte range over the full 16-bit range: 255 * 257 = 65535.
        for (std::size_t i = 0; i < p.size(); ++i) out[i] = static_cast<std::uint16_t>(p[i] * 257);
        return out;
    };
    const auto floats = [&](int channels) {
        const auto p = picture(w, h, channels);
        std::vector<float> out(p.size());
        for (std::size_t i = 0; i < p.size(); ++i) out[i] = p[i] / 255.0f;
        return out;
    };
    struct Case {
        const char* file;
        const char* format;
        int channels;
        preview::PixelType type;
        std::size_t decoded_kind;  // index in the image's pixel variant
    };
    // The last number is the pixel type expected after decoding: 0 for 8-bit, 1 for 16-bit and 2
    // for float. A 16-bit or float file must not be narrowed to bytes while loading.
    const std::vector<Case> cases = {
        {"grey8.png", "png", 1, preview::PixelType::u8, 0},  {"grey16.png", "png", 1, preview::PixelType::u16, 1},
        {"grey-alpha.png", "png", 2, preview::PixelType::u8, 0}, {"rgb.png", "png", 3, preview::PixelType::u8, 0},
        {"rgba.png", "png", 4, preview::PixelType::u8, 0},   {"rgb16.png", "png", 3, preview::PixelType::u16, 1},
        {"photo.jpg", "jpeg", 3, preview::PixelType::u8, 0}, {"photo.webp", "webp", 3, preview::PixelType::u8, 0},
        {"photo.tif", "tiff", 3, preview::PixelType::u8, 0}, {"linear.exr", "openexr", 4, preview::PixelType::f32, 2},
        {"sky.hdr", "hdr", 3, preview::PixelType::f32, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path path = dir.root() / c.file;
        std::expected<void, std::string> written;
        // The pixel vector is a temporary that lives until the end of the whole call, so the
        // pointer from data() stays valid while the file is written.
        if (c.type == preview::PixelType::u8)
            written = (*library)->write_pixels(path, c.format, w, h, c.channels, c.type, bytes8(c.channels).data());
        else if (c.type == preview::PixelType::u16)
            written = (*library)->write_pixels(path, c.format, w, h, c.channels, c.type, words16(c.channels).data());
        else
            written = (*library)->write_pixels(path, c.format, w, h, c.channels, c.type, floats(c.channels).data());
        ASSERT_TRUE(written) << written.error();
        const auto image = load_visual_search_image(path);
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(image->width, w);
        EXPECT_EQ(image->pixels.index(), c.decoded_kind);
        const auto embedding = compute_image_embedding(*session, *image);
        ASSERT_TRUE(embedding) << embedding.error();
        EXPECT_EQ(embedding->size(), 512u);
        EXPECT_NEAR(length_of(*embedding), 1.0f, 1e-5f);
    }
}


// A smooth picture with a few soft shapes, as photos are: the kind of JPEG the scaled decode is for.
std::vector<std::uint8_t> photo_like(int width, int height) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
            const double disc = std::exp(-(((u - 0.35) * (u - 0.35)) + ((v - 0.55) * (v - 0.55))) * 40.0);
            const double ring = 0.5 + 0.5 * std::sin(18.0 * std::hypot(u - 0.7, v - 0.3));
            // The three formulas stay within 40 and 250, so the clamp does not flatten any area
            // and the picture remains smooth.
            const double values[3] = {60 + 150 * u + 40 * disc, 40 + 120 * v + 60 * ring * (1 - v),
                                      180 - 120 * u * v + 50 * disc};
            for (int c = 0; c < 3; ++c)
                pixels[(static_cast<std::size_t>(y) * width + x) * 3 + c] =
                    static_cast<std::uint8_t>(std::clamp(values[c], 0.0, 255.0));
        }
    return pixels;
}

TEST(VisualSearchImage, LargeJpegsAreDecodedScaledToTheSameEmbedding) {
    struct Scale {
        std::uint32_t width, height;
        unsigned denominator;
    };
    // The denominator is the largest of 1, 2, 4 and 8 that leaves the shorter side at 224 or more,
    // so the later resize does not have to enlarge. 1792 / 8 is exactly 224 and allows 8, while
    // 1791 / 8 falls just short and gives 4. In the same way 895 drops from 4 to 2 and 447 from 2
    // to 1. Swapping width and height must not matter.
    for (const auto& c : std::vector<Scale>{{4096, 4096, 8}, {1792, 3000, 8}, {1791, 3000, 4}, {900, 1000, 4},
                                            {895, 5000, 2}, {448, 448, 2}, {447, 4000, 1}, {224, 224, 1}}) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        EXPECT_EQ(visual_search_jpeg_denominator(c.width, c.height), c.denominator);
        EXPECT_EQ(visual_search_jpeg_denominator(c.height, c.width), c.denominator);
    }

    auto library = preview::image_library();
    ASSERT_TRUE(library) << library.error();
    test::ScratchDir dir;
    constexpr int w = 1800, h = 1200;
    const fs::path path = dir.root() / "photo.jpg";
    const auto pixels = photo_like(w, h);
    ASSERT_TRUE((*library)->write_pixels(path, "jpeg", w, h, 3, preview::PixelType::u8, pixels.data()));
    const auto bytes = base::read_file_bytes(path);
    ASSERT_TRUE(bytes);
    // The span only points into bytes, which therefore has to stay alive until both decodes are
    // done.
    const std::span data(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());

    const auto scaled = decode_visual_search_image(data);
    // Forces the full-size decode, the reference that the scaled one is measured against.
    const auto full = decode_visual_search_image(data, JpegDecode::full);
    ASSERT_TRUE(scaled) << scaled.error();
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->width, w);
    EXPECT_EQ(scaled->width, w / 4);  // 1/4 keeps 300 of the 1200 rows; 1/8 would leave 150
    EXPECT_EQ(scaled->height, h / 4);

    auto session = create_visual_search_session(fixture_model("tiny-embedding.onnx"), 2);
    ASSERT_TRUE(session) << session.error();
    const auto a = compute_image_embedding(*session, *scaled);
    const auto b = compute_image_embedding(*session, *full);
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    ASSERT_EQ(a->size(), b->size());
    // The two pictures reach 224 rows by different routes, from 300 and from 1200, so the values
    // are close but not identical.
    for (std::size_t i = 0; i < a->size(); ++i) EXPECT_NEAR((*a)[i], (*b)[i], 1e-3) << "value " << i;
}

}  // namespace
}  // namespace vantorel::search
