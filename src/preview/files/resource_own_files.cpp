/*
 * Decides whether a path belongs to a record by comparing it with the paths the record's own files
 * would have. Comparisons of texts come first and canonical forms last, because resolving those is
 * the costlier step. An OwnedFileCheck carries the resolved forms, folders and hashes from one
 * test to the next, so testing many records repeats less work.
 */
#include "preview/files/resource_own_files.hpp"

#include <array>
#include <string>
#include <string_view>

#include "base/category_names.hpp"
#include "base/file_utils.hpp"
#include "base/path_forms.hpp"
#include "base/resource_kinds.hpp"
#include "preview/files/preview_paths.hpp"

namespace vantorel::preview {

namespace {

// The pair a path in one of the cache folders would have to be, none for a path in any other folder.
std::optional<PreviewPathPair> cache_pair_for(const LocalResourceFile& record, const std::filesystem::path& path,
                                              OwnedFileCheck& check) {
    const auto folder = base::path_file_name(path.parent_path());
    if (!folder) return std::nullopt;
    // Only the last folder name is matched here. The pair is built under the real shared folder,
    // so a folder of the same name elsewhere yields a pair whose texts differ from the path.
    for (const std::string_view cache : {"hdr-previews", "video-previews", "texture-previews"})
        if (*folder == cache)
            return cache_preview_paths_under(check.library().shared_dir, cache,
                                             check.state_hash(std::filesystem::path(record.file_path)));
    if (*folder == "render-previews") {
        // The path's own extension chooses which preview name to expect, and "PNG" counts as png.
        const std::string_view extension = base::lowercase_extension(path) == "png" ? "png" : "jpg";
        return render_preview_paths_under(check.library().workspace_dir, record.resource_id, extension);
    }
    return std::nullopt;
}

}  // namespace

const base::LibraryContext& OwnedFileCheck::library() {
    if (!library_) library_ = base::current_library_context();
    return *library_;
}

// A hash is computed once per path text and then kept, even if the file changes meanwhile. The
// reference stays valid as later hashes are added, since map insertions do not move elements.
const std::string& OwnedFileCheck::state_hash(const std::filesystem::path& file) {
    auto found = state_hashes_.find(file.native());
    if (found == state_hashes_.end()) found = state_hashes_.emplace(file.native(), file_state_hash(file)).first;
    return found->second;
}

bool is_shared_resource(const LocalResourceFile& record) {
    static constexpr std::array<std::string_view, 5> shared_kinds{"hdr", "video", "audio", "image", "texture"};
    const std::string kind = base::resource_record_kind(record);
    for (const auto k : shared_kinds)
        if (kind == k) return true;
    for (const auto c : base::shared_categories)
        if (record.category == c) return true;
    return false;
}

bool is_resource_owned_file(const LocalResourceFile& record, const std::filesystem::path& path) {
    // A single test gets its own check, so nothing is remembered between calls.
    OwnedFileCheck check;
    return is_resource_owned_file(record, path, check);
}

bool is_resource_owned_file(const LocalResourceFile& record, const std::filesystem::path& path,
                            OwnedFileCheck& check) {
    const std::filesystem::path file(record.file_path);
    if (path.native() == file.native()) return true;

    if (path.parent_path() == file.parent_path()) {
        const auto stem = base::path_file_stem(file);
        const auto name = base::path_file_name(path);
        if (stem && name) {
            // For chair.blend, chair.preview.png in the same folder matches, while
            // chair2.preview.png does not.
            for (const std::string_view suffix : {".preview.jpg", ".preview.png", ".preview-thumb.jpg", ".thumb.jpg"})
                if (*name == *stem + std::string(suffix)) return true;
        }
    }

    const bool metadata = base::lowercase_extension(path) == "json";
    const std::filesystem::path metadata_path(record.metadata_path);
    if (metadata && path.native() == metadata_path.native()) return true;

    // Formed once and used by both the text comparison and the canonical one; it is empty for a
    // path outside the cache folders.
    const auto pair = cache_pair_for(record, path, check);
    if (pair && (path.native() == pair->thumbnail.native() || path.native() == pair->preview.native())) return true;

    // No text names the path as one of the record's own: the same files by other names.
    base::CanonicalPathCache& paths = check.paths();
    if (paths.same(path, file)) return true;
    if (metadata && paths.same(path, metadata_path)) return true;
    return pair && (paths.same(path, pair->thumbnail) || paths.same(path, pair->preview));
}

}  // namespace vantorel::preview
