#include "search/difference_hash.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "preview/files/image_library.hpp"
#include "preview/files/jpeg_decode.hpp"
#include "preview/files/png_decode.hpp"
#include "search/vector_scan.hpp"

namespace vantorel::search {

namespace {

constexpr int hash_width = 9;
constexpr int hash_height = 8;

// Rec. 709 luma of 8-bit R, G and B, rounded.
std::uint8_t rec709_grey(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const float luma = 0.2126f * static_cast<float>(r) + 0.7152f * static_cast<float>(g) + 0.0722f * static_cast<float>(b);
    return static_cast<std::uint8_t>(std::clamp(std::lround(luma), 0L, 255L));
}

// out[x] += w × in[x] for x below n: each product rounded, then added (the same operations at
// every width; the folder is compiled without contraction into fused multiply-adds).
void add_weighted_row_128(float* out, const std::uint8_t* in, std::size_t n, float w) {
    for (std::size_t x = 0; x < n; ++x) out[x] += w * static_cast<float>(in[x]);
}

// Bytes are widened to 32-bit integers by the processor's own instruction (GCC's builtin, not the
// intrinsics header, whose option pragmas let a precompiled header turn contraction back on)
// before they become floats: GCC's generic vector conversion of bytes loads and converts every
// element on its own. The remainder of a row goes through the loop above.
using Chars16 = char __attribute__((vector_size(16), aligned(1), may_alias));
using Ints8 = int __attribute__((vector_size(32)));
using Ints16 = int __attribute__((vector_size(64)));
using Floats8 = float __attribute__((vector_size(32), aligned(4), may_alias));
using Floats16 = float __attribute__((vector_size(64), aligned(4), may_alias));
using Longs2 = long long __attribute__((vector_size(16)));
using UnalignedLong = long long __attribute__((aligned(1), may_alias));

__attribute__((target("avx2"))) void add_weighted_row_256(float* out, const std::uint8_t* in, std::size_t n,
                                                          float w) {
    std::size_t x = 0;
    for (; x + 8 <= n; x += 8) {
        const Longs2 bytes = {*reinterpret_cast<const UnalignedLong*>(in + x), 0};
        const Ints8 wide = __builtin_ia32_pmovzxbd256(reinterpret_cast<const Chars16&>(bytes));
        Floats8& sum = *reinterpret_cast<Floats8*>(out + x);
        sum += w * __builtin_convertvector(wide, Floats8);
    }
    add_weighted_row_128(out + x, in + x, n - x, w);
}

__attribute__((target("avx512f"))) void add_weighted_row_512(float* out, const std::uint8_t* in, std::size_t n,
                                                             float w) {
    std::size_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const Ints16 wide = __builtin_ia32_pmovzxbd512_mask(*reinterpret_cast<const Chars16*>(in + x), Ints16{},
                                                            static_cast<unsigned short>(0xFFFF));
        Floats16& sum = *reinterpret_cast<Floats16*>(out + x);
        sum += w * __builtin_convertvector(wide, Floats16);
    }
    add_weighted_row_128(out + x, in + x, n - x, w);
}

void add_weighted_row(float* out, const std::uint8_t* in, std::size_t n, float w) {
    switch (widest_vector_width()) {
        case VectorWidth::bits512:
            add_weighted_row_512(out, in, n, w);
            return;
        case VectorWidth::bits256:
            add_weighted_row_256(out, in, n, w);
            return;
        case VectorWidth::bits128:
            break;
    }
    add_weighted_row_128(out, in, n, w);
}

std::uint8_t to_u8(float value) { return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L)); }

// Bytes counted against a check's budget for as long as the holder lives.
class HeldBytes {
public:
    explicit HeldBytes(DecodeBudget* budget) : budget_(budget) {}
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;
    ~HeldBytes() {
        if (budget_ != nullptr && bytes_ > 0) budget_->release(bytes_);
    }
    void hold(std::size_t bytes) {
        if (budget_ == nullptr || bytes == 0) return;
        bytes_ += budget_->acquire(bytes);
    }

private:
    DecodeBudget* budget_;
    std::size_t bytes_ = 0;
};

// The fingerprint of a picture decoded whole by the image module (format from its content).
// Grey pictures (with or without alpha) keep their one value channel; colour pictures give R, G
// and B.
std::optional<ImageFingerprint> fingerprint_by_module(const std::filesystem::path& path, DecodeBudget* budget) {
    auto opened = preview::open_image_file(path);
    if (!opened) return std::nullopt;
    const auto format = opened->reader->format();
    const int channels = format.channels >= 3 ? 3 : 1;
    const std::size_t bytes = static_cast<std::size_t>(format.width) * static_cast<std::size_t>(format.height) *
                              static_cast<std::size_t>(channels);
    HeldBytes held(budget);
    held.hold(bytes);
    // The decoder writes every byte: no need to clear them first.
    const auto pixels = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
    if (!opened->reader->read_u8(channels, pixels.get())) return std::nullopt;
    return ImageFingerprint{difference_hash_of_pixels(format.width, format.height, channels, pixels.get()),
                            image_aspect_ratio(format.width, format.height)};
}

struct FileCloser {
    void operator()(std::FILE* file) const { (void)std::fclose(file); }  // read-only: nothing to flush
};

// The start of a file: enough for the PNG signature and the interlace byte of its header.
constexpr std::size_t file_start_bytes = 29;

// True when the PNG's header chunk says that its rows are interlaced (held whole while decoding).
bool png_interlaced(const unsigned char* start, std::size_t count) {
    return count >= file_start_bytes && std::equal(start + 12, start + 16, "IHDR") && start[28] != 0;
}

// The fingerprint of a PNG or JPEG file by libpng or libjpeg, its rows going into the resize as
// they are decoded; none when the file is neither, or its decoder did not read it whole and
// without a flaw (a warning, an unreadable part), so that the image module answers for it. The
// same pixels as the module's: grey stays one channel, alpha is multiplied in, 16-bit samples are
// rounded, CMYK becomes RGB, and no orientation tag is applied.
std::optional<ImageFingerprint> fingerprint_by_rows(const std::filesystem::path& path, DecodeBudget* budget,
                                                    PictureDecoder& decoder) {
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
    if (!file) return std::nullopt;
    unsigned char start[file_start_bytes] = {};
    const std::size_t read = std::fread(start, 1, sizeof start, file.get());
    if (std::fseek(file.get(), 0, SEEK_SET) != 0) return std::nullopt;
    std::optional<DifferenceHashRows> rows;
    float ratio = 1.0f;
    HeldBytes held(budget);
    // Called before any pixel is decoded; false when the resize cannot be set up.
    const auto begin = [&](int width, int height, int channels, std::size_t holds) {
        held.hold(holds);
        try {
            rows.emplace(width, height, channels);
        } catch (const std::bad_alloc&) {
            return false;
        }
        ratio = image_aspect_ratio(width, height);
        return true;
    };
    const preview::PixelRowSink sink = [&](const std::uint8_t* row) { rows->add_row(row); };
    if (preview::is_jpeg_signature(start, read)) {
        auto decoded = preview::decode_jpeg_rows(
            file.get(),
            [&](std::uint32_t width, std::uint32_t height, int channels) {
                // What libjpeg may hold for a progressive file: its coefficients, within its limit.
                const std::size_t holds = std::min<std::size_t>(
                    std::size_t{width} * height * static_cast<std::size_t>(channels) * 2, preview::jpeg_decode_memory_limit);
                preview::JpegDecodePlan plan;
                if (!begin(static_cast<int>(width), static_cast<int>(height), channels, holds))
                    plan.refusal = std::string("内存不足");
                return plan;
            },
            {.keep_grey = true, .strict = true, .module_cmyk = true}, sink);
        if (!decoded) return std::nullopt;
        decoder = PictureDecoder::libjpeg;
    } else if (preview::is_png_signature(start, read)) {
        const bool interlaced = png_interlaced(start, read);
        auto decoded = preview::decode_png_rows(
            file.get(),
            [&](const preview::ImageFormat& format) -> std::optional<std::string> {
                const int channels = format.channels >= 3 ? 3 : 1;
                const std::size_t holds = interlaced ? static_cast<std::size_t>(format.width) *
                                                           static_cast<std::size_t>(format.height) *
                                                           static_cast<std::size_t>(format.channels) *
                                                           format.bytes_per_channel
                                                     : 0;
                if (!begin(format.width, format.height, channels, holds)) return std::string("内存不足");
                return std::nullopt;
            },
            {.keep_grey = true, .to_the_end = true}, sink);
        if (!decoded) return std::nullopt;
        decoder = PictureDecoder::libpng;
    } else {
        return std::nullopt;
    }
    return ImageFingerprint{rows->hash(), ratio};
}

}  // namespace

DifferenceHashRows::Taps DifferenceHashRows::triangle_taps(int in, int out) {
    // The filter's radius is one output sample when shrinking (one input sample when enlarging).
    Taps taps;
    const float scale = static_cast<float>(in) / static_cast<float>(out);
    const float radius = std::max(scale, 1.0f);
    for (int o = 0; o < out; ++o) {
        const float centre = (static_cast<float>(o) + 0.5f) * scale;
        const int left = std::max(0, static_cast<int>(std::floor(centre - radius)));
        const int right = std::min(in, static_cast<int>(std::ceil(centre + radius)));
        std::vector<float> weights;
        float sum = 0.0f;
        for (int i = left; i < right; ++i) {
            const float w = std::max(0.0f, 1.0f - std::fabs((static_cast<float>(i) + 0.5f - centre) / radius));
            weights.push_back(w);
            sum += w;
        }
        if (sum <= 0.0f) {  // cannot happen for in, out ≥ 1; keeps the nearest sample all the same
            weights.assign(1, 1.0f);
            taps.first.push_back(std::clamp(static_cast<int>(centre), 0, in - 1));
        } else {
            for (auto& w : weights) w /= sum;
            taps.first.push_back(left);
        }
        taps.weights.push_back(std::move(weights));
    }
    return taps;
}

DifferenceHashRows::DifferenceHashRows(int width, int height, int channels)
    : channels_(channels),
      stride_(static_cast<std::size_t>(width) * static_cast<std::size_t>(channels)),
      rows_(triangle_taps(height, hash_height)),
      columns_(triangle_taps(width, hash_width)),
      tall_(static_cast<std::size_t>(hash_height) * stride_, 0.0f),
      height_(height) {}

void DifferenceHashRows::add_row(const std::uint8_t* row) {
    const int y = next_;
    if (y >= height_) return;
    ++next_;
    // The output rows' windows move down with the output row, so the rows covering source row y
    // are a contiguous range [low, high).
    const auto ends = [&](int o) {
        return rows_.first[static_cast<std::size_t>(o)] + static_cast<int>(rows_.weights[static_cast<std::size_t>(o)].size());
    };
    while (low_ < hash_height && ends(low_) <= y) ++low_;
    while (high_ < hash_height && rows_.first[static_cast<std::size_t>(high_)] <= y) ++high_;
    for (int o = low_; o < high_; ++o) {
        const int k = y - rows_.first[static_cast<std::size_t>(o)];
        if (k >= static_cast<int>(rows_.weights[static_cast<std::size_t>(o)].size())) continue;
        add_weighted_row(tall_.data() + static_cast<std::size_t>(o) * stride_, row, stride_,
                         rows_.weights[static_cast<std::size_t>(o)][static_cast<std::size_t>(k)]);
    }
}

std::vector<float> DifferenceHashRows::samples() const {
    std::vector<float> small(static_cast<std::size_t>(hash_width * hash_height * channels_), 0.0f);
    for (int r = 0; r < hash_height; ++r)
        for (int o = 0; o < hash_width; ++o) {
            const auto& weights = columns_.weights[static_cast<std::size_t>(o)];
            float* out = small.data() + static_cast<std::size_t>((r * hash_width + o) * channels_);
            for (std::size_t k = 0; k < weights.size(); ++k) {
                const int x = columns_.first[static_cast<std::size_t>(o)] + static_cast<int>(k);
                const float* in = tall_.data() + static_cast<std::size_t>(r) * stride_ +
                                  static_cast<std::size_t>(x) * static_cast<std::size_t>(channels_);
                for (int c = 0; c < channels_; ++c) out[c] += weights[k] * in[c];
            }
        }
    return small;
}

std::uint64_t DifferenceHashRows::hash() const {
    const auto small = samples();
    std::uint8_t grey[hash_width * hash_height];
    for (int i = 0; i < hash_width * hash_height; ++i) {
        const float* p = small.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(channels_);
        grey[i] = channels_ >= 3 ? rec709_grey(to_u8(p[0]), to_u8(p[1]), to_u8(p[2])) : to_u8(p[0]);
    }
    return difference_hash_of_grey(grey);
}

std::size_t DecodeBudget::acquire(std::size_t bytes) {
    // More than the whole budget counts as the whole budget: it waits until nothing else is held.
    bytes = std::min(bytes, limit_);
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return held_ == 0 || held_ + bytes <= limit_; });
    held_ += bytes;
    return bytes;
}

void DecodeBudget::release(std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        held_ -= bytes;
    }
    released_.notify_all();
}

std::uint64_t difference_hash_of_grey(const std::uint8_t (&grey)[72]) {
    std::uint64_t hash = 0;
    for (int r = 0; r < hash_height; ++r)
        for (int c = 0; c < hash_height; ++c)
            if (grey[r * hash_width + c] > grey[r * hash_width + c + 1]) hash |= std::uint64_t{1} << (8 * r + c);
    return hash;
}

float image_aspect_ratio(int width, int height) {
    const float w = width == 0 ? 1.0f : static_cast<float>(width);
    const float h = height == 0 ? 1.0f : static_cast<float>(height);
    return w / h;
}

namespace {

// A whole picture through the row resize: it reads each source row once and adds it to the output
// rows whose filter covers it, so every output value sums its source rows from the top down.
DifferenceHashRows resized_whole(int width, int height, int channels, const std::uint8_t* pixels) {
    DifferenceHashRows rows(width, height, channels);
    const auto stride = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    for (int y = 0; y < height; ++y) rows.add_row(pixels + static_cast<std::size_t>(y) * stride);
    return rows;
}

}  // namespace

std::vector<float> difference_hash_samples(int width, int height, int channels, const std::uint8_t* pixels) {
    return resized_whole(width, height, channels, pixels).samples();
}

std::uint64_t difference_hash_of_pixels(int width, int height, int channels, const std::uint8_t* pixels) {
    return resized_whole(width, height, channels, pixels).hash();
}

std::optional<ImageFingerprint> image_fingerprint(const std::filesystem::path& path, DecodeBudget* budget,
                                                  PictureDecoder* decoder) {
    PictureDecoder used = PictureDecoder::image_module;
    auto fingerprint = fingerprint_by_rows(path, budget, used);
    if (!fingerprint) {
        used = PictureDecoder::image_module;
        fingerprint = fingerprint_by_module(path, budget);
    }
    if (decoder != nullptr) *decoder = used;
    return fingerprint;
}

}  // namespace vantorel::search
