/*
 * Makes JPEG preview pairs (a thumbnail and a larger preview) for local image files, and sends
 * videos and HDR images to their own generators. The image branch runs under one lock: it checks
 * the file, answers a stored pair that is still current, and otherwise decodes a stored preview or
 * the source, shrinks it and writes what is stale. The first bytes of the content pick libjpeg,
 * libpng or the image module, and the size limits are checked before a whole decode allocates its
 * pixels. Two mutex-guarded globals hold test hooks, which callers copy out as shared pointers
 * before using them.
 */
#include "preview/files/preview_images.hpp"

#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/file_utils.hpp"
#include "base/resource_kinds.hpp"
#include "base/temp_names.hpp"
#include "preview/files/hdr_previews.hpp"
#include "preview/files/image_library.hpp"
#include "preview/files/jpeg_decode.hpp"
#include "preview/files/jpeg_encode.hpp"
#include "preview/files/pixel_resize.hpp"
#include "preview/files/png_decode.hpp"
#include "preview/files/preview_files.hpp"
#include "preview/files/video_previews.hpp"

namespace vantorel::preview {

namespace {

// The comparison is strict, so a file of exactly this size is still accepted.
constexpr std::uint64_t max_image_file_bytes = 268'435'456;
// The side limit does not make this one redundant: 16,384 × 16,384 is 268,435,456 pixels, twice
// what is allowed here.
constexpr std::uint64_t max_image_pixels = 134'217'728;
constexpr std::uint32_t max_image_side = 16'384;
// Counts the stored bytes of all channels. At the full 134,217,728 pixels, four 8-bit channels
// need 536,870,912 bytes and pass, while three 16-bit channels need 805,306,368 and are refused.
constexpr std::uint64_t max_image_allocation = 671'088'640;
constexpr int preview_jpeg_quality = 78;
constexpr std::string_view unsupported_kind_message = "这个资源类型不支持生成图片预览";

// Guards only the pointer below. The fakes object is const once installed, so it can be read
// without the lock.
std::mutex fakes_mutex;
std::shared_ptr<const PreviewGeneratorFakes> installed_fakes;

// Answers a shared copy, so the caller runs a fake with the mutex released, and the object
// outlives a scope that ends during the call.
std::shared_ptr<const PreviewGeneratorFakes> current_fakes() {
    std::lock_guard lock(fakes_mutex);
    return installed_fakes;
}

// The options are filled in before the trace is installed and only read afterwards, so they need
// no lock. The mutex guards `steps`, to which decodes on several threads may append.
struct DecodeTrace {
    ImageDecodeTraceOptions options;
    mutable std::mutex mutex;
    std::vector<ImageDecodeStep> steps;
};
std::mutex trace_mutex;
std::shared_ptr<DecodeTrace> installed_trace;

std::shared_ptr<DecodeTrace> current_trace() {
    std::lock_guard lock(trace_mutex);
    return installed_trace;
}

// Tells an installed trace that a decode of the road starts.
void trace_before(ImageDecodeRoad road) {
    // The hook is called with neither trace mutex held, so it may itself ask for the recorded
    // steps.
    const auto trace = current_trace();
    if (trace && trace->options.before_decode) trace->options.before_decode(road);
}

// Tells an installed trace what a finished decode of the road gave.
void trace_step(ImageDecodeRoad road, PixelSize size) {
    const auto trace = current_trace();
    if (!trace) return;
    std::lock_guard lock(trace->mutex);
    trace->steps.push_back({road, size});
}

// Runs one decode of the branch, telling an installed trace about it.
template <class Decode>
std::expected<RgbImage, std::string> traced_decode(ImageDecodeRoad road, Decode&& decode) {
    trace_before(road);
    auto decoded = decode();
    // Only a successful decode leaves a step. After a failed one the hook has run, but the list
    // has not grown.
    if (decoded) trace_step(road, decoded->size);
    return decoded;
}

// The safe limits of a whole decode, checked against the stored format before any pixel is read.
std::optional<std::string> whole_decode_refusal(const ImageFormat& format) {
    // Widened before multiplying, because the product of two int sides can overflow: 50,000 ×
    // 50,000 is already above the 32-bit signed range.
    const auto width = static_cast<std::uint64_t>(format.width);
    const auto height = static_cast<std::uint64_t>(format.height);
    if (width * height > max_image_pixels)
        return fmt::format("图片分辨率为 {} × {}，超过安全原生预览限制", width, height);
    // The pixel count is capped by now, so multiplying in the channels and their bytes stays far
    // inside 64 bits. A 20,000 × 100 picture passes the pixel check and is stopped here by its
    // width.
    const auto channels = static_cast<std::uint64_t>(format.channels);
    if (width > max_image_side || height > max_image_side ||
        width * height * channels * format.bytes_per_channel > max_image_allocation)
        return std::string("贴图解码所需内存超过安全限制");
    return std::nullopt;
}

// Decodes an opened picture whole within the safe limits, as RGB at its own size.
std::expected<RgbImage, std::string> decode_whole(ImageReader& input) {
    const ImageFormat& format = input.format();
    // Refusing before the trace starts means that a picture over the limits neither runs the hook
    // nor allocates a buffer.
    if (auto refusal = whole_decode_refusal(format)) return std::unexpected(std::move(*refusal));
    const auto width = static_cast<std::uint64_t>(format.width);
    const auto height = static_cast<std::uint64_t>(format.height);
    const auto channels = static_cast<std::uint64_t>(format.channels);
    return traced_decode(ImageDecodeRoad::general, [&]() -> std::expected<RgbImage, std::string> {
        // One byte for each stored channel, whatever the stored depth, because the reader is asked
        // for 8-bit values. The channel count must match the one passed to `read_u8`.
        std::vector<std::uint8_t> raw(width * height * channels);
        if (auto read = input.read_u8(format.channels, raw.data()); !read) return std::unexpected(read.error());
        RgbImage picture{{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)},
                         std::vector<std::uint8_t>(width * height * 3)};
        for (std::uint64_t i = 0; i < width * height; ++i) {
            const std::uint8_t* from = &raw[i * channels];
            // With three or more channels the first three are copied and the rest dropped: 10, 20,
            // 30, 128 becomes 10, 20, 30. With one or two, the first value fills all three: 90,
            // 255 becomes 90, 90, 90.
            for (std::uint64_t c = 0; c < 3; ++c) picture.pixels[i * 3 + c] = channels >= 3 ? from[c] : from[0];
        }
        return picture;
    });
}

// Looks at the name only. JPEG content under another extension is still recognised by its
// signature later, but is then decoded whole and held to the whole-decode limits.
bool is_jpeg_extension(const std::filesystem::path& path) {
    const std::string extension = base::lowercase_extension(path);
    return extension == "jpeg" || extension == "jpg" || extension == "jpe";
}

// The picture through the image module (formats other than PNG and JPEG, and files libjpeg cannot
// read the header of): with `jpeg_road`, a picture larger than `limit` is decoded scaled by
// libjpeg, everything else whole within the safe limits.
std::expected<RgbImage, std::string> decode_with_image_module(const std::filesystem::path& path, std::uint32_t limit,
                                                              bool jpeg_road) {
    auto opened = open_image_file(path);
    if (!opened) return std::unexpected(opened.error());
    const ImageFormat& format = opened->reader->format();
    const bool larger = static_cast<std::uint64_t>(format.width) > limit || static_cast<std::uint64_t>(format.height) > limit;
    if (larger && jpeg_road) {
        // The reader is released before the path is handed to the JPEG decoder. `format` was
        // obtained from it, so whatever is needed from `format` must be worked out above this
        // line.
        opened->reader.reset();
        return traced_decode(ImageDecodeRoad::jpeg, [&] { return decode_jpeg_scaled(path, limit); });
    }
    return decode_whole(*opened->reader);
}

// Lets a unique_ptr close the stream on every return path. A unique_ptr does not call its deleter
// for null, so a failed open needs no special case.
struct FileCloser {
    void operator()(std::FILE* file) const { (void)std::fclose(file); }  // read-only: nothing to flush
};

// The picture as RGB at the size it decodes to (not yet fitted): the file is opened once and its
// content decides the decoder. A JPEG is read by libjpeg, scaled while decoding when `jpeg_road`
// allows it and it is larger than `limit`, else whole; a PNG by libpng, whole; any other content
// by the image module. Whole decodes keep the safe limits.
std::expected<RgbImage, std::string> decode_picture(const std::filesystem::path& path, std::uint32_t limit,
                                                    bool jpeg_road) {
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    unsigned char signature[8] = {};
    // A file shorter than eight bytes gives a smaller count, which is passed on so that the
    // signature checks know how many bytes are real.
    const std::size_t read = file ? std::fread(signature, 1, sizeof signature, file.get()) : 0;
    // The decoders read from the same stream and need it back at byte 0. A file that cannot be
    // opened or rewound goes to the image module, whose error then becomes the answer.
    if (!file || std::fseek(file.get(), 0, SEEK_SET) != 0) return decode_with_image_module(path, limit, jpeg_road);
    if (is_jpeg_signature(signature, read)) {
        ImageDecodeRoad road = ImageDecodeRoad::general;
        // The callback gets the size from the header and settles how to decode. It sets `road` by
        // reference, so the step recorded after the decode names the road really taken.
        auto decoded = decode_jpeg_planned(file.get(), [&](std::uint32_t width, std::uint32_t height, int channels) {
            JpegDecodePlan plan;
            // The scaled road does not go through the whole-decode limits. With a limit of 1280, a
            // 20,000 × 10,000 JPEG is scaled here, but is refused below when `jpeg_road` is false,
            // as 200,000,000 pixels are too many.
            if (jpeg_road && (width > limit || height > limit)) {
                road = ImageDecodeRoad::jpeg;
                plan.denominator = jpeg_scale_denominator(width, height, limit);
            } else {
                plan.refusal = whole_decode_refusal(
                    ImageFormat{static_cast<int>(width), static_cast<int>(height), channels, 1, false});
            }
            // A refused plan decodes nothing, so the hook must not announce a decode.
            if (!plan.refusal) trace_before(road);
            return plan;
        });
        // A header libjpeg cannot read: the image module tells what the file is.
        if (!decoded && decoded.error().header) return decode_with_image_module(path, limit, jpeg_road);
        // What remains is a refusal by the plan or a failure after the header was read. Both
        // answer their message without a second attempt.
        if (!decoded) return std::unexpected(std::move(decoded.error().message));
        trace_step(road, decoded->size);
        // The decoder's result has a different error type from this function's, so the picture is
        // moved out and wrapped anew.
        return std::move(*decoded);
    }
    // A PNG named as a JPEG takes the JPEG road, which refuses it with libjpeg's message.
    if (is_png_signature(signature, read) && !jpeg_road) {
        // Here the callback answers just the refusal, if there is one, since a PNG has no scaled
        // decode to choose.
        auto decoded = decode_png_rgb(file.get(), [](const ImageFormat& format) {
            auto refusal = whole_decode_refusal(format);
            if (!refusal) trace_before(ImageDecodeRoad::general);
            return refusal;
        });
        // The PNG decoder can hand a file over to the image module, which then starts again from
        // the path.
        if (!decoded && decoded.error().use_module) return decode_with_image_module(path, limit, jpeg_road);
        if (!decoded) return std::unexpected(std::move(decoded.error().message));
        trace_step(ImageDecodeRoad::general, decoded->size);
        return std::move(*decoded);
    }
    return decode_with_image_module(path, limit, jpeg_road);
}

// A stored preview (format from its content) as RGB fitted to `limit`.
std::expected<RgbImage, std::string> decode_stored_preview(const std::filesystem::path& preview, std::uint32_t limit) {
    // Passing false keeps a stored JPEG on the whole decode even when a 1280-pixel preview is
    // wanted at 320. The resize below does all the shrinking.
    auto picture = decode_picture(preview, limit, false);
    if (!picture) return picture;
    return resize_to_fit(*picture, limit);
}

// The source as RGB fitted to `limit`: a JPEG larger than the limit is decoded at a reduced scale,
// everything else whole within the safe limits.
std::expected<RgbImage, std::string> decode_source(const std::filesystem::path& path, std::uint32_t limit) {
    // The trace is held for the whole function, so its options stay valid while they are read.
    const auto trace = current_trace();
    const bool general_only = trace && trace->options.general_road_only;
    // The extension only permits the scaled road. The content must also be a JPEG larger than the
    // limit for it to be taken.
    auto picture = decode_picture(path, limit, is_jpeg_extension(path) && !general_only);
    if (!picture) return picture;
    // Decoding does not promise a size within the limit, so the final fit is made here for both
    // roads. A picture that already fits comes back unchanged.
    return resize_to_fit(*picture, limit);
}

// Writes the thumbnail when it is missing or older than the source, then (unless thumbnail-only)
// the preview likewise.
std::expected<void, std::string> write_image_preview_pair(const std::filesystem::path& source,
                                                          const PreviewPathPair& pair, const RgbImage& thumbnail,
                                                          const RgbImage& preview, bool thumbnail_only) {
    // A file that is still current is left untouched, so a run that lacks only the thumbnail does
    // not encode the preview again.
    if (!preview_file_is_current(source, pair.thumbnail)) {
        if (auto written = write_preview_jpeg(pair.thumbnail, thumbnail); !written) return written;
    }
    // In a thumbnail-only run `preview` was fitted to 320 pixels, not 1280. Storing it would leave
    // a small picture where later calls expect the full preview.
    if (!thumbnail_only && !preview_file_is_current(source, pair.preview)) {
        if (auto written = write_preview_jpeg(pair.preview, preview); !written) return written;
    }
    return {};
}

// The order matters: lock, check the file, look for a stored pair, decode, write, then look again.
// Each failure returns at once with a message, and nothing is written before decoding and resizing
// have succeeded.
std::expected<PreviewPathTexts, std::string> decode_image_branch(const std::filesystem::path& path, bool beside_file,
                                                                 bool thumbnail_only) {
    // Held until the function returns, and taken before the stored pairs are checked. A second
    // request for the same file therefore waits and then finds the pair the first one wrote.
    auto held = preview_image_decode_lock().lock();
    if (!held) return std::unexpected(std::string("图片预览繁忙，请稍后重试"));

    const auto exists = is_existing_file(path);
    if (!exists) return std::unexpected("无法读取图片文件信息：" + exists.error().message());
    if (!*exists) return std::unexpected(std::string("图片文件不存在或已被移动"));
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(path, ec);
    if (ec) return std::unexpected("无法读取图片文件信息：" + ec.message());
    // The message shows the size divided by 1,048,576 with one decimal: 300,000,000 bytes reads as
    // 286.1 MB.
    if (bytes > max_image_file_bytes)
        return std::unexpected(fmt::format("图片文件大小超过安全原生预览限制（当前 {:.1f} MB）",
                                           static_cast<double>(bytes) / 1'048'576.0));

    const PreviewPathPair cache = texture_preview_cache_paths(path);
    // Without `beside_file` this is the cache pair itself, so the loops below merely look at the
    // same pair twice.
    const PreviewPathPair chosen = choose_preview_output_paths(path, cache, beside_file);
    // The cache pair is checked as well because an earlier run may have fallen back to it when the
    // folder beside the file could not be written.
    for (const auto* pair : {&chosen, &cache})
        if (auto fresh = fresh_cached_preview_paths(path, *pair, thumbnail_only)) return *fresh;

    const std::uint32_t edge = thumbnail_only ? thumbnail_edge : preview_edge;
    // Reached when no pair satisfies the request, yet a current preview may still exist without
    // its thumbnail. Decoding that smaller picture spares decoding the source.
    std::optional<RgbImage> picture;
    // Only the first pair with a current preview is tried; when it cannot be decoded the source is.
    for (const auto* pair : {&chosen, &cache}) {
        if (!preview_file_is_current(path, pair->preview)) continue;
        // A decode error is dropped on purpose: `picture` stays empty and the source is decoded
        // instead.
        if (auto small = decode_stored_preview(pair->preview, edge)) picture = std::move(*small);
        break;
    }
    if (!picture) {
        auto decoded = decode_source(path, edge);
        if (!decoded) return std::unexpected(decoded.error());
        picture = std::move(*decoded);
    }
    // In a thumbnail-only run the picture already fits 320 pixels, so this is a plain copy.
    auto thumbnail_picture = resize_to_fit(*picture, thumbnail_edge);
    if (!thumbnail_picture) return std::unexpected(thumbnail_picture.error());
    const RgbImage& thumbnail = *thumbnail_picture;

    // The writer may run twice, for the chosen pair and then the cache pair, and checks currency
    // anew for each. It captures locals by reference, which is fine as it is called only before
    // this statement ends.
    const auto written = write_preview_pair_with_fallback(
        chosen, cache,
        [&](const PreviewPathPair& pair) {
            return write_image_preview_pair(path, pair, thumbnail, *picture, thumbnail_only);
        },
        "写入图片预览图失败：", "写入图片预览缓存失败：");
    if (!written) return std::unexpected(written.error().text());
    // The answer comes from the files on disk, not from the write having succeeded. If the source
    // changed during the decode, the new files may already be stale and the caller is told to
    // retry.
    if (auto fresh = fresh_cached_preview_paths(path, *written, thumbnail_only)) return *fresh;
    return std::unexpected(std::string("图片预览未能保存，请重试"));
}

}  // namespace

// A function-local static is created on first use and initialised once even when several threads
// arrive together, so all callers get the same lock.
GuardedLock& preview_image_decode_lock() {
    static GuardedLock lock;
    return lock;
}

// `image.pixels` must hold width × height × 3 bytes, since the resize is given only a pointer and
// the sides.
std::expected<RgbImage, std::string> resize_to_fit(const RgbImage& image, std::uint32_t limit) {
    const PixelSize target = fit_preview_size(image.size.width, image.size.height, limit);
    if (target == image.size) return image;
    return RgbImage{target, resize_pixels_u8(image.pixels.data(), static_cast<int>(image.size.width),
                                             static_cast<int>(image.size.height), 3, static_cast<int>(target.width),
                                             static_cast<int>(target.height))};
}

std::expected<void, std::string> write_preview_jpeg(const std::filesystem::path& target, const RgbImage& image) {
    std::error_code ec;
    // A bare file name has no parent, and creating a folder from an empty path would report an
    // error.
    if (target.has_parent_path()) {
        std::filesystem::create_directories(target.parent_path(), ec);
        if (ec) return std::unexpected(ec.message());
    }
    const auto name = base::path_file_name(target);
    // The temporary file shares the target's folder because a rename cannot cross file systems.
    // Readers of the target thus see the old file or the complete new one, not a half-written
    // JPEG.
    const auto temp =
        base::numbered_temp_path(target.parent_path(), name && base::is_valid_utf8(*name) ? *name : "preview");
    auto fail = [&](std::string message) -> std::expected<void, std::string> {
        std::error_code ignored;
        // Best effort: the write already failed, and a temporary file that cannot be removed
        // changes nothing for the caller.
        std::filesystem::remove(temp, ignored);
        return std::unexpected(std::move(message));
    };
    if (auto written = write_jpeg_file(temp, image, preview_jpeg_quality); !written) return fail(written.error());
    std::filesystem::rename(temp, target, ec);
    if (ec) return fail(ec.message());
    return {};
}

std::expected<void, std::string> write_preview_pair(const PreviewPathPair& pair, const RgbImage& thumbnail,
                                                    const RgbImage& preview) {
    // Writes both files whether or not they are current. If the preview fails, the new thumbnail
    // stays in place.
    if (auto written = write_preview_jpeg(pair.thumbnail, thumbnail); !written) return written;
    return write_preview_jpeg(pair.preview, preview);
}

std::expected<PreviewPathPair, PreviewWriteFailure> write_preview_pair_with_fallback(
    const PreviewPathPair& chosen, const PreviewPathPair& cache, const PreviewPairWriter& write,
    std::string_view write_message, std::string_view cache_write_message) {
    auto first = write(chosen);
    if (first) return chosen;
    // path equality compares component by component, so "a//b" and "a/b" are one pair.
    if (chosen == cache) return std::unexpected(PreviewWriteFailure{std::string(write_message), first.error()});
    // From here on the first failure's text is dropped: the caller gets either the cache pair or
    // the second cause.
    auto second = write(cache);
    if (!second) return std::unexpected(PreviewWriteFailure{std::string(cache_write_message), second.error()});
    return cache;
}

std::expected<PreviewPathPair, PreviewWriteFailure> write_preview_pair_with_fallback(
    const PreviewPathPair& chosen, const PreviewPathPair& cache, const RgbImage& thumbnail, const RgbImage& preview,
    std::string_view write_message, std::string_view cache_write_message) {
    return write_preview_pair_with_fallback(
        chosen, cache, [&](const PreviewPathPair& pair) { return write_preview_pair(pair, thumbnail, preview); },
        write_message, cache_write_message);
}

// For 4000 × 3000 and a limit of 1280 the factor is 0.32, giving 1280 × 960. For 5000 × 1 the
// factor is 0.256, so the short side rounds to 0 and is raised to 1. The division is never by
// zero, because the longer side is above the limit here.
PixelSize fit_preview_size(std::uint32_t width, std::uint32_t height, std::uint32_t limit) {
    if (width <= limit && height <= limit) return {width, height};
    const double factor = static_cast<double>(limit) / static_cast<double>(std::max(width, height));
    auto scale = [factor](std::uint32_t side) {
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(static_cast<double>(side) * factor)));
    };
    return {scale(width), scale(height)};
}

std::expected<PreviewPathTexts, std::string> generate_local_preview_image(const std::filesystem::path& path,
                                                                          std::string_view kind, bool beside_file) {
    // `fakes` lives until the call returns, which keeps the function object alive while it runs.
    if (const auto fakes = current_fakes(); fakes && fakes->generate) return fakes->generate(path, kind, beside_file);
    if (is_video_file(path)) return generate_video_preview(path, beside_file);
    const std::string normalized = base::normalize_resource_kind(kind, kind);
    if (normalized == "hdr") return generate_hdr_preview(path, beside_file);
    // Goes through the public function, so a `decode` fake also takes effect here when no
    // `generate` fake is set.
    if (normalized == "texture") return decode_image_for_preview(path, beside_file, false);
    return std::unexpected(std::string(unsupported_kind_message));
}

// Checks neither the kind nor for a video: the caller has already decided that the path is an
// image.
std::expected<PreviewPathTexts, std::string> decode_image_for_preview(const std::filesystem::path& path,
                                                                      bool beside_file, bool thumbnail_only) {
    if (const auto fakes = current_fakes(); fakes && fakes->decode) return fakes->decode(path, beside_file, thumbnail_only);
    return decode_image_branch(path, beside_file, thumbnail_only);
}

// There is a single slot, so a new instance replaces the installed trace and its destructor
// empties the slot instead of restoring the earlier one. Instances should not overlap.
ScopedImageDecodeTrace::ScopedImageDecodeTrace(ImageDecodeTraceOptions options) {
    auto trace = std::make_shared<DecodeTrace>();
    trace->options = std::move(options);
    std::lock_guard lock(trace_mutex);
    installed_trace = std::move(trace);
}

// A decode still running looks the trace up again when it finishes, finds none and records
// nothing.
ScopedImageDecodeTrace::~ScopedImageDecodeTrace() {
    std::lock_guard lock(trace_mutex);
    installed_trace.reset();
}

// Answers a copy made under the trace's mutex, so the caller can read it while other threads add
// steps. The list is empty when no trace is installed.
std::vector<ImageDecodeStep> ScopedImageDecodeTrace::steps() const {
    const auto trace = current_trace();
    if (!trace) return {};
    std::lock_guard lock(trace->mutex);
    return trace->steps;
}

// Shares the single-slot rule of the trace: the newest instance wins, and destroying one leaves
// the real generators in use.
ScopedPreviewGeneratorFakes::ScopedPreviewGeneratorFakes(PreviewGeneratorFakes fakes) {
    std::lock_guard lock(fakes_mutex);
    installed_fakes = std::make_shared<const PreviewGeneratorFakes>(std::move(fakes));
}

ScopedPreviewGeneratorFakes::~ScopedPreviewGeneratorFakes() {
    std::lock_guard lock(fakes_mutex);
    installed_fakes.reset();
}

}  // namespace vantorel::preview
