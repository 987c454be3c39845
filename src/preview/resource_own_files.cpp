/*
 * Decides from a record alone whether a resource serves its own file as preview, and whether a
 * given path belongs to that resource. The ownership test compares the path with names derived
 * from the record, going from the file itself to its siblings, its metadata file and the preview
 * caches. It only compares names and does not check that the files exist.
 */
#include "preview/resource_own_files.hpp"

#include <array>
#include <string>
#include <string_view>

#include "base/category_names.hpp"
#include "base/file_utils.hpp"
#include "base/path_forms.hpp"
#include "base/resource_kinds.hpp"
#include "preview/preview_paths.hpp"

namespace vantorel::preview {

namespace {

bool same_canonical(const std::filesystem::path& a, const std::filesystem::path& b) {
    // Both sides go through the same conversion, so differing spellings that it unifies count as
    // one file.
    return base::canonical_slash_path(a) == base::canonical_slash_path(b);
}

bool is_pair_member(const std::filesystem::path& path, const PreviewPathPair& pair) {
    return same_canonical(path, pair.thumbnail) || same_canonical(path, pair.preview);
}

}  // namespace

bool is_shared_resource(const LocalResourceFile& record) {
    static constexpr std::array<std::string_view, 5> shared_kinds{"hdr", "video", "audio", "image", "texture"};
    // The kind is worked out from the record, and the category is a second way in: a record of
    // another kind still counts as shared when its category matches exactly.
    const std::string kind = base::resource_record_kind(record);
    for (const auto k : shared_kinds)
        if (kind == k) return true;
    for (const auto c : base::shared_categories)
        if (record.category == c) return true;
    return false;
}

bool is_resource_owned_file(const LocalResourceFile& record, const std::filesystem::path& path) {
    const std::filesystem::path file(record.file_path);
    if (same_canonical(path, file)) return true;

    if (path.parent_path() == file.parent_path()) {
        const auto stem = base::path_file_stem(file);
        const auto name = base::path_file_name(path);
        // For "/lib/chair.blend" the stem is "chair", so "/lib/chair.thumb.jpg" is owned, while
        // "/lib/chair2.thumb.jpg" is not. A path without a stem or name skips this step.
        if (stem && name) {
            for (const std::string_view suffix : {".preview.jpg", ".preview.png", ".preview-thumb.jpg", ".thumb.jpg"})
                if (*name == *stem + std::string(suffix)) return true;
        }
    }

    // The extension test keeps a `metadataPath` that names some other type of file from being
    // claimed here.
    if (base::lowercase_extension(path) == "json" && same_canonical(path, std::filesystem::path(record.metadata_path)))
        return true;

    // The folder name only selects which pair to compute; the full path must still equal one of
    // its two members. A file of another resource in the same cache folder is therefore refused.
    const auto folder = base::path_file_name(path.parent_path());
    if (!folder) return false;
    if (*folder == "hdr-previews") return is_pair_member(path, hdr_preview_paths(file));
    if (*folder == "video-previews") return is_pair_member(path, video_preview_paths(file));
    if (*folder == "texture-previews") return is_pair_member(path, texture_preview_cache_paths(file));
    if (*folder == "render-previews") {
        // Render previews are named by resource id rather than by file, and the extension is
        // needed to build the pair. Any extension but png is tried as jpg, so a "webp" path simply
        // fails the comparison.
        const std::string_view extension = base::lowercase_extension(path) == "png" ? "png" : "jpg";
        return is_pair_member(path, render_preview_paths(record.resource_id, extension));
    }
    return false;
}

}  // namespace vantorel::preview
