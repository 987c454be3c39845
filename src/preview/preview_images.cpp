/*
 * Turns an image file into a pair of JPEGs, a preview of at most 1280 pixels a side and a
 * thumbnail of at most 320, and answers their paths. A request goes to a test fake if one is
 * installed; otherwise it takes one process-wide lock and returns a fresh pair if there is one, or
 * else decodes, scales and writes. Output goes to the chosen location first and falls back to the
 * texture cache when that cannot be written. Thumbnail-only requests leave the preview alone.
 * Limits on file size, dimensions and decoding memory are checked before pixels are read.
 */
#include "preview/preview_images.hpp"

#include <cmath>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>
#include <fmt/format.h>

#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/resource_kinds.hpp"
#include "base/temp_names.hpp"
#include "preview/preview_files.hpp"

namespace vantorel::preview {

namespace {

constexpr std::uint64_t max_image_file_bytes = 268'435'456;
constexpr std::uint64_t max_image_pixels = 134'217'728;
constexpr std::uint32_t max_image_side = 16'384;
// At the pixel limit this leaves 5 bytes a pixel: 8-bit RGBA fits with 4, 16-bit RGB does not with
// 6.
constexpr std::uint64_t max_image_allocation = 671'088'640;
constexpr std::uint32_t preview_edge = 1280;
constexpr std::uint32_t thumbnail_edge = 320;
constexpr std::string_view unsupported_kind_message = "这个资源类型不支持生成图片预览";

std::mutex fakes_mutex;
std::shared_ptr<const PreviewGeneratorFakes> installed_fakes;

std::shared_ptr<const PreviewGeneratorFakes> current_fakes() {
    std::lock_guard lock(fakes_mutex);
    return installed_fakes;
}

// An 8-bit RGB picture, rows top to bottom.
struct RgbImage {
    PixelSize size;
    std::vector<std::uint8_t> pixels;
};

RgbImage resize_to_fit(const RgbImage& image, std::uint32_t limit) {
    const PixelSize target = fit_preview_size(image.size.width, image.size.height, limit);
    if (target == image.size) return image;
    const OIIO::ImageSpec source_spec(static_cast<int>(image.size.width), static_cast<int>(image.size.height), 3,
                                      OIIO::TypeDesc::UINT8);
    // The buffer wraps the caller's pixels without copying them, which is why the const is cast
    // away; it is only read from and must not outlive the image.
    const OIIO::ImageBuf source(source_spec, const_cast<std::uint8_t*>(image.pixels.data()));
    OIIO::ImageBuf scaled(OIIO::ImageSpec(static_cast<int>(target.width), static_cast<int>(target.height), 3,
                                          OIIO::TypeDesc::UINT8));
    OIIO::ImageBufAlgo::resize(scaled, source, "triangle", 2.0f);
    RgbImage out{target, std::vector<std::uint8_t>(std::size_t{target.width} * target.height * 3)};
    scaled.get_pixels(OIIO::ROI::All(), OIIO::TypeDesc::UINT8, out.pixels.data());
    return out;
}

// Decodes the image (format from its content) within the safe limits, as RGB fitted to `limit`.
std::expected<RgbImage, std::string> decode_fitted(const std::filesystem::path& path, std::uint32_t limit) {
    auto input = OIIO::ImageInput::open(path.string());
    if (!input) return std::unexpected(OIIO::geterror());
    const OIIO::ImageSpec& spec = input->spec();
    if (spec.width <= 0 || spec.height <= 0 || spec.nchannels <= 0) return std::unexpected(std::string("图片尺寸无效"));
    const auto width = static_cast<std::uint64_t>(spec.width);
    const auto height = static_cast<std::uint64_t>(spec.height);
    if (width * height > max_image_pixels)
        return std::unexpected(fmt::format("图片分辨率为 {} × {}，超过安全原生预览限制", width, height));
    const auto channels = static_cast<std::uint64_t>(spec.nchannels);
    // The estimate counts the file's own sample size, not the 8-bit one read below: 8192 × 8192
    // RGBA floats come to 1,073,741,824 bytes and are refused.
    if (width > max_image_side || height > max_image_side ||
        width * height * channels * spec.format.size() > max_image_allocation)
        return std::unexpected(std::string("贴图解码所需内存超过安全限制"));

    std::vector<std::uint8_t> raw(width * height * channels);
    if (!input->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::UINT8, raw.data()))
        return std::unexpected(input->geterror());
    RgbImage picture{{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)},
                     std::vector<std::uint8_t>(width * height * 3)};
    for (std::uint64_t i = 0; i < width * height; ++i) {
        const std::uint8_t* from = &raw[i * channels];
        // With fewer than three channels the first is repeated, so a grey value of 200 becomes
        // 200, 200, 200; channels beyond the third, such as alpha, are dropped.
        for (std::uint64_t c = 0; c < 3; ++c) picture.pixels[i * 3 + c] = channels >= 3 ? from[c] : from[0];
    }
    return resize_to_fit(picture, limit);
}

// Writes the picture as a JPEG of quality 78 through a temporary file beside the target.
std::expected<void, std::string> write_preview_jpeg(const std::filesystem::path& target, const RgbImage& image) {
    std::error_code ec;
    if (target.has_parent_path()) {
        std::filesystem::create_directories(target.parent_path(), ec);
        if (ec) return std::unexpected(ec.message());
    }
    const auto name = base::path_file_name(target);
    // Being in the target's folder keeps the temporary file on the same file system, so the final
    // rename replaces the target in one step and readers do not see a half-written JPEG. A target
    // name that is not valid UTF-8 is replaced by "preview".
    const auto temp =
        base::numbered_temp_path(target.parent_path(), name && base::is_valid_utf8(*name) ? *name : "preview");
    auto fail = [&](std::string message) -> std::expected<void, std::string> {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return std::unexpected(std::move(message));
    };
    auto output = OIIO::ImageOutput::create("jpeg");
    if (!output) return fail(OIIO::geterror());
    OIIO::ImageSpec spec(static_cast<int>(image.size.width), static_cast<int>(image.size.height), 3,
                         OIIO::TypeDesc::UINT8);
    spec.attribute("Compression", "jpeg:78");
    if (!output->open(temp.string(), spec)) return fail(output->geterror());
    if (!output->write_image(OIIO::TypeDesc::UINT8, image.pixels.data())) {
        std::string message = output->geterror();
        output->close();
        return fail(std::move(message));
    }
    // Closing can still fail while writing out the end of the file, so the rename waits for it to
    // succeed.
    if (!output->close()) return fail(output->geterror());
    std::filesystem::rename(temp, target, ec);
    if (ec) return fail(ec.message());
    return {};
}

// Writes the thumbnail when it is missing or older than the source, then (unless thumbnail-only)
// the preview likewise.
std::expected<void, std::string> write_image_preview_pair(const std::filesystem::path& source,
                                                          const PreviewPathPair& pair, const RgbImage& thumbnail,
                                                          const RgbImage& preview, bool thumbnail_only) {
    // Each file is checked by itself, so a pair with one outdated half has just that half
    // rewritten; a failed thumbnail stops before the preview.
    if (!base::target_is_up_to_date(source, pair.thumbnail)) {
        if (auto written = write_preview_jpeg(pair.thumbnail, thumbnail); !written) return written;
    }
    if (!thumbnail_only && !base::target_is_up_to_date(source, pair.preview)) {
        if (auto written = write_preview_jpeg(pair.preview, preview); !written) return written;
    }
    return {};
}

std::expected<PreviewPathTexts, std::string> decode_image_branch(const std::filesystem::path& path, bool beside_file,
                                                                 bool thumbnail_only) {
    // Held to the end, so this branch decodes one image at a time and memory use does not add up
    // across threads. A caller that waited looks for a fresh pair only afterwards and can use what
    // the previous one wrote.
    auto held = preview_image_decode_lock().lock();
    if (!held) return std::unexpected(std::string("图片预览繁忙，请稍后重试"));

    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::unexpected(std::string("图片文件不存在或已被移动"));
    const auto bytes = std::filesystem::file_size(path, ec);
    if (ec) return std::unexpected("无法读取图片文件信息：" + ec.message());
    if (bytes > max_image_file_bytes)
        return std::unexpected(fmt::format("图片文件大小超过安全原生预览限制（当前 {:.1f} MB）",
                                           static_cast<double>(bytes) / 1'048'576.0));

    const PreviewPathPair cache = texture_preview_cache_paths(path);
    const PreviewPathPair chosen = choose_preview_output_paths(path, cache, beside_file);
    for (const auto* pair : {&chosen, &cache})
        if (auto fresh = fresh_cached_preview_paths(path, *pair, thumbnail_only)) return *fresh;

    const std::uint32_t edge = thumbnail_only ? thumbnail_edge : preview_edge;
    std::optional<RgbImage> picture;
    // When a preview is current but no fresh pair was found, the thumbnail can be scaled from that
    // small preview instead of the full image. If the preview cannot be decoded, picture stays
    // empty and the original is read below.
    for (const auto* pair : {&chosen, &cache}) {
        if (!base::target_is_up_to_date(path, pair->preview)) continue;
        if (auto small = decode_fitted(pair->preview, edge)) picture = std::move(*small);
        break;
    }
    if (!picture) {
        auto decoded = decode_fitted(path, edge);
        if (!decoded) return std::unexpected(decoded.error());
        picture = std::move(*decoded);
    }
    const RgbImage thumbnail = resize_to_fit(*picture, thumbnail_edge);

    PreviewPathPair written = chosen;
    if (auto first = write_image_preview_pair(path, chosen, thumbnail, *picture, thumbnail_only); !first) {
        if (chosen == cache) return std::unexpected("写入图片预览图失败：" + first.error());
        if (auto second = write_image_preview_pair(path, cache, thumbnail, *picture, thumbnail_only); !second)
            return std::unexpected("写入图片预览缓存失败：" + second.error());
        written = cache;
    }
    // The answer comes from the same freshness check as above, so success is reported only if the
    // files written now pass it.
    if (auto fresh = fresh_cached_preview_paths(path, written, thumbnail_only)) return *fresh;
    return std::unexpected(std::string("图片预览未能保存，请重试"));
}

}  // namespace

GuardedLock& preview_image_decode_lock() {
    static GuardedLock lock;
    return lock;
}

// Never enlarges. For 4000 × 3000 and a limit of 1280 the factor is 0.32, giving 1280 × 960; for
// 10000 × 2 and 320 the short side rounds to 0 and is raised to 1, since a picture needs at least
// one row.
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
    if (const auto fakes = current_fakes(); fakes && fakes->generate) return fakes->generate(path, kind, beside_file);
    // Videos are refused by extension before the kind is looked at, so a video file marked as a
    // texture is not decoded.
    if (is_video_file(path)) return std::unexpected(std::string(unsupported_kind_message));
    const std::string normalized = base::normalize_resource_kind(kind, kind);
    // Goes through decode_image_for_preview, not the branch behind it, so a fake for decoding
    // alone still applies here.
    if (normalized == "texture") return decode_image_for_preview(path, beside_file, false);
    return std::unexpected(std::string(unsupported_kind_message));
}

std::expected<PreviewPathTexts, std::string> decode_image_for_preview(const std::filesystem::path& path,
                                                                      bool beside_file, bool thumbnail_only) {
    if (const auto fakes = current_fakes(); fakes && fakes->decode) return fakes->decode(path, beside_file, thumbnail_only);
    return decode_image_branch(path, beside_file, thumbnail_only);
}

ScopedPreviewGeneratorFakes::ScopedPreviewGeneratorFakes(PreviewGeneratorFakes fakes) {
    std::lock_guard lock(fakes_mutex);
    installed_fakes = std::make_shared<const PreviewGeneratorFakes>(std::move(fakes));
}

// Instances must not overlap: there is one slot, and ending either instance empties it for both.
ScopedPreviewGeneratorFakes::~ScopedPreviewGeneratorFakes() {
    std::lock_guard lock(fakes_mutex);
    installed_fakes.reset();
}

}  // namespace vantorel::preview
