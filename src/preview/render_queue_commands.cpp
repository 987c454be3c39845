#include "preview/render_queue_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/renderer_ids.hpp"
#include "base/resource_kinds.hpp"
#include "platform/unicode_text.hpp"
#include "preview/files/preview_states.hpp"
#include "preview/files/render_queue_store.hpp"
#include "preview/files/render_sources.hpp"
#include "preview/render_queue_start.hpp"
#include "preview/render_signals.hpp"

namespace vantorel::preview {

namespace fs = std::filesystem;

namespace {

using StoreResult = std::expected<ResourceRenderQueueStore, std::string>;

std::mutex record_access_mutex;
std::shared_ptr<const RenderQueueRecordAccess> installed_record_access;

std::shared_ptr<const RenderQueueRecordAccess> record_access() {
    std::lock_guard lock(record_access_mutex);
    return installed_record_access;
}

bool has_status(const ResourceRenderQueueItem& item, std::string_view status) { return item.status == status; }

bool any_pending(const ResourceRenderQueueStore& store) {
    return std::ranges::any_of(store.items, [](const auto& item) { return has_status(item, "pending"); });
}

// Whether this process records a run of the workspace; a poisoned record counts as none. The
// record's lock is released on return, before any caller takes the queue file lock.
bool run_owned(std::string_view workspace) {
    auto record = active_render_workspace().lock();
    return record && (**record).has_value() && (**record)->workspace == workspace;
}

std::uint32_t this_process_id() { return static_cast<std::uint32_t>(::getpid()); }

// The frame of the queue commands: under the file lock, load the workspace's queue, let `change`
// change it (or refuse with a message) and save it; answers the saved store.
template <class Change>
StoreResult change_queue(std::string_view workspace, Change change) {
    auto lock = render_queue_file_lock().lock();
    if (!lock) return std::unexpected(std::string(render_queue_busy_message));
    auto path = render_queue_path_for_workspace(workspace);
    if (!path) return std::unexpected(std::move(path.error()));
    auto store = load_render_queue_store(*lock, *path, workspace);
    if (!store) return std::unexpected(std::move(store.error()));
    if (std::expected<void, std::string> changed = change(*lock, *store); !changed)
        return std::unexpected(std::move(changed.error()));
    if (auto saved = save_render_queue_store(*lock, *path, *store); !saved) return std::unexpected(saved.error());
    return std::move(*store);
}

// The same for a workspace word still to be normalised.
template <class Change>
StoreResult change_workspace_queue(std::string_view workspace_text, Change change) {
    auto workspace = render_queue_workspace(workspace_text);
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    return change_queue(*workspace, std::move(change));
}

// Whether the 3ds Max queue renders a material: by its file's extension, or for the extensions
// several renderers share, by its renderer family.
bool max_accepts_material(const LocalResourceFile& record, const RenderQueueRecordAccess& access) {
    static constexpr std::array<std::string_view, 5> own_extensions = {"mdl", "vrmat", "vismat", "vrscan", "vrscene"};
    static constexpr std::array<std::string_view, 3> shared_extensions = {"mat", "zip", "mtlx"};
    static constexpr std::array<std::string_view, 4> families = {"vray", "corona", "fstorm", "d5"};
    const std::string extension = base::lowercase_extension(resource_blend_or_file_path(record));
    if (std::ranges::find(own_extensions, extension) != own_extensions.end()) return true;
    if (std::ranges::find(shared_extensions, extension) == shared_extensions.end()) return false;
    const std::string family = base::renderer_family_key(access.renderer_key ? access.renderer_key(record) : "");
    return std::ranges::find(families, family) != families.end();
}

// Nothing when the workspace's queue takes the record, else the refusal with its title in front.
std::expected<void, std::string> accept_for_queue(std::string_view workspace, const LocalResourceFile& record,
                                                  const RenderQueueRecordAccess& access) {
    const std::string kind = base::resource_record_kind(record);
    std::string_view refusal = render_enqueue_not_renderable_suffix;
    if (workspace == "blender") {
        if (kind == "hdr" || kind == "model" || kind == "texture" || kind == "material" || kind == "geometry_node")
            return {};
    } else if (kind == "hdr" || kind == "texture") {
        return {};
    } else if (kind == "material") {
        if (max_accepts_material(record, access)) return {};
        refusal = render_enqueue_max_material_suffix;
    }
    return std::unexpected(record.title + std::string(refusal));
}

// The records of the ids, from the workspace's library and then the shared one (which wins).
std::expected<std::map<std::string, LocalResourceFile>, std::string> read_queue_records(
    std::string_view workspace, const std::vector<std::string>& ids, const RenderQueueRecordAccess& access) {
    auto records = access.records_by_ids(base::workspace_dir(base::manager_root_directory(), workspace), ids);
    if (!records) return std::unexpected(std::move(records.error()));
    auto shared = access.records_by_ids(base::shared_library_dir(), ids);
    if (!shared) return std::unexpected(std::move(shared.error()));
    for (auto& [id, record] : *shared) records->insert_or_assign(id, std::move(record));
    return records;
}

}  // namespace

void install_render_queue_record_access(RenderQueueRecordAccess access) {
    auto installed = std::make_shared<const RenderQueueRecordAccess>(std::move(access));
    std::lock_guard lock(record_access_mutex);
    installed_record_access = std::move(installed);
}

ResourceRenderQueueItem render_queue_item_from_record(const LocalResourceFile& record) {
    ResourceRenderQueueItem item;
    item.resource_id = record.resource_id;
    item.title = record.title;
    item.asset_type = base::resource_record_kind(record);
    item.status = "pending";
    item.updated_at = render_queue_now_seconds();
    const fs::path source = resource_blend_or_file_path(record);
    item.source_path = source.string();
    struct stat status {};
    if (!source.empty() && ::stat(source.c_str(), &status) == 0) {
        item.source_size = static_cast<std::uint64_t>(status.st_size);
        item.source_modified_at = status.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(status.st_mtim.tv_sec);
    }
    item.renderer = std::string(platform::trim_unicode(record.renderer));
    item.datablock = std::string(platform::trim_unicode(record.datablock));
    return item;
}

StoreResult list_resource_render_queue(std::string_view workspace) {
    return change_workspace_queue(workspace, [](RenderQueueLockHeld held, ResourceRenderQueueStore& store) {
        reconcile_render_queue_owner(held, store);
        return std::expected<void, std::string>();
    });
}

StoreResult enqueue_resource_renders(std::string_view workspace_text, const std::vector<std::string>& resource_ids) {
    auto workspace = render_queue_workspace(workspace_text);
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    if (*workspace != base::active_workspace())
        return std::unexpected(std::string(render_enqueue_workspace_switched_message));
    std::vector<std::string> ids;
    for (const auto& id : resource_ids)
        if (const auto trimmed = platform::trim_unicode(id); !trimmed.empty()) ids.emplace_back(trimmed);

    const auto access = record_access();
    if (!access || !access->records_by_ids) return std::unexpected(std::string(render_queue_records_missing_message));
    // The records are read before the queue lock is taken: the lock is never held across a
    // library read.
    auto records = read_queue_records(*workspace, ids, *access);
    if (!records) return std::unexpected(std::move(records.error()));

    return change_queue(*workspace, [&](RenderQueueLockHeld, ResourceRenderQueueStore& store)
                                        -> std::expected<void, std::string> {
        // The position of each id's first item, so that a large selection into a large queue
        // stays linear.
        std::unordered_map<std::string, std::size_t> positions;
        for (std::size_t i = 0; i < store.items.size(); ++i) positions.try_emplace(store.items[i].resource_id, i);
        std::vector<ResourceRenderQueueItem> appended;
        // Every refused resource is named with its reason, once, in the order of the request.
        std::string refusals;
        std::unordered_set<std::string> refused;
        for (const auto& id : ids) {
            const auto record = records->find(id);
            if (record == records->end())
                return std::unexpected(std::string(render_enqueue_missing_resource_message));
            if (auto accepted = accept_for_queue(*workspace, record->second, *access); !accepted) {
                if (refused.insert(id).second) {
                    if (!refusals.empty()) refusals += render_enqueue_refusal_separator;
                    refusals += accepted.error();
                }
                continue;
            }
            if (!refused.empty()) continue;  // the request fails; nothing more to build
            const auto position = positions.find(id);
            if (position == positions.end()) {
                appended.push_back(render_queue_item_from_record(record->second));
                positions.emplace(record->first, store.items.size() + appended.size() - 1);
                continue;
            }
            auto& item = position->second < store.items.size() ? store.items[position->second]
                                                                : appended[position->second - store.items.size()];
            if (!has_status(item, "rendering")) item = render_queue_item_from_record(record->second);
        }
        if (!refusals.empty()) return std::unexpected(std::move(refusals));
        if (appended.empty() && store.items.empty())
            return std::unexpected(std::string(*workspace == "blender" ? render_enqueue_empty_blender_message
                                                                        : render_enqueue_empty_max_message));
        std::ranges::move(appended, std::back_inserter(store.items));
        return {};
    });
}

StoreResult remove_resource_render_queue_item(std::string_view workspace, std::string_view resource_id) {
    return change_workspace_queue(workspace, [&](RenderQueueLockHeld, ResourceRenderQueueStore& store)
                                                 -> std::expected<void, std::string> {
        const auto matches = [&](const ResourceRenderQueueItem& item) { return item.resource_id == resource_id; };
        if (store.running && std::ranges::any_of(store.items, [&](const auto& item) {
                return matches(item) && has_status(item, "rendering");
            }))
            return std::unexpected(std::string(render_remove_rendering_message));
        std::erase_if(store.items, matches);
        return {};
    });
}

StoreResult clear_resource_render_queue(std::string_view workspace) {
    return change_workspace_queue(workspace, [](RenderQueueLockHeld, ResourceRenderQueueStore& store) {
        std::erase_if(store.items, [](const auto& item) {
            return !has_status(item, "pending") && !has_status(item, "rendering");
        });
        return std::expected<void, std::string>();
    });
}

StoreResult clear_pending_resource_render_queue(std::string_view workspace) {
    return change_workspace_queue(workspace, [](RenderQueueLockHeld, ResourceRenderQueueStore& store) {
        std::erase_if(store.items, [](const auto& item) { return has_status(item, "pending"); });
        return std::expected<void, std::string>();
    });
}

StoreResult pause_resource_render_queue(std::string_view workspace_text) {
    auto workspace = render_queue_workspace(workspace_text);
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    const bool owned = run_owned(*workspace);
    return change_queue(*workspace, [owned](RenderQueueLockHeld, ResourceRenderQueueStore& store) {
        if (store.running)
            store.pause_requested = true;
        else if (any_pending(store))
            store.paused = true;
        if (owned && store.pause_requested) render_pause_flag().store(true);
        return std::expected<void, std::string>();
    });
}

StoreResult stop_resource_render_queue(std::string_view workspace_text) {
    auto workspace = render_queue_workspace(workspace_text);
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    const bool owned = run_owned(*workspace);
    return change_queue(*workspace, [owned](RenderQueueLockHeld held, ResourceRenderQueueStore& store) {
        store.stop_requested = true;
        if (store.running) {
            store.pause_requested = false;
            const std::uint32_t owner = store.owner_pid;
            reconcile_render_queue_owner(held, store);
            // The flags of an owned run are set after the file's run was reconciled: finishing a
            // run whose file names no owner clears both flags, and this process's runner would
            // then never see the stop.
            if (owned) {
                render_pause_flag().store(false);
                if (owner == 0 || owner == this_process_id()) render_stop_flag().store(true);
            }
        } else {
            // stopRequested is set, so the stop always applies.
            (void)finish_render_stop(store);
        }
        return std::expected<void, std::string>();
    });
}

StoreResult cancel_resource_render_queue(std::string_view workspace_text) {
    auto workspace = render_queue_workspace(workspace_text);
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    const bool owned = run_owned(*workspace);
    return change_queue(*workspace, [owned](RenderQueueLockHeld held, ResourceRenderQueueStore& store) {
        store.items.clear();
        store.paused = store.pause_requested = store.idle_mode = false;
        if (store.running) {
            store.stop_requested = true;
            if (owned) {
                // Reconciled first, as for a stop, so that the stop flag stays set.
                reconcile_render_queue_owner(held, store);
                render_pause_flag().store(false);
                render_stop_flag().store(true);
            }
        } else {
            store.stop_requested = false;
            store.owner_pid = 0;
            store.owner_start_time = 0;
            if (owned) {
                render_pause_flag().store(false);
                render_stop_flag().store(false);
            }
        }
        return std::expected<void, std::string>();
    });
}

std::expected<void, std::string> show_render_progress_window(platform::Window& window) {
    if (auto done = window.unminimize(); !done) return std::unexpected(std::move(done.error()));
    if (auto done = window.show(); !done) return std::unexpected(std::move(done.error()));
    if (auto done = window.set_focus(); !done) return std::unexpected(std::move(done.error()));
    return {};
}

}  // namespace vantorel::preview
