/*
 * Decides which files a category may import and finds the preview image that belongs to a file.
 * The category rule first drops hidden files and side previews, then tests the extension; model
 * archives and material ZIP files also need a preview beside them, which costs file system
 * lookups. Nothing is stored between calls, so an answer reflects the disk at that moment.
 */
#include "library/store/import_acceptance.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <system_error>
#include <vector>

#include "base/archive_kinds.hpp"
#include "base/category_names.hpp"
#include "base/file_utils.hpp"
#include "base/manager_settings.hpp"
#include "library/store/folder_entries.hpp"
#include "library/store/image_folder_scan.hpp"
#include "library/store/material_files.hpp"
#include "platform/unicode_text.hpp"
#include "preview/files/preview_files.hpp"

namespace vantorel::library {

namespace {

// The order is the preference when several previews exist, in both passes of the search.
constexpr std::array<std::string_view, 4> preview_image_extensions{"jpg", "jpeg", "png", "webp"};

template <std::size_t N>
bool is_one_of(std::string_view value, const std::array<std::string_view, N>& set) {
    return std::ranges::find(set, value) != set.end();
}

}  // namespace

// A file system error counts as not visible.
bool is_visible_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    const auto name = base::path_file_name(path);
    return name && !name->starts_with('.');
}

bool is_audio_file(const std::filesystem::path& path) {
    static constexpr std::array<std::string_view, 10> audio{"wav", "mp3", "ogg", "m4a", "aac",
                                                             "aif", "ape", "wma", "flac", "aiff"};
    return is_one_of(base::lowercase_extension(path), audio);
}

bool is_archive_extension(std::string_view lowercase_extension) {
    return base::is_archive_extension(lowercase_extension);
}

std::optional<std::filesystem::path> find_preview_image_beside(const std::filesystem::path& path) {
    std::error_code ec;
    // The exact names are tried first because that needs no folder listing. Only the last
    // extension is replaced: `a.tar.gz` looks for `a.tar.jpg`. A file that is itself such an image
    // can be its own preview.
    for (const auto extension : preview_image_extensions) {
        auto candidate = path;
        candidate.replace_extension(extension);
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }

    const auto stem = base::path_file_stem(path);
    if (!path.has_parent_path() || !stem) return std::nullopt;
    const std::string wanted = base::lossy_utf8(*stem);
    std::vector<std::filesystem::path> matches;
    std::filesystem::directory_iterator it(path.parent_path(), ec);
    if (ec) return std::nullopt;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (library::stem_matches_ignoring_case(wanted, it->path())) matches.push_back(it->path());
    }
    // Extensions form the outer loop so that their preference beats the listing order. For
    // `chair.zip` with `Chair.PNG` listed before `Chair.JPG`, the JPG is returned.
    for (const auto extension : preview_image_extensions) {
        for (const auto& match : matches) {
            const auto own = base::path_extension(match);
            if (own && platform::equals_ignore_ascii_case(*own, extension)) return match;
        }
    }
    return std::nullopt;
}

// The tests run from cheap to costly: the folder is searched for a preview only once the file is
// known to be a visible archive.
bool is_archive_with_preview(const std::filesystem::path& path) {
    return is_visible_file(path) && is_archive_extension(base::lowercase_extension(path)) &&
           find_preview_image_beside(path).has_value();
}

bool accepts_file_for_category(const std::filesystem::path& path, std::string_view category,
                               std::string_view workspace) {
    // Side previews must go before the category tests, or `wood.preview.png` would pass as a
    // texture by its extension.
    if (!is_visible_file(path) || is_sidecar_preview_name(path)) return false;
    const std::string_view name = platform::trim_unicode(category);
    const std::string extension = base::lowercase_extension(path);
    if (name == base::category_hdr || name == base::category_hdri) return extension == "hdr" || extension == "exr";
    if (name == base::category_model)
        return is_archive_with_preview(path) || (workspace == base::workspace_blender && extension == "blend");
    // A .blend or material file is enough by itself; only a ZIP needs the preview, so the lookup
    // is left to the last test.
    if (name == base::category_material)
        return extension == "blend" || is_material_file_extension(extension) ||
               (extension == "zip" && find_preview_image_beside(path).has_value());
    if (name == base::category_texture) return base::is_image_file_extension(path);
    if (name == base::category_audio) return is_audio_file(path);
    if (name == base::category_inspiration) return base::is_image_file_extension(path) || preview::is_video_file(path);
    if (name == base::category_plugin) return extension == "py" || extension == "zip";
    if (name == base::category_geometry_nodes) return extension == "blend";
    return true;
}

}  // namespace vantorel::library
