// Previews of high-dynamic-range environment images (Radiance ".hdr" and OpenEXR ".exr", the
// resource kind "hdr"): the linear radiance is tone-mapped into 8-bit RGB. Radiance files are
// read by a streaming sampler that keeps one scanline and the sampled output in memory; the
// image library decodes everything else of at most 256 MiB.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "preview/files/preview_images.hpp"
#include "preview/files/preview_paths.hpp"

namespace vantorel::preview {

// The HDR branch of `generate_local_preview_image`, whatever the file's extension:
//   - not an existing file: "HDR/EXR 文件不存在或已被移动"; unreadable information:
//     "无法读取 HDR/EXR 文件信息：" and the cause;
//   - a current chosen pair is answered without opening the source;
//   - ".hdr" files are sampled by `sample_radiance_hdr`; when that fails, or for any other
//     extension, files of at most 256 MiB go to the image library's decoder; larger files answer
//     "EXR 文件较大，需要使用 Blender 图像组件安全生成预览" (so that the Blender image job takes
//     over), or for ".hdr" "大型 HDR 流式采样失败：" and the sampler's message;
//   - the pair is written by the fallback write with "写入 HDR/EXR 预览图失败：" and
//     "写入 HDR/EXR 预览缓存失败：".
// Runs in parallel with everything: it takes no decode lock.
std::expected<PreviewPathTexts, std::string> generate_hdr_preview(const std::filesystem::path& path,
                                                                  bool beside_file);

// Streams a run-length-encoded Radiance file and samples it to `fit_preview_size(W, H, 1280)`:
// each target pixel is the source pixel under its centre, tone-mapped. Messages:
// "HDR 文件缺少分辨率信息", "HDR 分辨率格式无效", "不支持的 HDR 扫描线宽度" (widths outside 8..32,767),
// "不支持的 HDR 扫描线编码" (flat or old-style scanlines), "HDR 扫描线游程无效",
// "HDR 扫描线字节数无效", or the read error's text.
std::expected<RgbImage, std::string> sample_radiance_hdr(const std::filesystem::path& path);

// One linear channel value to 8 bits, in single precision: x = max(v, 0) (NaN counts as 0),
// round((x / (x + 1)) ^ 0.45454544 × 255) half away from zero, within 0..255.
std::uint8_t tone_map_channel(float value);

// For a source side S and a target side T ≤ S: target index k takes source index
// min(S − 1, ⌊(2k + 1) × S / (2T)⌋), the source pixel under the target pixel's centre.
std::vector<std::uint32_t> sampling_map(std::uint32_t source, std::uint32_t target);

// Test seam: while an instance lives, every resolution level the image library's decoder reads
// for an HDR preview is recorded (its index, 0 for the full resolution, and its size).
struct DecodedHdrLevel {
    int level = 0;
    PixelSize size;
    bool operator==(const DecodedHdrLevel&) const = default;
};
class ScopedDecodedHdrLevelTrace {
public:
    ScopedDecodedHdrLevelTrace();
    ~ScopedDecodedHdrLevelTrace();
    ScopedDecodedHdrLevelTrace(const ScopedDecodedHdrLevelTrace&) = delete;
    ScopedDecodedHdrLevelTrace& operator=(const ScopedDecodedHdrLevelTrace&) = delete;
    std::vector<DecodedHdrLevel> levels() const;
};

}  // namespace vantorel::preview
