/*
 * Swaps a leading folder in stored path texts for a new one. The two text functions trim first and
 * share moved_text for the swap; they differ in what a text outside the old root becomes and in
 * whether the disk is consulted. rebase_resource_file_paths runs the one that consults the disk
 * over a record's fields in place and leaves saving to its caller.
 */
#include "base/path_rebasing.hpp"

#include <optional>

#include "base/file_utils.hpp"
#include "base/path_forms.hpp"
#include "base/path_segments.hpp"

namespace vantorel::base {

namespace {

// `new_root` joined with the components of `trimmed` below `old_root`, or none when `trimmed`
// does not begin with `old_root`.
std::optional<std::string> moved_text(std::string_view trimmed, const std::filesystem::path& old_root,
                                      const std::filesystem::path& new_root) {
    const auto rest = path_components_below(old_root, std::filesystem::path(std::string(trimmed)));
    // None means no match; an empty list is a match on the old root itself and gives new_root
    // alone.
    if (!rest) return std::nullopt;
    std::filesystem::path moved = new_root;
    // From /old/lib to /mnt/lib, "/old/lib/tex/a.png" leaves "tex" and "a.png" and becomes
    // "/mnt/lib/tex/a.png".
    for (const auto& part : *rest) moved /= part;
    return base::lossy_utf8(moved.native());
}

}  // namespace

void rebase_stored_path(std::string& text, const std::filesystem::path& old_root, const std::filesystem::path& new_root) {
    const std::string trimmed(base::trim_unicode_whitespace(text));
    if (trimmed.empty()) return;
    if (auto moved = moved_text(trimmed, old_root, new_root)) {
        text = std::move(*moved);
    } else {
        text = trimmed;
    }
}

std::string rebase_path_to_new_root(std::string_view text, const std::filesystem::path& old_root,
                                    const std::filesystem::path& new_root) {
    const std::string trimmed(base::trim_unicode_whitespace(text));
    if (trimmed.empty()) return {};
    // Catches another spelling of the root itself, such as a link to it. A path below that link
    // does not match by components and stays as it is.
    if (base::canonical_slash_path(trimmed) == base::canonical_slash_path(old_root)) return base::lossy_utf8(new_root.native());
    if (auto moved = moved_text(trimmed, old_root, new_root)) return std::move(*moved);
    return std::string(text);
}

// Run it once per move: when the new root lies below the old one, a second run matches again and
// inserts the extra folders twice.
bool rebase_resource_file_paths(LocalResourceFile& record, const std::filesystem::path& old_root,
                                const std::filesystem::path& new_root) {
    bool changed = false;
    for (std::string* field : {&record.file_path, &record.preview_path, &record.thumbnail_path,
                               &record.render_preview_path, &record.render_thumbnail_path, &record.blend_path,
                               &record.metadata_path, &record.asset_directory, &record.material_x_path}) {
        std::string rebased = rebase_path_to_new_root(*field, old_root, new_root);
        // A field of blanks becomes empty and counts as a change; an already empty one does not.
        if (rebased != *field) {
            *field = std::move(rebased);
            changed = true;
        }
    }
    return changed;
}

}  // namespace vantorel::base
