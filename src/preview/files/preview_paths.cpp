/*
 * Works out where preview pairs are stored and whether stored files are still current for their
 * source. Cache pairs are named by a hash of the source's path, size and modification time, render
 * pairs by a hash of the resource id, and sidecar pairs by the file's own stem. The path functions
 * only compute names; they create no folders or files. The currency checks then compare a stored
 * file with the source on disk.
 */
#include "preview/files/preview_paths.hpp"

#include <sys/stat.h>

#include <cstdint>

#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::preview {

namespace {

// Writes a fixed number of bytes, lowest first, so the hashed layout does not depend on the
// machine's byte order: 300 in 8 bytes is 2C 01 followed by six zeros.
void append_little_endian(std::string& out, unsigned __int128 value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>(static_cast<std::uint8_t>(value & 0xFF)));
        value >>= 8;
    }
}

// The hash is taken on each call, so editing the source leads to new file names instead of
// overwriting the old pair.
PreviewPathPair cache_pair(std::string_view folder, const std::filesystem::path& source) {
    return cache_preview_paths_under(base::shared_library_dir(), folder, file_state_hash(source));
}

}  // namespace

// For "/a.png" the hash covers 6 path bytes, 8 of size and 16 of time. When stat fails, only the
// path is hashed, so a name is still answered. Changing this layout would orphan every cached
// pair.
std::string file_state_hash(const std::filesystem::path& path) {
    std::string bytes = base::lossy_utf8(path.native());
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        append_little_endian(bytes, static_cast<std::uint64_t>(info.st_size), 8);
        // A time before 1970 is left out, as converting a negative count to unsigned would give a
        // huge number.
        if (info.st_mtim.tv_sec >= 0) {
            // Widened before multiplying: 1,700,000,000 seconds and 5 nanoseconds become
            // 1,700,000,000,000,000,005.
            const unsigned __int128 nanos =
                static_cast<unsigned __int128>(info.st_mtim.tv_sec) * 1'000'000'000u +
                static_cast<unsigned __int128>(info.st_mtim.tv_nsec);
            append_little_endian(bytes, nanos, 16);
        }
    }
    return base::bytes_sha256_hex(bytes);
}

PreviewPathPair hdr_preview_paths(const std::filesystem::path& source) { return cache_pair("hdr-previews", source); }

PreviewPathPair video_preview_paths(const std::filesystem::path& source) {
    return cache_pair("video-previews", source);
}

PreviewPathPair texture_preview_cache_paths(const std::filesystem::path& source) {
    return cache_pair("texture-previews", source);
}

PreviewPathPair cache_preview_paths_under(const std::filesystem::path& shared_dir, std::string_view folder,
                                          std::string_view state_hash) {
    const auto dir = shared_dir / "temp" / folder;
    const std::string key(state_hash);
    return {dir / (key + "-thumb.jpg"), dir / (key + "-preview.jpg")};
}

PreviewPathPair render_preview_paths(std::string_view resource_id, std::string_view extension) {
    return render_preview_paths_under(base::active_workspace_dir(), resource_id, extension);
}

// The id is trimmed, so surrounding blanks do not change the key, and hashed, so its characters
// cannot affect the path. No source state enters the key, so a new render of a resource reuses the
// same names.
PreviewPathPair render_preview_paths_under(const std::filesystem::path& workspace_dir, std::string_view resource_id,
                                           std::string_view extension) {
    const auto dir = workspace_dir / "temp" / "render-previews";
    const std::string key = base::bytes_sha256_hex(platform::trim_unicode(resource_id));
    return {dir / (key + "-thumb.jpg"), dir / (key + "-preview." + std::string(extension))};
}

// "/art/wood.png" with "jpg" gives "/art/wood.preview-thumb.jpg" and "/art/wood.preview.jpg".
// Trimming only tests for a blank stem; the name keeps the stem as it is.
std::optional<PreviewPathPair> sidecar_preview_paths(const std::filesystem::path& file, std::string_view extension) {
    if (!file.has_parent_path()) return std::nullopt;
    const auto stem = base::path_file_stem(file);
    if (!stem || platform::trim_unicode(*stem).empty()) return std::nullopt;
    const auto dir = file.parent_path();
    return PreviewPathPair{dir / (*stem + ".preview-thumb.jpg"), dir / (*stem + ".preview." + std::string(extension))};
}

PreviewPathPair choose_preview_output_paths(const std::filesystem::path& file, const PreviewPathPair& fallback,
                                            bool beside_file) {
    if (beside_file) {
        // A file with no parent folder or usable stem has no sidecar pair and silently gets the
        // fallback.
        if (auto beside = sidecar_preview_paths(file, "jpg")) return *beside;
    }
    return fallback;
}

// The error code keeps a failed lookup from throwing. A missing file, or a folder at that path,
// simply counts as not current.
bool preview_file_is_current(const std::filesystem::path& source, const std::filesystem::path& file) {
    std::error_code ec;
    return std::filesystem::is_regular_file(file, ec) && base::target_is_up_to_date(source, file);
}

bool preview_pair_up_to_date(const std::filesystem::path& source, const PreviewPathPair& pair) {
    return preview_file_is_current(source, pair.thumbnail) && preview_file_is_current(source, pair.preview);
}

// The conversion may be lossy for names that are not UTF-8, so file access should use the pair's
// own paths.
PreviewPathTexts preview_path_texts(const PreviewPathPair& pair) {
    return {base::lossy_utf8(pair.thumbnail.native()), base::lossy_utf8(pair.preview.native())};
}

// The thumbnail must be current in either mode. A missing or stale preview rejects the pair,
// except in a thumbnail-only request, where its text is emptied so that no outdated path is
// answered.
std::optional<PreviewPathTexts> fresh_cached_preview_paths(const std::filesystem::path& source,
                                                           const PreviewPathPair& pair, bool thumbnail_only) {
    if (!preview_file_is_current(source, pair.thumbnail)) return std::nullopt;
    const bool preview_current = preview_file_is_current(source, pair.preview);
    if (!preview_current && !thumbnail_only) return std::nullopt;
    PreviewPathTexts texts = preview_path_texts(pair);
    if (!preview_current) texts.preview.clear();
    return texts;
}

}  // namespace vantorel::preview
