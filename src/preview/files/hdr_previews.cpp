#include "preview/files/hdr_previews.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/file_utils.hpp"
#include "platform/errno_text.hpp"
#include "platform/unique_fd.hpp"
#include "preview/files/image_library.hpp"
#include "preview/files/pixel_resize.hpp"

namespace vantorel::preview {

namespace {

constexpr std::uint64_t max_general_decode_bytes = 268'435'456;
constexpr std::uint64_t max_general_decode_pixels = 16'777'216;
constexpr std::uint32_t min_scanline_width = 8;
constexpr std::uint32_t max_scanline_width = 32'767;
constexpr std::size_t read_buffer_bytes = 8'192;
// Header lines are checked chunk by chunk once they grow past this, so that a file without line
// ends never makes one huge line in memory; the resolution line is kept up to it.
constexpr std::size_t line_chunk_bytes = 4'096;
constexpr std::size_t max_resolution_line_bytes = 65'536;
// The text of a read that ends before the bytes it needs.
constexpr std::string_view short_read_text = "failed to fill whole buffer";

std::string message(std::string_view text) { return std::string(text); }

// ---- the trace seam --------------------------------------------------------------------------

std::mutex hdr_trace_mutex;
std::optional<std::vector<DecodedHdrLevel>> active_trace;

void trace_level(int level, PixelSize size) {
    std::lock_guard lock(hdr_trace_mutex);
    if (active_trace) active_trace->push_back({level, size});
}

// ---- sequential reading ----------------------------------------------------------------------

// Reads a file front to back through one 8,192-byte buffer; never seeks.
class SequentialReader {
public:
    explicit SequentialReader(platform::UniqueFd fd) : fd_(std::move(fd)) {}

    // One byte, or none at the end of the file.
    std::expected<std::optional<std::uint8_t>, std::string> next() {
        if (pos_ == end_) {
            auto filled = fill();
            if (!filled) return std::unexpected(filled.error());
            if (!*filled) return std::nullopt;
        }
        return buffer_[pos_++];
    }

    std::expected<void, std::string> read_exact(std::uint8_t* out, std::size_t count) {
        while (count > 0) {
            if (pos_ == end_) {
                auto filled = fill();
                if (!filled) return std::unexpected(filled.error());
                if (!*filled) return std::unexpected(message(short_read_text));
            }
            const std::size_t take = std::min(count, end_ - pos_);
            std::memcpy(out, buffer_.data() + pos_, take);
            pos_ += take;
            out += take;
            count -= take;
        }
        return {};
    }

    std::expected<std::uint8_t, std::string> read_byte() {
        std::uint8_t byte = 0;
        if (auto read = read_exact(&byte, 1); !read) return std::unexpected(read.error());
        return byte;
    }

    // The bytes up to and including the next '\n' (or the end of the file), as far as `line`
    // needs them; false at the end of the file before any byte.
    template <class Line>
    std::expected<bool, std::string> read_line(Line& line) {
        bool any = false;
        while (true) {
            if (pos_ == end_) {
                auto filled = fill();
                if (!filled) return std::unexpected(filled.error());
                if (!*filled) break;
            }
            any = true;
            const auto* start = buffer_.data() + pos_;
            const auto* newline = static_cast<const std::uint8_t*>(std::memchr(start, '\n', end_ - pos_));
            const std::size_t take = newline != nullptr ? static_cast<std::size_t>(newline - start) + 1 : end_ - pos_;
            if (auto added = line.add(std::string_view(reinterpret_cast<const char*>(start), take)); !added)
                return std::unexpected(added.error());
            pos_ += take;
            if (newline != nullptr) break;
        }
        if (!any) return false;
        if (auto finished = line.finish(); !finished) return std::unexpected(finished.error());
        return true;
    }

private:
    // False at the end of the file.
    std::expected<bool, std::string> fill() {
        while (true) {
            const ssize_t got = ::read(fd_.get(), buffer_.data(), buffer_.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return std::unexpected(platform::errno_text(errno));
            pos_ = 0;
            end_ = static_cast<std::size_t>(got);
            return got > 0;
        }
    }

    platform::UniqueFd fd_;
    std::array<std::uint8_t, read_buffer_bytes> buffer_{};
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

// One text line, checked as UTF-8 in chunks that end on character boundaries: whether it is
// blank after trimming, and its first `keep` bytes.
class CheckedLine {
public:
    explicit CheckedLine(std::size_t keep) : keep_(keep) {}

    std::expected<void, std::string> add(std::string_view bytes) {
        pending_.append(bytes);
        if (pending_.size() < line_chunk_bytes) return {};
        // Hold back the last character, which may still be incomplete.
        std::size_t cut = pending_.size();
        for (int back = 0; back < 3 && cut > 0 && (static_cast<std::uint8_t>(pending_[cut - 1]) & 0xC0) == 0x80; ++back)
            --cut;
        if (cut > 0) --cut;
        auto checked = check(std::string_view(pending_).substr(0, cut));
        pending_.erase(0, cut);
        return checked;
    }

    std::expected<void, std::string> finish() {
        auto checked = check(pending_);
        pending_.clear();
        return checked;
    }

    bool blank() const { return blank_; }
    bool complete() const { return !cut_short_; }
    const std::string& text() const { return text_; }

private:
    std::expected<void, std::string> check(std::string_view chunk) {
        if (!base::is_valid_utf8(chunk)) return std::unexpected(base::invalid_utf8_error_text());
        if (!base::trim_unicode_whitespace(chunk).empty()) blank_ = false;
        const std::size_t room = keep_ - std::min(keep_, text_.size());
        if (chunk.size() > room) cut_short_ = true;
        text_.append(chunk.substr(0, std::min(room, chunk.size())));
        return {};
    }

    std::size_t keep_;
    std::string pending_;
    std::string text_;
    bool blank_ = true;
    bool cut_short_ = false;
};

// ---- the resolution line ---------------------------------------------------------------------

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\x0C' || c == '\r'; }

std::optional<std::uint32_t> parse_dimension(std::string_view token) {
    if (!token.empty() && token.front() == '+') token.remove_prefix(1);
    if (token.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : token) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// (width, height) from a line such as "-Y 2048 +X 4096". The sign before an axis is ignored:
// rows are read top to bottom in file order whatever the orientation.
std::optional<PixelSize> parse_resolution(std::string_view line) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_ascii_space(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_ascii_space(line[i])) ++i;
        if (i > start) tokens.push_back(line.substr(start, i - start));
        if (tokens.size() > 4) return std::nullopt;
    }
    if (tokens.size() != 4) return std::nullopt;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    for (std::size_t pair = 0; pair < 2; ++pair) {
        // The axis is the token's last character; what stands before it (the sign) is ignored.
        const char last = tokens[pair * 2].back();
        const char axis = last >= 'a' && last <= 'z' ? static_cast<char>(last - 'a' + 'A') : last;
        if (axis != 'X' && axis != 'Y') return std::nullopt;
        const auto value = parse_dimension(tokens[pair * 2 + 1]);
        if (!value || *value == 0) return std::nullopt;
        auto& slot = axis == 'X' ? width : height;
        if (slot) return std::nullopt;  // each axis once
        slot = *value;
    }
    return PixelSize{*width, *height};
}

// ---- pixels --------------------------------------------------------------------------------

// 2 ^ (E − 136) for every exponent byte, as single-precision powers of 2.0 (subnormal at the
// bottom: E − 136 reaches −135).
const std::array<float, 256>& radiance_scales() {
    static const std::array<float, 256> scales = [] {
        std::array<float, 256> table{};
        for (int e = 0; e < 256; ++e) table[static_cast<std::size_t>(e)] = std::pow(2.0f, static_cast<float>(e - 136));
        return table;
    }();
    return scales;
}

// Decodes one plane of a run-length-encoded scanline.
std::expected<void, std::string> read_plane(SequentialReader& in, std::uint8_t* plane, std::uint32_t width) {
    std::uint32_t filled = 0;
    while (filled < width) {
        auto count = in.read_byte();
        if (!count) return std::unexpected(count.error());
        if (*count > 128) {
            const std::uint32_t run = *count - 128u;
            if (run > width - filled) return std::unexpected(message("HDR 扫描线游程无效"));
            auto value = in.read_byte();
            if (!value) return std::unexpected(value.error());
            std::memset(plane + filled, *value, run);
            filled += run;
        } else {
            if (*count == 0 || *count > width - filled) return std::unexpected(message("HDR 扫描线字节数无效"));
            if (auto read = in.read_exact(plane + filled, *count); !read) return std::unexpected(read.error());
            filled += *count;
        }
    }
    return {};
}

// Tone-maps one target row from a decoded scanline (planes R, G, B, E of `width` bytes each).
void fill_row(const std::vector<std::uint8_t>& scanline, std::uint32_t width, const std::vector<std::uint32_t>& columns,
              std::uint8_t* row) {
    const auto& scales = radiance_scales();
    for (std::size_t j = 0; j < columns.size(); ++j) {
        const std::size_t c = columns[j];
        const std::uint8_t exponent = scanline[3 * std::size_t{width} + c];
        std::uint8_t* out = row + j * 3;
        if (exponent == 0) {
            out[0] = out[1] = out[2] = 0;
            continue;
        }
        const float scale = scales[exponent];
        for (std::size_t channel = 0; channel < 3; ++channel)
            out[channel] = tone_map_channel(static_cast<float>(scanline[channel * width + c]) * scale);
    }
}

// ---- the image library's decoder ---------------------------------------------------------------

std::expected<RgbImage, std::string> decode_with_image_library(const std::filesystem::path& path) {
    auto opened = open_image_file(path);
    if (!opened) return std::unexpected(opened.error());
    ImageReader& input = *opened->reader;
    const ImageFormat& format = input.format();
    const auto width = static_cast<std::uint32_t>(format.width);
    const auto height = static_cast<std::uint32_t>(format.height);
    if (std::uint64_t{width} * height > max_general_decode_pixels)
        return std::unexpected(message("HDR 分辨率超过安全预览限制"));
    const PixelSize target = fit_preview_size(width, height, preview_edge);

    // A file with MIP levels is read from the smallest level that still covers the target.
    const auto levels = input.level_sizes();
    int level = 0;
    for (std::size_t i = 1; i < levels.size(); ++i) {
        if (levels[i].width < static_cast<int>(target.width) || levels[i].height < static_cast<int>(target.height))
            break;
        level = static_cast<int>(i);
    }
    const PixelSize read_size{static_cast<std::uint32_t>(levels[static_cast<std::size_t>(level)].width),
                              static_cast<std::uint32_t>(levels[static_cast<std::size_t>(level)].height)};
    // The first three channels; grey (with or without alpha) is one channel, replicated below.
    const int channels = format.channels >= 3 ? 3 : 1;
    const std::size_t pixel_count = std::size_t{read_size.width} * read_size.height;
    std::vector<float> pixels(pixel_count * static_cast<std::size_t>(channels));
    trace_level(level, read_size);
    if (auto read = input.read_level_float(level, channels, pixels.data()); !read)
        return std::unexpected(read.error());
    if (channels == 1) {
        std::vector<float> rgb(pixel_count * 3);
        for (std::size_t i = 0; i < pixel_count; ++i) rgb[i * 3] = rgb[i * 3 + 1] = rgb[i * 3 + 2] = pixels[i];
        pixels = std::move(rgb);
    }
    if (read_size != target) {
        pixels = resize_pixels_float(pixels.data(), static_cast<int>(read_size.width),
                                     static_cast<int>(read_size.height), 3, static_cast<int>(target.width),
                                     static_cast<int>(target.height));
    }
    RgbImage picture{target, std::vector<std::uint8_t>(pixels.size())};
    std::ranges::transform(pixels, picture.pixels.begin(), tone_map_channel);
    return picture;
}

}  // namespace

std::uint8_t tone_map_channel(float value) {
    // round((x / (x + 1)) ^ 0.45454544 × 255) only grows with the ratio x / (x + 1), so the 8-bit
    // value is the number of steps at or below the ratio: for each value k of 1 to 255, the
    // smallest ratio that maps to k or more, found once with the power itself.
    static const std::array<float, 255> steps = [] {
        std::array<float, 255> found{};
        auto mapped = [](float ratio) {
            const float y = std::round(std::pow(ratio, 0.45454544f) * 255.0f);
            return std::clamp(y, 0.0f, 255.0f);
        };
        for (int k = 1; k <= 255; ++k) {
            // Bisection over the bit patterns of the ratios 0 to 1 (ordered like the values).
            std::uint32_t low = 0, high = std::bit_cast<std::uint32_t>(1.0f);
            while (low < high) {
                const std::uint32_t middle = low + (high - low) / 2;
                if (mapped(std::bit_cast<float>(middle)) >= static_cast<float>(k)) high = middle;
                else low = middle + 1;
            }
            found[static_cast<std::size_t>(k - 1)] = std::bit_cast<float>(low);
        }
        return found;
    }();
    const float x = value > 0.0f ? value : 0.0f;  // also turns NaN into 0
    // An infinite value is as bright as it gets (x / (x + 1) would be NaN).
    const float ratio = std::isinf(x) ? 1.0f : x / (x + 1.0f);
    return static_cast<std::uint8_t>(std::upper_bound(steps.begin(), steps.end(), ratio) - steps.begin());
}

std::vector<std::uint32_t> sampling_map(std::uint32_t source, std::uint32_t target) {
    std::vector<std::uint32_t> map(target);
    for (std::uint32_t k = 0; k < target; ++k) {
        const std::uint64_t centre = (2 * std::uint64_t{k} + 1) * source / (2 * std::uint64_t{target});
        map[k] = static_cast<std::uint32_t>(std::min<std::uint64_t>(source - 1, centre));
    }
    return map;
}

std::expected<RgbImage, std::string> sample_radiance_hdr(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(platform::errno_text(errno));
    SequentialReader in{platform::UniqueFd(fd)};

    // Header: every line up to and including the first blank one.
    while (true) {
        CheckedLine line(0);
        auto read = in.read_line(line);
        if (!read) return std::unexpected(read.error());
        if (!*read) return std::unexpected(message("HDR 文件缺少分辨率信息"));
        if (line.blank()) break;
    }
    CheckedLine resolution_line(max_resolution_line_bytes);
    if (auto read = in.read_line(resolution_line); !read) return std::unexpected(read.error());
    const auto resolution =
        resolution_line.complete() ? parse_resolution(resolution_line.text()) : std::optional<PixelSize>();
    if (!resolution) return std::unexpected(message("HDR 分辨率格式无效"));
    const std::uint32_t width = resolution->width;
    const std::uint32_t height = resolution->height;

    const PixelSize target = fit_preview_size(width, height, preview_edge);
    const auto columns = sampling_map(width, target.width);
    const auto rows = sampling_map(height, target.height);
    RgbImage picture{target, std::vector<std::uint8_t>(std::size_t{target.width} * target.height * 3)};

    if (width < min_scanline_width || width > max_scanline_width)
        return std::unexpected(message("不支持的 HDR 扫描线宽度"));

    std::vector<std::uint8_t> scanline(std::size_t{width} * 4);
    std::uint32_t next_row = 0;
    for (std::uint32_t r = 0; r < height; ++r) {
        std::array<std::uint8_t, 4> head{};
        if (auto read = in.read_exact(head.data(), head.size()); !read) return std::unexpected(read.error());
        if (head[0] != 2 || head[1] != 2 || head[2] >= 128 || (std::uint32_t{head[2]} << 8 | head[3]) != width)
            return std::unexpected(message("不支持的 HDR 扫描线编码"));
        for (std::size_t plane = 0; plane < 4; ++plane) {
            if (auto decoded = read_plane(in, scanline.data() + plane * width, width); !decoded)
                return std::unexpected(decoded.error());
        }
        // Every scanline is decoded, also after the last target row: the encoding cannot be
        // skipped. At most one target row is filled per source row.
        if (next_row < target.height && rows[next_row] == r) {
            fill_row(scanline, width, columns, picture.pixels.data() + std::size_t{next_row} * target.width * 3);
            ++next_row;
        }
    }
    return picture;
}

std::expected<PreviewPathTexts, std::string> generate_hdr_preview(const std::filesystem::path& path,
                                                                  bool beside_file) {
    // Only a path that names nothing (or a folder) is "not found"; any other failure to read the
    // file's information (a loop of links, a name too long) says so with its cause.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) return std::unexpected(message("HDR/EXR 文件不存在或已被移动"));
        return std::unexpected("无法读取 HDR/EXR 文件信息：" + platform::errno_text(error));
    }
    if (!S_ISREG(info.st_mode)) return std::unexpected(message("HDR/EXR 文件不存在或已被移动"));
    const auto bytes = static_cast<std::uintmax_t>(info.st_size);

    const PreviewPathPair cache = hdr_preview_paths(path);
    const PreviewPathPair chosen = choose_preview_output_paths(path, cache, beside_file);
    if (preview_pair_up_to_date(path, chosen)) return preview_path_texts(chosen);

    const bool radiance = base::lowercase_extension(path) == "hdr";
    std::optional<RgbImage> preview;
    std::string sampler_error;
    if (radiance) {
        auto sampled = sample_radiance_hdr(path);
        if (sampled) preview = std::move(*sampled);
        else sampler_error = std::move(sampled.error());
    }
    if (!preview) {
        if (bytes > max_general_decode_bytes) {
            if (!radiance) return std::unexpected(message("EXR 文件较大，需要使用 Blender 图像组件安全生成预览"));
            return std::unexpected("大型 HDR 流式采样失败：" + sampler_error);
        }
        auto decoded = decode_with_image_library(path);
        if (!decoded) return std::unexpected(decoded.error());
        preview = std::move(*decoded);
    }

    auto thumbnail = resize_to_fit(*preview, thumbnail_edge);
    if (!thumbnail) return std::unexpected(thumbnail.error());
    const auto written = write_preview_pair_with_fallback(chosen, cache, *thumbnail, *preview,
                                                          "写入 HDR/EXR 预览图失败：", "写入 HDR/EXR 预览缓存失败：");
    if (!written) return std::unexpected(written.error().text());
    return preview_path_texts(*written);
}

ScopedDecodedHdrLevelTrace::ScopedDecodedHdrLevelTrace() {
    std::lock_guard lock(hdr_trace_mutex);
    active_trace.emplace();
}

ScopedDecodedHdrLevelTrace::~ScopedDecodedHdrLevelTrace() {
    std::lock_guard lock(hdr_trace_mutex);
    active_trace.reset();
}

std::vector<DecodedHdrLevel> ScopedDecodedHdrLevelTrace::levels() const {
    std::lock_guard lock(hdr_trace_mutex);
    return active_trace.value_or(std::vector<DecodedHdrLevel>());
}

}  // namespace vantorel::preview
