/*
 * Takes rendered pictures from temporary names to their final place. It names the temporary file,
 * checks that the queued source still matches its record, flattens transparency to white, derives
 * the thumbnail and swaps the finished pair in with a rollback. Whitening and the thumbnail share
 * `decode_rgba`; whitening rewrites the picture in place and leaves it opaque, so a thumbnail made
 * afterwards shows no checker pattern. Installing moves the temporary files, so anything that
 * reads them under those names has to run before it.
 */
#include "preview/render_outputs.hpp"

#include <sys/stat.h>

#include <memory>
#include <system_error>
#include <vector>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/path_forms.hpp"
#include "platform/failure_log.hpp"
#include "platform/unicode_text.hpp"
#include "preview/files/image_library.hpp"
#include "preview/files/preview_images.hpp"
#include "preview/files/render_sources.hpp"

namespace vantorel::preview {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view source_missing_message = "渲染资源文件不存在或已被移动，请重新加入渲染队列";
constexpr std::string_view source_changed_message = "资源在等待渲染期间发生变化，请重新加入渲染队列";

// A decoded picture as 8-bit RGBA with straight alpha.
struct RgbaImage {
    int width = 0;
    int height = 0;
    // Four bytes per pixel without row padding: pixel (x, y) starts at (y * width + x) * 4.
    std::vector<std::uint8_t> pixels;
};

// Reads the picture (format from its content) as straight RGBA: PNG files go through the PNG
// reader that keeps the stored alpha, every other format through the general reader; grey
// pictures are spread to three channels and pictures without alpha are opaque.
std::expected<RgbaImage, std::string> decode_rgba(const fs::path& path) {
    auto bytes = base::read_file_bytes(path);
    if (!bytes) return std::unexpected(bytes.error().message());
    auto library = image_library();
    if (!library) return std::unexpected(library.error());
    // The signature holds no zero byte, so the view made from the literal covers all eight bytes.
    // A PNG stored under a ".jpg" name is recognised as well.
    constexpr std::string_view png_signature = "\x89PNG\r\n\x1a\n";
    // Declared after `bytes` and `library`, the reader is destroyed before them; the PNG reader is
    // opened on memory that `bytes` owns.
    std::unique_ptr<ImageReader> reader;
    if (bytes->starts_with(png_signature)) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
        auto opened = (*library)->open_png({data, bytes->size()});
        if (!opened) return std::unexpected(opened.error());
        reader = std::move(*opened);
    } else {
        auto opened = (*library)->open_file(path);
        if (!opened) return std::unexpected(opened.error());
        reader = std::move(*opened);
    }
    const ImageFormat& format = reader->format();
    // This must precede the casts below, where a negative size would become a huge unsigned one.
    if (format.width <= 0 || format.height <= 0 || format.channels <= 0)
        return std::unexpected(std::string("图片尺寸无效"));
    const auto count = static_cast<std::size_t>(format.width) * static_cast<std::size_t>(format.height);
    const auto channels = static_cast<std::size_t>(format.channels);
    std::vector<std::uint8_t> raw(count * channels);
    if (auto read = reader->read_u8(format.channels, raw.data()); !read) return std::unexpected(read.error());
    RgbaImage image{format.width, format.height, std::vector<std::uint8_t>(count * 4)};
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* from = &raw[i * channels];
        std::uint8_t* to = &image.pixels[i * 4];
        const bool colour = channels >= 3;
        // Grey with alpha (80, 40) becomes (80, 80, 80, 40). Channels beyond the fourth are
        // ignored.
        for (std::size_t c = 0; c < 3; ++c) to[c] = colour ? from[c] : from[0];
        if (channels == 2) to[3] = from[1];
        else if (channels >= 4) to[3] = from[3];
        else to[3] = 255;
    }
    return image;
}

// (background × (255 − a) + colour × a + 127) / 255.
std::uint8_t blend_over(std::uint8_t background, std::uint8_t colour, std::uint8_t alpha) {
    // Adding 127 rounds to the nearest value. Colour 75 at alpha 128 over 255 gives (32385 + 9600
    // + 127) / 255 = 165, where plain division would give 164. Alpha 0 yields the background and
    // 255 the colour, both exactly.
    const unsigned a = alpha;
    return static_cast<std::uint8_t>((background * (255u - a) + colour * a + 127u) / 255u);
}

std::string error_text(const std::error_code& error) { return error.message(); }

bool is_file(const fs::path& path) {
    // A path that cannot be examined counts as no file; nothing is thrown.
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
}

// Deletes a file whose absence is all that matters; a failure other than its absence is logged.
void remove_quietly(const fs::path& path) {
    std::error_code error;
    fs::remove(path, error);
    if (error && error != std::errc::no_such_file_or_directory)
        platform::log_failure(std::expected<void, std::error_code>(std::unexpected(error)),
                              "[preview] removing {}", path.string());
}

std::expected<void, std::string> rename_file(const fs::path& from, const fs::path& to) {
    std::error_code error;
    // On POSIX a rename replaces an existing target file and fails across file systems, so both
    // paths have to be on the same one.
    fs::rename(from, to, error);
    if (error) return std::unexpected(error_text(error));
    return {};
}

fs::path backup_name(const fs::path& temp) {
    fs::path backup = temp;
    // ".wood.rendering-<tag>.jpg" becomes ".wood.rendering-<tag>.backup". The two temporary names
    // of a pair must therefore differ in more than their extension, or both would share one
    // backup.
    backup.replace_extension("backup");
    return backup;
}

}  // namespace

// Builds a dot-prefixed name in the folder of the final file, so the later rename stays within one
// folder. For "wood.jpg" it is ".wood.rendering-<tag>.jpg", where the tag depends on the trimmed
// id, the kind and the time.
fs::path rendering_temp_path(const fs::path& final_path, std::string_view resource_id, std::string_view kind,
                             std::chrono::system_clock::time_point now) {
    std::string input(platform::trim_unicode(resource_id));
    input += kind;
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // The time enters the hash as 16 bytes, lowest first: 258 ns gives 02 01 and fourteen zeros. A
    // time before 1970 adds nothing, so the tag then rests on id and kind alone.
    if (nanos >= 0) {
        auto value = static_cast<unsigned __int128>(static_cast<std::uint64_t>(nanos));
        for (int i = 0; i < 16; ++i) {
            input.push_back(static_cast<char>(static_cast<std::uint8_t>(value & 0xff)));
            value >>= 8;
        }
    }
    const std::string tag = base::bytes_sha256_hex(input).substr(0, 12);

    std::string stem = final_path.stem().native();
    if (stem.empty()) stem = std::string(kind);
    std::string extension = "jpg";
    // "wood" and "wood." both keep "jpg", as does an extension that is blank or not valid UTF-8.
    if (const std::string dotted = final_path.extension().native(); dotted.size() > 1) {
        const std::string_view text = std::string_view(dotted).substr(1);
        if (platform::is_valid_utf8(text) && !platform::trim_unicode(text).empty()) extension = std::string(text);
    }
    return final_path.parent_path() / ("." + stem + ".rendering-" + tag + "." + extension);
}

std::uint64_t file_modified_unix_seconds(const fs::path& path) {
    struct stat status {};
    // 0 stands for a file that cannot be examined as well as for a time before 1970.
    if (::stat(path.c_str(), &status) != 0) return 0;
    return status.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(status.st_mtim.tv_sec);
}

std::expected<void, std::string> check_queued_source_unchanged(const ResourceRenderQueueItem& item,
                                                               const LocalResourceFile& record) {
    const std::string_view source = platform::trim_unicode(item.source_path);
    // An item without a recorded source path has nothing to compare and passes.
    if (source.empty()) return {};
    // The path comes from the current record, not from the queue item, so a record that now points
    // to another file is noticed. Its existence is tested first, which gives a vanished file its
    // own message.
    const fs::path path = resource_blend_or_file_path(record);
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::unexpected(std::string(source_missing_message));
    const auto trimmed_equal = [](std::string_view a, std::string_view b) {
        return platform::trim_unicode(a) == platform::trim_unicode(b);
    };
    // Paths are compared in canonical form, texts without outer blanks and times in whole seconds.
    // The title counts only for materials; renaming another kind of asset keeps its queued render
    // valid.
    const bool changed =
        base::canonical_slash_path(fs::path(std::string(source))) != base::canonical_slash_path(path) ||
        static_cast<std::uint64_t>(status.st_size) != item.source_size ||
        file_modified_unix_seconds(path) != item.source_modified_at ||
        !trimmed_equal(item.renderer, record.renderer) || !trimmed_equal(item.datablock, record.datablock) ||
        (item.asset_type == "material" && !trimmed_equal(item.title, record.title));
    if (changed) return std::unexpected(std::string(source_changed_message));
    return {};
}

std::expected<void, std::string> whiten_preview_background(const fs::path& image) {
    auto decoded = decode_rgba(image);
    if (!decoded) return std::unexpected(decoded.error());
    auto& pixels = decoded->pixels;
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        // Alpha is read before the colours are blended and then overwritten with 255. A fully
        // transparent pixel turns white whatever colour it stored.
        const std::uint8_t alpha = pixels[i + 3];
        for (std::size_t c = 0; c < 3; ++c) pixels[i + c] = blend_over(255, pixels[i + c], alpha);
        pixels[i + 3] = 255;
    }
    auto library = image_library();
    if (!library) return std::unexpected(library.error());
    // The path may say ".jpg": the format is named, never taken from the extension.
    return (*library)->write_file(image, "png", decoded->width, decoded->height, 4, pixels.data(), "");
}

std::expected<void, std::string> write_render_thumbnail(const fs::path& preview, const fs::path& thumbnail) {
    auto decoded = decode_rgba(preview);
    if (!decoded) return std::unexpected(decoded.error());
    const auto width = static_cast<std::uint32_t>(decoded->width);
    const auto height = static_cast<std::uint32_t>(decoded->height);
    // The picture is flattened at full size before it is shrunk, so colours hidden under
    // transparent pixels cannot bleed into their neighbours, and the JPEG needs no alpha.
    RgbImage composed{{width, height}, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::size_t index = static_cast<std::size_t>(y) * width + x;
            const std::uint8_t* from = &decoded->pixels[index * 4];
            std::uint8_t* to = &composed.pixels[index * 3];
            const std::uint8_t alpha = from[3];
            // The squares are 8 pixels wide: (9, 3) gives 1 + 0 and the odd colour, (9, 9) gives 1
            // + 1 and the even one. They are measured before shrinking, so they get smaller along
            // with the picture.
            const std::uint8_t* square = (x / 8 + y / 8) % 2 == 0 ? checker_even : checker_odd;
            for (std::size_t c = 0; c < 3; ++c) to[c] = alpha == 255 ? from[c] : blend_over(square[c], from[c], alpha);
        }
    }
    auto fitted = resize_to_fit(composed, thumbnail_edge);
    if (!fitted) return std::unexpected(fitted.error());
    return write_preview_jpeg(thumbnail, *fitted);
}

void restore_backup_file(const fs::path& backup, const fs::path& final_path) {
    // Without a backup the final file stays untouched, so the rollback can call this for both
    // files unconditionally. A failed restore is logged and not returned, which leaves the caller
    // its original error.
    if (!is_file(backup)) return;
    remove_quietly(final_path);
    platform::log_failure(rename_file(backup, final_path), "[preview] restoring {}", final_path.string());
}

std::expected<void, std::string> install_rendered_previews(const fs::path& temp_thumbnail, const fs::path& temp_preview,
                                                           const fs::path& final_thumbnail,
                                                           const fs::path& final_preview) {
    const fs::path backup_thumbnail = backup_name(temp_thumbnail);
    const fs::path backup_preview = backup_name(temp_preview);
    // Leftover backups have to go first: if no final file exists now, a rollback would otherwise
    // restore an old one in its place.
    remove_quietly(backup_thumbnail);
    remove_quietly(backup_preview);
    if (is_file(final_thumbnail)) {
        // Nothing has been replaced yet, so this failure needs no rollback.
        if (auto moved = rename_file(final_thumbnail, backup_thumbnail); !moved) return moved;
    }
    if (is_file(final_preview)) {
        if (auto moved = rename_file(final_preview, backup_preview); !moved) {
            // Just the thumbnail has been moved aside by now, so it alone goes back.
            restore_backup_file(backup_thumbnail, final_thumbnail);
            return moved;
        }
    }
    if (auto moved = rename_file(temp_thumbnail, final_thumbnail); !moved) {
        restore_backup_file(backup_thumbnail, final_thumbnail);
        restore_backup_file(backup_preview, final_preview);
        return moved;
    }
    if (auto moved = rename_file(temp_preview, final_preview); !moved) {
        // The new thumbnail is already in place. With no old one to restore it would stay behind
        // without its preview, so it is removed explicitly.
        remove_quietly(final_thumbnail);
        restore_backup_file(backup_thumbnail, final_thumbnail);
        restore_backup_file(backup_preview, final_preview);
        return moved;
    }
    // The old pair is given up only after both renames have succeeded; until then the backups are
    // the sole copies of it.
    remove_quietly(backup_thumbnail);
    remove_quietly(backup_preview);
    return {};
}

}  // namespace vantorel::preview
