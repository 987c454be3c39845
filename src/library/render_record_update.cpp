/*
 * Writes the paths of a rendered thumbnail and preview into a resource's record, and hands the
 * preview layer three callbacks: find a record, store those paths and get the renderer key. The
 * callbacks must be installed before a render relies on them.
 */
#include "library/render_record_update.hpp"

#include "base/folder_layout.hpp"
#include "base/path_forms.hpp"
#include "library/library_lock.hpp"
#include "library/record_store.hpp"
#include "library/resource_rows.hpp"
#include "library/resource_vocabulary.hpp"
#include "preview/blender_render.hpp"

namespace vantorel::library {

std::expected<void, std::string> store_render_previews_in_record(const LocalResourceFile& prepared,
                                                                 const std::filesystem::path& thumbnail,
                                                                 const std::filesystem::path& preview) {
    RenderedPreviewPaths paths{base::canonical_slash_path(prepared.file_path), thumbnail, preview};
    // Taken before the record is looked up and held until the function returns, so the choice of
    // library and the write below happen under one lock.
    auto lock = local_resource_cache_lock_error(resource_library_lock().lock());
    if (!lock) return std::unexpected(lock.error());
    const auto active = base::active_workspace_dir();
    // A record found in the active workspace is updated there; otherwise the shared library is
    // used without a second lookup.
    const auto library_dir = read_resource_record(active, prepared.resource_id) ? active : base::shared_library_dir();
    auto stored = store_rendered_preview_paths(library_dir, prepared.resource_id, paths);
    if (!stored) return std::unexpected(stored.error());
    return {};
}

void install_render_record_access() {
    preview::install_render_record_access({
        .find_record = [](std::string_view resource_id) { return find_resource_record(resource_id); },
        .store_previews = [](const LocalResourceFile& prepared, const std::filesystem::path& thumbnail,
                             const std::filesystem::path& preview) {
            return store_render_previews_in_record(prepared, thumbnail, preview);
        },
        .renderer_key = [](const LocalResourceFile& record) { return resource_renderer_key(record); },
    });
}

}  // namespace vantorel::library
