/*
 * Writes the image paths of a finished render or a generated preview into one resource record, and
 * hands the rendering code the functions it uses to reach records. Both store functions bundle the
 * prepared file path with the two image paths and pass a callback to one helper, which takes the
 * library lock, picks the library folder and runs the callback there. The installer has to run
 * before a render or the queue needs a record.
 */
#include "preview/render_record_update.hpp"

#include "base/folder_layout.hpp"
#include "base/path_forms.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_records.hpp"
#include "library/store/resource_rows.hpp"
#include "library/store/resource_vocabulary.hpp"
#include "preview/blender_render.hpp"
#include "preview/render_queue_commands.hpp"

namespace vantorel::preview {

namespace {

// Under resource_library_lock(): `store` on the active workspace's library when it holds the
// resource, else on the shared library.
template <typename Store>
std::expected<void, std::string> store_in_record_library(std::string_view resource_id, const Store& store) {
    // Held until the return, so the choice of library and the write in `store` happen under one
    // hold and no other holder can move the record in between.
    auto lock = library::local_resource_cache_lock_error(library::resource_library_lock().lock());
    if (!lock) return std::unexpected(lock.error());
    const auto active = base::active_workspace_dir();
    // The active workspace wins when both libraries hold the id, and only that one record is
    // written. An id found in neither goes to the shared library too, and the answer is then
    // whatever `store` reports there.
    const auto library_dir = library::read_resource_record(active, resource_id) ? active : base::shared_library_dir();
    auto stored = store(library_dir);
    if (!stored) return std::unexpected(stored.error());
    return {};
}

}  // namespace

std::expected<void, std::string> store_render_previews_in_record(const LocalResourceFile& prepared,
                                                                 const std::filesystem::path& thumbnail,
                                                                 const std::filesystem::path& preview) {
    // The path is the one read before the render, brought to canonical form, so that the store
    // step can tell a resource that moved meanwhile from one that is merely spelled differently.
    const library::RenderedPreviewPaths paths{base::canonical_slash_path(prepared.file_path), thumbnail, preview};
    return store_in_record_library(prepared.resource_id, [&](const std::filesystem::path& library_dir) {
        return library::store_rendered_preview_paths(library_dir, prepared.resource_id, paths);
    });
}

std::expected<void, std::string> store_generated_previews_in_record(const LocalResourceFile& prepared,
                                                                    const std::filesystem::path& thumbnail,
                                                                    const std::filesystem::path& preview) {
    const library::GeneratedPreviewPaths paths{base::canonical_slash_path(prepared.file_path), thumbnail, preview};
    return store_in_record_library(prepared.resource_id, [&](const std::filesystem::path& library_dir) {
        return library::store_generated_preview_paths(library_dir, prepared.resource_id, paths);
    });
}

void install_render_record_access() {
    // The argument selects the overload that takes the function table, so this is no recursion.
    // The lambdas capture nothing and stay valid for the life of the program.
    preview::install_render_record_access({
        .find_record = [](std::string_view resource_id) { return library::find_resource_record(resource_id); },
        .store_previews = [](const LocalResourceFile& prepared, const std::filesystem::path& thumbnail,
                             const std::filesystem::path& preview) {
            return store_render_previews_in_record(prepared, thumbnail, preview);
        },
        .store_generated_previews = [](const LocalResourceFile& prepared, const std::filesystem::path& thumbnail,
                                       const std::filesystem::path& preview) {
            return store_generated_previews_in_record(prepared, thumbnail, preview);
        },
        .renderer_key = [](const LocalResourceFile& record) { return library::resource_renderer_key(record); },
    });
    // Here the queue passes the library folder along with the ids, whereas `find_record` above
    // gets an id alone.
    preview::install_render_queue_record_access({
        .records_by_ids = [](const std::filesystem::path& library_dir,
                             const std::vector<std::string>& ids) { return library::read_resource_records_by_ids(library_dir, ids); },
        .renderer_key = [](const LocalResourceFile& record) { return library::resource_renderer_key(record); },
    });
}

}  // namespace vantorel::preview
