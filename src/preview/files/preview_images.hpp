// Preview images of local resource files, made without a DCC program.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/guarded.hpp"
#include "preview/files/preview_paths.hpp"

namespace vantorel::preview {

// PreviewImageDecodeLock: held for the whole image branch, so that at most one image preview is
// decoded at a time in the process.
GuardedLock& preview_image_decode_lock();

// The single entry for all kinds: a video file gets a cover frame whatever the kind word says;
// otherwise the kind word is normalised, "hdr" gets a tone-mapped image and "texture" goes to
// `decode_image_for_preview` (without thumbnail-only); any other kind answers
// "这个资源类型不支持生成图片预览". `beside_file` keeps the pair beside the file (resources that
// are not linked), else in the shared cache. Answers the (thumbnail, preview) texts or a message.
std::expected<PreviewPathTexts, std::string> generate_local_preview_image(const std::filesystem::path& path,
                                                                          std::string_view kind, bool beside_file);

// The image branch. Under the decode lock ("图片预览繁忙，请稍后重试" when poisoned): a path that is
// not an existing file answers "图片文件不存在或已被移动", a file above 256 MiB
// "图片文件大小超过安全原生预览限制（当前 {size} MB）"; a current stored pair (the chosen pair, then
// the cache pair) is answered without decoding; otherwise the image is decoded within the safe
// limits (at most 134,217,728 pixels, 16,384 on a side, 640 MiB), fitted to 320 pixels
// (thumbnail-only) or 1280, and written. With `thumbnail_only` the preview text is empty when no
// current preview exists.
std::expected<PreviewPathTexts, std::string> decode_image_for_preview(const std::filesystem::path& path,
                                                                      bool beside_file, bool thumbnail_only);

// The size that fits a square of `limit` pixels: unchanged when both sides fit, else each side
// times limit / longer side (in double precision), rounded half away from zero and at least 1.
// Never enlarges.
struct PixelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PixelSize&) const = default;
};
PixelSize fit_preview_size(std::uint32_t width, std::uint32_t height, std::uint32_t limit);

// The sides of the two pictures of a pair: the preview fits 1280 pixels, the thumbnail (always
// made from the preview) 320.
inline constexpr std::uint32_t preview_edge = 1280;
inline constexpr std::uint32_t thumbnail_edge = 320;

// An 8-bit RGB picture, rows top to bottom, three bytes a pixel.
struct RgbImage {
    PixelSize size;
    std::vector<std::uint8_t> pixels;
    bool operator==(const RgbImage&) const = default;
};

// Takes decoded rows one at a time, top to bottom: the row's 8-bit values, valid for the call only.
using PixelRowSink = std::function<void(const std::uint8_t* row)>;

// Previews are scaled with the triangle (bilinear) filter of this width.
inline constexpr std::string_view preview_resize_filter = "triangle";
inline constexpr float preview_resize_filter_width = 2.0f;

// A copy scaled to `fit_preview_size(…, limit)` with the triangle filter; an unchanged copy
// when it fits already. The image library's message on failure.
std::expected<RgbImage, std::string> resize_to_fit(const RgbImage& image, std::uint32_t limit);

// Writes one preview file: the target's folder is created, the picture is encoded as a JPEG of
// quality 78 into ".<file name>.<pid>.<n>.tmp" in that folder (n from base::TempFileSequence;
// the name "preview" when the target has none or it is not UTF-8), and that file is renamed over
// the target. On failure the temporary file is removed and the error's text answered. Two
// writers of one target never share a temporary file, and the later rename wins whole.
std::expected<void, std::string> write_preview_jpeg(const std::filesystem::path& target, const RgbImage& image);

// Writes the thumbnail, then the preview; stops at the first failure and answers its text.
std::expected<void, std::string> write_preview_pair(const PreviewPathPair& pair, const RgbImage& thumbnail,
                                                    const RgbImage& preview);

// A failed fallback write: the branch's message (the write or the cache-write one) and the cause
// of the failure it stands for.
struct PreviewWriteFailure {
    std::string message;
    std::string cause;
    bool operator==(const PreviewWriteFailure&) const = default;
    // The message followed by the cause, as the image and HDR branches answer it.
    std::string text() const { return message + cause; }
};

// Writes a pair into one place; the image branch writes only the files that are not current.
using PreviewPairWriter = std::function<std::expected<void, std::string>(const PreviewPathPair&)>;

// The fallback write every generator ends with: write the chosen pair; when that fails and the
// chosen pair is the cache pair (both paths equal component by component), fail with
// `write_message`; otherwise write the cache pair and answer it, or fail with
// `cache_write_message` and the cause of this second failure. Answers the pair written.
std::expected<PreviewPathPair, PreviewWriteFailure> write_preview_pair_with_fallback(
    const PreviewPathPair& chosen, const PreviewPathPair& cache, const PreviewPairWriter& write,
    std::string_view write_message, std::string_view cache_write_message);
// The same with `write_preview_pair` of the two pictures.
std::expected<PreviewPathPair, PreviewWriteFailure> write_preview_pair_with_fallback(
    const PreviewPathPair& chosen, const PreviewPathPair& cache, const RgbImage& thumbnail, const RgbImage& preview,
    std::string_view write_message, std::string_view cache_write_message);

// Test seam: while an instance lives, every decode of the image branch is recorded (the road it
// took and the size the decoder produced) and `before_decode` runs just before each one; with
// `general_road_only` JPEG files skip the scaled decode and are decoded whole like every other
// format (the baseline of the benchmark).
enum class ImageDecodeRoad { jpeg, general, stored_preview };
struct ImageDecodeStep {
    ImageDecodeRoad road = ImageDecodeRoad::general;
    PixelSize decoded;
    bool operator==(const ImageDecodeStep&) const = default;
};
struct ImageDecodeTraceOptions {
    std::function<void(ImageDecodeRoad)> before_decode;
    bool general_road_only = false;
};
class ScopedImageDecodeTrace {
public:
    explicit ScopedImageDecodeTrace(ImageDecodeTraceOptions options = {});
    ~ScopedImageDecodeTrace();
    ScopedImageDecodeTrace(const ScopedImageDecodeTrace&) = delete;
    ScopedImageDecodeTrace& operator=(const ScopedImageDecodeTrace&) = delete;
    std::vector<ImageDecodeStep> steps() const;
};

// Test seam: while an instance lives, the two generators above answer through the given fakes
// (an empty function keeps the real one).
struct PreviewGeneratorFakes {
    std::function<std::expected<PreviewPathTexts, std::string>(const std::filesystem::path&, std::string_view, bool)>
        generate;
    std::function<std::expected<PreviewPathTexts, std::string>(const std::filesystem::path&, bool, bool)> decode;
};
class ScopedPreviewGeneratorFakes {
public:
    explicit ScopedPreviewGeneratorFakes(PreviewGeneratorFakes fakes);
    ~ScopedPreviewGeneratorFakes();
    ScopedPreviewGeneratorFakes(const ScopedPreviewGeneratorFakes&) = delete;
    ScopedPreviewGeneratorFakes& operator=(const ScopedPreviewGeneratorFakes&) = delete;
};

}  // namespace vantorel::preview
