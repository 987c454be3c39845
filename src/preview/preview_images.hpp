// Preview images of local resource files, made without a DCC program.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/guarded.hpp"
#include "preview/preview_paths.hpp"

namespace vantorel::preview {

// PreviewImageDecodeLock: held for the whole image branch, so that at most one image preview is
// decoded at a time in the process.
GuardedLock& preview_image_decode_lock();

// The single entry for all kinds: a video file gets a cover frame whatever the kind word says;
// otherwise the kind word is normalised, "hdr" gets a tone-mapped image and "texture" goes to
// `decode_image_for_preview` (without thumbnail-only); any other kind answers
// "这个资源类型不支持生成图片预览". `beside_file` keeps the pair beside the file (resources that
// are not linked), else in the shared cache. Answers the (thumbnail, preview) texts or a message.
// The video and HDR branches are not part of the program yet and answer the unsupported-kind
// message for now.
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

// The size that fits a square of `limit` pixels; never enlarges, never below 1.
struct PixelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PixelSize&) const = default;
};
PixelSize fit_preview_size(std::uint32_t width, std::uint32_t height, std::uint32_t limit);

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
