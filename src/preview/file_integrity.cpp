#include "preview/file_integrity.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/file_utils.hpp"
#include "preview/files/image_library.hpp"
#include "preview/files/preview_files.hpp"
#include "preview/files/video_library.hpp"

namespace vantorel::preview {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view damaged_prefix = "文件已损坏或无法识别：";

// The decoder's words on one line: its last non-blank line (libraries repeat the cause above it).
std::string one_line(std::string_view cause) {
    std::string_view last;
    std::size_t start = 0;
    while (start <= cause.size()) {
        const auto end = cause.find('\n', start);
        auto line = cause.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (!line.empty()) last = line;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::string(last);
}

std::string issue(const fs::path& path, std::string_view cause) {
    return std::string(damaged_prefix) + base::display_name_from_path(path) + "（" + one_line(cause) + "）";
}

std::uint32_t big_endian(const unsigned char* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

// A PNG's chunks walked by their lengths, without reading their data, up to IEND: a file cut short
// ends before it (its header alone still opens).
std::optional<std::string> png_cut_short(const fs::path& path, std::uintmax_t size) {
    std::ifstream in(path, std::ios::binary);
    std::uint64_t at = 8;
    while (at + 12 <= size) {
        in.seekg(static_cast<std::streamoff>(at));
        std::array<unsigned char, 8> head{};
        if (!in.read(reinterpret_cast<char*>(head.data()), head.size())) break;
        const std::uint64_t length = big_endian(head.data());
        if (std::memcmp(head.data() + 4, "IEND", 4) == 0) return std::nullopt;
        at += 12 + length;
    }
    return "PNG 数据不完整，文件可能被截断";
}

std::string first_bytes(const fs::path& path, std::size_t count) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// The picture formats whose headers the image library reads (KTX textures it does not).
bool is_decoded_picture(std::string_view extension) {
    static constexpr std::string_view read[] = {"png", "jpg", "jpe", "jpeg", "tif", "tiff", "bmp", "tga",
                                                "dds", "gif", "exr", "hdr", "webp"};
    for (const auto known : read)
        if (extension == known) return true;
    return false;
}

// A video whose header FFmpeg cannot read in time is not judged: a slow disk is no damage.
std::optional<std::string> video_issue(const fs::path& path) {
    auto videos = video_library();
    if (!videos) return std::nullopt;  // without the decoder the file is not judged
    const auto check = (*videos)->check_video_header(path, video_header_time_limit);
    switch (check.outcome) {
    case VideoHeaderCheck::Outcome::readable:
        return std::nullopt;
    case VideoHeaderCheck::Outcome::undecodable:
        return issue(path, check.cause);
    case VideoHeaderCheck::Outcome::timed_out:
        fmt::print(stderr, "[preview] 视频文件头读取超时，未检查：{}\n", path.string());
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

bool is_damaged_file_issue(std::string_view text) { return text.starts_with(damaged_prefix); }

std::optional<std::string> damaged_file_issue(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    const auto size = fs::file_size(path, error);
    if (error) return std::nullopt;
    if (size == 0) return issue(path, "文件为空");
    const std::string extension = base::lowercase_extension(path);
    if (extension == "blend") {
        const std::string head = first_bytes(path, 7);
        // Plain, gzip- or Zstandard-compressed, as Blender saves them.
        if (head == "BLENDER" || head.starts_with("\x1f\x8b") || head.starts_with("\x28\xb5\x2f\xfd")) return std::nullopt;
        return issue(path, "不是 Blender 文件");
    }
    if (is_decoded_picture(extension)) {
        if (!image_library()) return std::nullopt;  // without the decoder the file is not judged
        auto opened = open_image_file(path);
        if (!opened) return issue(path, opened.error());
        const auto magic = first_bytes(path, 8);
        // JPEG files are not judged by their end: cameras append whole videos after it.
        if (magic == "\x89PNG\r\n\x1a\n") {
            if (auto cut = png_cut_short(path, size)) return issue(path, *cut);
        }
        return std::nullopt;
    }
    if (is_video_file(path)) return video_issue(path);
    return std::nullopt;
}

}  // namespace vantorel::preview
