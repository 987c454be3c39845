/*
 * Turns a decoded image into a unit-length vector by running it through an ONNX model. Creating a
 * session needs the runtime, the shared environment and the model file in that order, and stores
 * the model's first input and output names for later runs. Each embedding call then builds the
 * input tensor, runs the session, checks that the result is float32 and copies it out to be
 * normalised. Runtime objects sit in small owners, so an early error return releases whatever was
 * already made. The resize works in two passes over precomputed weights and produces only the
 * cropped window.
 */
#include "search/image_embedding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <type_traits>
#include <utility>

#include "base/file_io.hpp"
#include "search/onnx_runtime.hpp"
#include "search/visual_search_model.hpp"

namespace vantorel::search {
namespace {

// Per-channel mean and deviation in red, green, blue order, applied after a byte is scaled to
// 0..1. A red byte of 255 becomes (1 - 0.48145466) / 0.26862954, about 1.93, and a red byte of 0
// about -1.79.
constexpr std::array<float, 3> clip_mean{0.48145466f, 0.4578275f, 0.40821073f};
constexpr std::array<float, 3> clip_std{0.26862954f, 0.26130258f, 0.27577711f};

// ---------------------------------------------------------------- resize

float catmull_rom(float x) {
    // The kernel is symmetric, so only the distance counts: 1 at 0, 0.5625 at 0.5, 0 at 1, -0.0625
    // at 1.5 and 0 from 2 on. The negative lobe can push a sum outside the pixel range, which is
    // why results are clamped later.
    const float a = std::abs(x);
    if (a < 1.0f) return (1.5f * a - 2.5f) * a * a + 1.0f;
    if (a < 2.0f) return ((-0.5f * a + 2.5f) * a - 4.0f) * a + 2.0f;
    return 0.0f;
}

// The source span and normalised weights of one output position of an axis.
struct Taps {
    // Source index that weights[0] belongs to; weights[k] applies to source position first + k.
    int first = 0;
    std::vector<float> weights;
};

// Taps of the output positions [from, to) when `in` positions become `out`: the kernel is widened
// by the reduction ratio when shrinking, so every source value contributes.
std::vector<Taps> axis_taps(int in, int out, int from, int to) {
    // Source positions per output position. Going from 448 to 224 gives ratio 2 and a support of 4
    // on each side; when enlarging, the scale stays at 1 and the support at 2.
    const float ratio = static_cast<float>(in) / static_cast<float>(out);
    const float scale = std::max(ratio, 1.0f);
    const float support = 2.0f * scale;
    std::vector<Taps> taps;
    taps.reserve(static_cast<std::size_t>(to - from));
    for (int o = from; o < to; ++o) {
        // Positions are measured at pixel centres, hence the half. With ratio 2, output 0 has its
        // centre at 1.0, and its span of -3 to 5 is cut to source positions 0 to 4.
        const float centre = (static_cast<float>(o) + 0.5f) * ratio;
        const int first = std::clamp(static_cast<int>(std::floor(centre - support)), 0, in - 1);
        // The lower bound of first + 1 keeps at least one source position in every span, so the
        // weights are never empty.
        const int last = std::clamp(static_cast<int>(std::ceil(centre + support)), first + 1, in);
        Taps t{first, {}};
        float sum = 0.0f;
        for (int i = first; i < last; ++i) {
            // Source position i has its own centre at i + 0.5, so this is the distance between the
            // two centres in kernel units. In the example above, position 4 lies 3.5 away, which
            // becomes 1.75 after dividing by the scale.
            const float w = catmull_rom((static_cast<float>(i) - (centre - 0.5f)) / scale);
            t.weights.push_back(w);
            sum += w;
        }
        // Taps cut off at the image border would otherwise sum to something other than 1 and shift
        // the brightness there. After the division a flat area keeps its value right up to the
        // edge.
        if (sum != 0.0f)
            for (float& w : t.weights) w /= sum;
        taps.push_back(std::move(t));
    }
    return taps;
}

template <class T>
T clamp_to(float v) {
    // Floating-point pixels are held to 0..1 and not rounded.
    if constexpr (std::is_floating_point_v<T>) {
        return std::clamp(v, 0.0f, 1.0f);
    } else {
        // Integer pixels are rounded and then limited before the cast, because converting an
        // out-of-range float to an integer is undefined. For 8-bit pixels 255.6 gives 255 and -3.2
        // gives 0.
        const float top = static_cast<float>(std::numeric_limits<T>::max());
        return static_cast<T>(std::clamp(std::round(v), 0.0f, top));
    }
}

// The window [x0, x0 + w) × [y0, y0 + h) of the image resized to `out_w` × `out_h`, in its own type.
template <class T>
std::vector<T> resize_window(const std::vector<T>& src, int width, int height, int channels, int out_w, int out_h,
                             int x0, int y0, int w, int h) {
    // Taps are computed for the window alone, yet with the ratio of the full resize, so the result
    // equals a crop of the whole resized image. Both w and h must be at least 1, since front() and
    // back() are read below.
    const auto columns = axis_taps(width, out_w, x0, x0 + w);
    const auto rows = axis_taps(height, out_h, y0, y0 + h);
    // Rows the window needs, resized horizontally (kept in float between the passes).
    const int row_first = rows.front().first;
    // Spans move forward along the axis, so the first and last output rows bound all the source
    // rows that are needed.
    const int row_last = rows.back().first + static_cast<int>(rows.back().weights.size());
    std::vector<float> across(static_cast<std::size_t>(row_last - row_first) * w * channels, 0.0f);
    // First pass: each needed source row is reduced to w columns. Rows are stored from row_first
    // on, so source row y sits at index y - row_first.
    for (int y = row_first; y < row_last; ++y) {
        const T* line = src.data() + static_cast<std::size_t>(y) * width * channels;
        float* out = across.data() + static_cast<std::size_t>(y - row_first) * w * channels;
        for (int x = 0; x < w; ++x) {
            const Taps& t = columns[static_cast<std::size_t>(x)];
            for (std::size_t k = 0; k < t.weights.size(); ++k) {
                const T* px = line + static_cast<std::size_t>(t.first + static_cast<int>(k)) * channels;
                for (int c = 0; c < channels; ++c) out[x * channels + c] += t.weights[k] * static_cast<float>(px[c]);
            }
        }
    }
    std::vector<T> result(static_cast<std::size_t>(w) * h * channels);
    std::vector<float> sum(static_cast<std::size_t>(w) * channels);
    for (int y = 0; y < h; ++y) {
        const Taps& t = rows[static_cast<std::size_t>(y)];
        // The accumulator is shared by all output rows and has to start from zero for each one.
        std::fill(sum.begin(), sum.end(), 0.0f);
        for (std::size_t k = 0; k < t.weights.size(); ++k) {
            const float* line =
                across.data() + static_cast<std::size_t>(t.first + static_cast<int>(k) - row_first) * w * channels;
            for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += t.weights[k] * line[i];
        }
        T* out = result.data() + static_cast<std::size_t>(y) * w * channels;
        // Rounding and clamping happen once, after both passes, so overshoot from the horizontal
        // pass can still cancel out in the vertical one.
        for (std::size_t i = 0; i < sum.size(); ++i) out[i] = clamp_to<T>(sum[i]);
    }
    return result;
}

std::uint8_t to_u8(std::uint8_t v) { return v; }
// 257 is 65535 / 255, and adding 128 rounds to the nearest step: 128 gives 0, 129 gives 1, 32768
// gives 128 and 65535 gives 255.
std::uint8_t to_u8(std::uint16_t v) { return static_cast<std::uint8_t>((static_cast<unsigned>(v) + 128u) / 257u); }
std::uint8_t to_u8(float v) { return static_cast<std::uint8_t>(std::round(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

// Sides rounded half away from zero, at least 1.
int scaled_side(int side, double scale) {
    return std::max(1, static_cast<int>(std::round(static_cast<double>(side) * scale)));
}

// ---------------------------------------------------------------- ONNX Runtime

// An ONNX Runtime object released through its own release function.
template <class T, void (*OrtApi::*Release)(T*)>
struct Owned {
    // Borrowed function table; it has to stay valid until the destructor has run.
    const OrtApi* api;
    // Creation calls receive the address of this pointer and fill it in. It stays null when
    // creation was not reached, and the destructor then has nothing to release.
    T* ptr = nullptr;
    explicit Owned(const OrtApi* owner) : api(owner) {}
    // Copying is ruled out because two owners would release the same object twice.
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (ptr != nullptr) (api->*Release)(ptr);
    }
};

using OwnedOptions = Owned<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>;
using OwnedMemoryInfo = Owned<OrtMemoryInfo, &OrtApi::ReleaseMemoryInfo>;
using OwnedValue = Owned<OrtValue, &OrtApi::ReleaseValue>;
using OwnedShapeInfo = Owned<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo>;

// The name of the session's first input or output.
std::expected<std::string, std::string> first_name(const OrtApi& api, OrtSession* session, bool input) {
    std::size_t count = 0;
    std::string failure = take_status_message(
        api, input ? api.SessionGetInputCount(session, &count) : api.SessionGetOutputCount(session, &count));
    if (!failure.empty()) return std::unexpected(std::move(failure));
    if (count == 0) return std::unexpected(std::string(input ? "模型没有输入" : "模型没有输出"));
    // The default allocator belongs to the runtime and is not released here; it is only needed to
    // give the name back.
    OrtAllocator* allocator = nullptr;
    failure = take_status_message(api, api.GetAllocatorWithDefaultOptions(&allocator));
    if (!failure.empty()) return std::unexpected(std::move(failure));
    char* name = nullptr;
    failure = take_status_message(api, input ? api.SessionGetInputName(session, 0, allocator, &name)
                                             : api.SessionGetOutputName(session, 0, allocator, &name));
    if (!failure.empty()) return std::unexpected(std::move(failure));
    // The runtime allocated the name, so the text is copied before that memory is freed.
    std::string text(name);
    // Freeing the name cannot fail in a way that matters: the text is copied already.
    (void)take_status_message(api, api.AllocatorFree(allocator, name));
    return text;
}

// Used for the error text when the model's output is not float32; types not listed read as
// "other".
const char* element_type_name(ONNXTensorElementDataType type) {
    switch (type) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "float64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
        default: return "other";
    }
}

}  // namespace

EmbeddingInput prepare_embedding_input(const VisualSearchImage& image) {
    constexpr int side = embedding_input_side;
    // The larger of the two scales makes both sides cover the square. For 640 × 480 the scales are
    // 0.35 and about 0.467; the second gives 299 × 224. Width and height must be positive, as both
    // are divisors.
    const double scale = std::max(static_cast<double>(side) / image.width, static_cast<double>(side) / image.height);
    EmbeddingInput input;
    input.resized_width = scaled_side(image.width, scale);
    input.resized_height = scaled_side(image.height, scale);
    // Only the longer side is cropped and the other offset stays 0. A width of 299 gives crop_x =
    // 75 / 2 = 37, so the odd column is lost on the right.
    if (input.resized_width >= input.resized_height)
        input.crop_x = (input.resized_width - side) / 2;
    else
        input.crop_y = (input.resized_height - side) / 2;
    // The crop may be narrower than 224 when rounding left a side short; the rest stays zero.
    const int w = std::min(side, input.resized_width - input.crop_x);
    const int h = std::min(side, input.resized_height - input.crop_y);
    input.tensor.assign(embedding_input_values, 0.0f);

    // The pixel vector's type depends on the image, so the generic lambda is compiled for each
    // alternative. Resizing happens in that type and the reduction to 8 bits comes afterwards;
    // swapping the two would change the values the model sees.
    std::visit(
        [&](const auto& pixels) {
            const auto window = resize_window(pixels, image.width, image.height, image.channels, input.resized_width,
                                              input.resized_height, input.crop_x, input.crop_y, w, h);
            // With fewer than three channels the first one fills red, green and blue; channels
            // past the third are ignored.
            const int grey = image.channels < 3;
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const auto* px = window.data() + (static_cast<std::size_t>(y) * w + x) * image.channels;
                    for (int c = 0; c < 3; ++c) {
                        const std::uint8_t v = to_u8(px[grey ? 0 : c]);
                        // Interleaved pixels become separate planes of 224 × 224 = 50176 values.
                        // Green at x = 5, y = 2 lands at 50176 + 2 * 224 + 5 = 50629. The stride
                        // is the full side even when w is smaller.
                        input.tensor[static_cast<std::size_t>(c) * side * side + static_cast<std::size_t>(y) * side +
                                     x] = (static_cast<float>(v) / 255.0f - clip_mean[c]) / clip_std[c];
                    }
                }
            }
        },
        image.pixels);
    return input;
}

// Takes over the session, which the destructor releases.
VisualSearchSession::VisualSearchSession(OrtSession* session, std::string input_name, std::string output_name)
    : session_(session), input_name_(std::move(input_name)), output_name_(std::move(output_name)) {}

// Clearing the source's pointer leaves one owner, so the session is released once.
VisualSearchSession::VisualSearchSession(VisualSearchSession&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      input_name_(std::move(other.input_name_)),
      output_name_(std::move(other.output_name_)) {}

VisualSearchSession::~VisualSearchSession() {
    if (session_ == nullptr) return;
    // A session exists only once the runtime was loaded.
    if (const auto api = onnx_runtime_api()) (*api)->ReleaseSession(session_);
}

std::expected<VisualSearchSession, std::string> create_visual_search_session() {
    return create_visual_search_session(visual_search_model_path(), 2);
}

std::expected<VisualSearchSession, std::string> create_visual_search_session(const std::filesystem::path& model,
                                                                             int intra_op_threads) {
    const auto api_or = onnx_runtime_api();
    if (!api_or) return std::unexpected(fmt::format("初始化智能搜图 AI 组件失败：{}", api_or.error()));
    const OrtApi& api = **api_or;
    const auto env = onnx_runtime_environment();
    if (!env) return std::unexpected(fmt::format("初始化智能搜图 AI 组件失败：{}", env.error()));

    // No execution provider is appended: on Linux the runtime has only its CPU provider, and the
    // device selection policy of newer runtimes is not offered by the interface version we use.
    OwnedOptions options{&api};
    // The options are needed only until the session has been created, so they can go when this
    // function returns.
    if (auto failure = take_status_message(api, api.CreateSessionOptions(&options.ptr)); !failure.empty())
        return std::unexpected(fmt::format("初始化智能搜图 AI 组件失败：{}", failure));
    if (auto failure = take_status_message(api, api.SetIntraOpNumThreads(options.ptr, intra_op_threads));
        !failure.empty())
        return std::unexpected(fmt::format("配置智能搜图 AI 组件失败：{}", failure));

    std::error_code error;
    // Checked ahead of the runtime so that a missing file is reported with its path and the
    // system's text. The error code is set only if the lookup itself failed; plain absence leaves
    // it clear, hence the substitute.
    if (!std::filesystem::exists(model, error))
        return std::unexpected(fmt::format("加载智能搜图 AI 组件失败：{}：{}", model.string(),
                                           base::error_text(error ? error : std::make_error_code(std::errc::no_such_file_or_directory))));
    OrtSession* session = nullptr;
    if (auto failure = take_status_message(api, api.CreateSession(*env, model.c_str(), options.ptr, &session));
        !failure.empty())
        return std::unexpected(fmt::format("加载智能搜图 AI 组件失败：{}", failure));
    // Wrapped before the names are read, so that a failure below still releases the session.
    VisualSearchSession owned(session, {}, {});
    auto input = first_name(api, session, true);
    if (!input) return std::unexpected(fmt::format("加载智能搜图 AI 组件失败：{}", input.error()));
    auto output = first_name(api, session, false);
    if (!output) return std::unexpected(fmt::format("加载智能搜图 AI 组件失败：{}", output.error()));
    owned.input_name_ = std::move(*input);
    owned.output_name_ = std::move(*output);
    return owned;
}

std::expected<std::vector<float>, std::string> compute_image_embedding(VisualSearchSession& session,
                                                                      const VisualSearchImage& image) {
    const auto api_or = onnx_runtime_api();
    if (!api_or) return std::unexpected(fmt::format("智能搜图 AI 推理失败：{}", api_or.error()));
    const OrtApi& api = **api_or;
    // The tensor created below points into this buffer without copying it, so the buffer must stay
    // alive and unresized until the run is over.
    EmbeddingInput input = prepare_embedding_input(image);

    OwnedMemoryInfo memory{&api};
    OwnedValue tensor{&api};
    // One image, three planes, 224 rows, 224 columns: 150528 values, which must match the buffer's
    // length.
    const std::array<std::int64_t, 4> shape{1, 3, embedding_input_side, embedding_input_side};
    std::string failure =
        take_status_message(api, api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory.ptr));
    // An empty failure text means success so far; each further step runs only then, and the first
    // error is the one reported.
    if (failure.empty())
        failure = take_status_message(
            api, api.CreateTensorWithDataAsOrtValue(memory.ptr, input.tensor.data(), input.tensor.size() * sizeof(float),
                                                    shape.data(), shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                                    &tensor.ptr));
    if (!failure.empty()) return std::unexpected(fmt::format("创建智能搜图输入失败：{}", failure));

    // Starting from a null pointer asks the runtime to allocate the output itself; the owner
    // releases it afterwards.
    OwnedValue output{&api};
    const char* input_names[] = {session.input_name_.c_str()};
    const char* output_names[] = {session.output_name_.c_str()};
    const OrtValue* inputs[] = {tensor.ptr};
    failure = take_status_message(
        api, api.Run(session.session_, nullptr, input_names, inputs, 1, output_names, 1, &output.ptr));
    if (!failure.empty()) return std::unexpected(fmt::format("智能搜图 AI 推理失败：{}", failure));

    OwnedShapeInfo info{&api};
    failure = take_status_message(api, api.GetTensorTypeAndShape(output.ptr, &info.ptr));
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    if (failure.empty()) failure = take_status_message(api, api.GetTensorElementType(info.ptr, &type));
    // Must come before the data is read, because the cast to float below is valid for float32
    // elements only.
    if (failure.empty() && type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        failure = fmt::format("输出张量的元素类型是 {}，不是 float32", element_type_name(type));
    // Counts the elements over all dimensions, so a shape of [1, 512] yields 512 values.
    std::size_t count = 0;
    if (failure.empty()) failure = take_status_message(api, api.GetTensorShapeElementCount(info.ptr, &count));
    void* data = nullptr;
    if (failure.empty()) failure = take_status_message(api, api.GetTensorMutableData(output.ptr, &data));
    if (!failure.empty()) return std::unexpected(fmt::format("读取智能搜图结果失败：{}", failure));
    const float* values = static_cast<const float*>(data);
    // The data belongs to the output tensor, so it is copied into a vector before that tensor is
    // released.
    return normalize_embedding(std::vector<float>(values, values + count));
}

std::expected<std::vector<float>, std::string> normalize_embedding(std::vector<float> values) {
    float sum = 0.0f;
    // For the values 3 and 4 the sum is 25 and the norm 5, giving 0.6 and 0.8. An overflowing sum
    // or a NaN among the values carries through to the norm and is caught by the finite check.
    for (const float v : values) sum += v * v;
    const float norm = std::sqrt(sum);
    if (values.empty() || !std::isfinite(norm) || norm <= std::numeric_limits<float>::epsilon())
        return std::unexpected(std::string("智能搜图模型返回了无效的图像特征"));
    for (float& v : values) v /= norm;
    return values;
}

}  // namespace vantorel::search
