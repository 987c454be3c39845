/*
 * Reads, merges and rewrites the queue file of a workspace. A workspace word is normalised first,
 * the word gives the path and the path gives the store; the basic load and save do not lock but
 * take the caller's held lock. A render run works on its own copy: refreshing brings the file's
 * changes into it, persisting does the same and then writes the copy back under one hold of the
 * lock. Failures travel as texts, and a failed load ends an operation before it can save.
 */
#include "preview/files/render_queue_store.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/folder_layout.hpp"
#include "base/library_context.hpp"
#include "base/manager_settings.hpp"
#include "base/path_rebasing.hpp"
#include "base/pending_temp_file.hpp"
#include "base/temp_names.hpp"
#include "platform/unicode_text.hpp"
#include "preview/files/preview_states.hpp"
#include "records/json_codec.hpp"

namespace vantorel::preview {

namespace fs = std::filesystem;

namespace {

constexpr const char* kQueueWorkspaceMessage = "渲染队列仅支持 Blender 和 3ds Max 管理器。";

std::string queue_write_failure_text(base::AtomicWriteStep step, const std::string& error) {
    using Step = base::AtomicWriteStep;
    // Without a default case, a compiler can warn when a new step is added and not handled here.
    switch (step) {
        case Step::create: return "创建渲染队列临时文件失败：" + error;
        case Step::no_free_name: return "无法分配渲染队列临时文件。";
        case Step::write: return "写入渲染队列临时文件失败：" + error;
        case Step::sync_file: return "同步渲染队列临时文件失败：" + error;
        case Step::rename: return "原子替换渲染队列失败：" + error;
        case Step::close:
        case Step::sync_folder: break;  // ignored: the queue's bytes are flushed by then
    }
    return error;
}

}  // namespace

void clear_render_run_state(ResourceRenderQueueStore& store) {
    store.owner_pid = 0;
    store.owner_start_time = 0;
    store.running = false;
    store.paused = false;
    store.pause_requested = false;
    store.stop_requested = false;
    store.idle_mode = false;
}

// " MAX " becomes "max". Only the bytes A to Z are changed, so multi-byte UTF-8 characters stay
// whole, and the word is then compared exactly.
std::expected<std::string, std::string> render_queue_workspace(std::string_view workspace) {
    std::string word(platform::trim_unicode(workspace));
    for (char& c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (word == base::workspace_max || word == base::workspace_blender) return word;
    return std::unexpected(std::string(kQueueWorkspaceMessage));
}

std::expected<fs::path, std::string> render_queue_path_under_root(const fs::path& root, std::string_view workspace) {
    auto word = render_queue_workspace(workspace);
    if (!word) return std::unexpected(word.error());
    return base::render_queue_file_path(base::workspace_dir(root, *word));
}

std::expected<fs::path, std::string> render_queue_path_for_workspace(std::string_view workspace) {
    return render_queue_path_under_root(base::manager_root_directory(), workspace);
}

// The workspace must already be in its normalised form: "Max" would skip the model cleaning below.
// The cleaning changes only the returned store; the file keeps its model items until a caller
// saves.
std::expected<ResourceRenderQueueStore, std::string> load_render_queue_store(RenderQueueLockHeld, const fs::path& path,
                                                                             std::string_view workspace) {
    auto text = base::read_file_bytes(path);
    if (!text) {
        // Only a missing file counts as an empty queue. Any other read error is reported, since an
        // empty store in its place could be saved over a queue that still exists.
        if (text.error() == std::errc::no_such_file_or_directory) return ResourceRenderQueueStore{};
        return std::unexpected(
            fmt::format("读取渲染队列失败（{}）：{}", path.string(), base::error_text(text.error())));
    }
    auto store = json::from_text<ResourceRenderQueueStore>(*text);
    if (!store)
        return std::unexpected(
            fmt::format("渲染队列文件已损坏，已保留原文件且未覆盖（{}）：{}", path.string(), store.error()));
    if (workspace == base::workspace_max) {
        const auto before = store->items.size();
        std::erase_if(store->items, [](const ResourceRenderQueueItem& item) {
            return platform::trim_unicode(item.asset_type) == "model";
        });
        // The run state is reconsidered only when items were dropped. With one model item
        // rendering and one material item waiting, the model goes, nothing is rendering any more
        // and the run state is cleared; a queue without model items keeps its state as stored.
        if (store->items.size() != before) {
            const bool rendering = std::ranges::any_of(
                store->items, [](const ResourceRenderQueueItem& item) { return item.status == "rendering"; });
            if (!rendering) clear_render_run_state(*store);
        }
    }
    return std::move(*store);
}

std::expected<void, std::string> save_render_queue_store(RenderQueueLockHeld, const fs::path& path,
                                                         const ResourceRenderQueueStore& store) {
    const fs::path parent = path.parent_path();
    // A bare file name has no parent, and the folder is needed both for creation and for the
    // temporary sibling.
    if (parent.empty()) return std::unexpected(std::string("渲染队列路径无效。"));
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected("创建渲染队列目录失败：" + ec.message());
    const std::string text = json::to_compact(store);
    std::string name = path.filename().string();
    // The temporary name is built from this text, so an unusable name is replaced; the target path
    // itself stays as given.
    if (name.empty() || !platform::is_valid_utf8(name)) name = "resource-render-queue.json";

    base::AtomicWriteOptions options;
    // The captured references are to locals that outlive the write below.
    options.temp_path = [&parent, &name] { return base::numbered_temp_path(parent, name); };
    options.attempts = 8;
    options.mode = 0644;
    options.failure_text = queue_write_failure_text;
    options.ignore_late_failures = true;
    return base::write_file_atomically(path, text, options);
}

// The lock is released on return, so the answer is a snapshot that may be older than the file by
// the time it is used.
std::expected<ResourceRenderQueueStore, std::string> load_workspace_render_queue(std::string_view workspace) {
    auto word = render_queue_workspace(workspace);
    if (!word) return std::unexpected(word.error());
    auto lock = render_queue_file_lock().lock();
    if (!lock) return std::unexpected(std::string(render_queue_busy_message));
    auto path = render_queue_path_for_workspace(*word);
    if (!path) return std::unexpected(path.error());
    return load_render_queue_store(*lock, *path, *word);
}

void merge_runner_queue_with_disk(ResourceRenderQueueStore& runner, const ResourceRenderQueueStore& disk,
                                  const ResourceIdSet& protected_ids) {
    // Requests are only ever added: one that is set in the copy stays set even when the file no
    // longer has it. A copy that is not running ignores the file's requests.
    if (runner.running) {
        runner.pause_requested = runner.pause_requested || disk.pause_requested;
        runner.stop_requested = runner.stop_requested || disk.stop_requested;
    }
    // Hash lookups keep a merge linear in the queue's length: the runner merges at every step.
    std::unordered_set<std::string_view> on_disk;
    // The views point into the disk store, which is not changed during the merge.
    on_disk.reserve(disk.items.size());
    for (const auto& item : disk.items) on_disk.insert(item.resource_id);
    // Removal comes before the positions are recorded, because erasing shifts the indexes. With
    // the copy [A, B], the file [B2, C] where B2 is a newer B, and nothing protected, A goes, B2
    // replaces B and C is appended: [B2, C]. With A protected the result is [A, B2, C].
    std::erase_if(runner.items, [&](const ResourceRenderQueueItem& item) {
        return !protected_ids.contains(item.resource_id) && !on_disk.contains(item.resource_id);
    });
    // The first runner item of each id; an appended item becomes the first of its id.
    std::unordered_map<std::string, std::size_t> position;
    // The keys are owned strings, not views, because appending can move the runner's items and
    // replacing one rewrites its id text.
    position.reserve(runner.items.size() + disk.items.size());
    for (std::size_t i = 0; i < runner.items.size(); ++i) position.try_emplace(runner.items[i].resource_id, i);
    for (const auto& item : disk.items) {
        // This also keeps a protected id from being appended when the copy does not hold it.
        if (protected_ids.contains(item.resource_id)) continue;
        if (auto found = position.find(item.resource_id); found != position.end()) {
            // When the file repeats an id, each later item overwrites the same position, so the
            // last one stays.
            runner.items[found->second] = item;
        } else {
            position.emplace(item.resource_id, runner.items.size());
            runner.items.push_back(item);
        }
    }
}

std::expected<void, std::string> refresh_runner_queue(ResourceRenderQueueStore& runner,
                                                      const ResourceIdSet& protected_ids) {
    // On failure the working copy is left as it was. The merge itself runs after the file lock is
    // released, on the loaded snapshot.
    auto disk = load_workspace_render_queue(base::active_workspace());
    if (!disk) return std::unexpected(disk.error());
    merge_runner_queue_with_disk(runner, *disk, protected_ids);
    return {};
}

std::expected<void, std::string> persist_runner_queue(ResourceRenderQueueStore& runner,
                                                      const ResourceIdSet& protected_ids) {
    // Held from the load to the save, so that no command holding the same lock can change the file
    // in between and have its change overwritten. The store is loaded directly because
    // load_workspace_render_queue would take the lock a second time.
    auto lock = render_queue_file_lock().lock();
    if (!lock) return std::unexpected(std::string(render_queue_busy_message));
    // The settings are read once, so that the file and the workspace's cleaning rule agree.
    const base::LibraryContext context = base::current_library_context();
    auto word = render_queue_workspace(context.workspace);
    if (!word) return std::unexpected(word.error());
    const fs::path path = base::render_queue_file_path(context.workspace_dir);
    auto disk = load_render_queue_store(*lock, path, *word);
    if (!disk) return std::unexpected(disk.error());
    // The copy keeps the merged items even when the save that follows fails.
    merge_runner_queue_with_disk(runner, *disk, protected_ids);
    return save_render_queue_store(*lock, path, runner);
}

// The queues are handled one after the other, blender first: an error in the max queue is returned
// after a changed blender queue has already been written.
std::expected<void, std::string> rebase_render_queue_stores(
    const fs::path& root, std::string_view resource_id, std::string_view title,
    const std::optional<std::pair<fs::path, fs::path>>& folder_move) {
    auto lock = render_queue_file_lock().lock();
    if (!lock) return std::unexpected(std::string(render_queue_busy_message));
    for (const std::string_view workspace : {base::workspace_blender, base::workspace_max}) {
        auto path = render_queue_path_under_root(root, workspace);
        if (!path) return std::unexpected(path.error());
        // Only a file that is known to be missing is passed over; one that cannot be looked at
        // is loaded, so that its failure is reported.
        std::error_code ec;
        if (!fs::exists(*path, ec) && !ec) continue;
        auto store = load_render_queue_store(*lock, *path, workspace);
        if (!store) return std::unexpected(store.error());
        bool matched = false;
        for (auto& item : store->items) {
            // The search goes on after a match, so repeated items of the resource are all updated.
            if (item.resource_id != resource_id) continue;
            matched = true;
            item.title = std::string(title);
            if (folder_move)
                item.source_path =
                    base::rebase_path_to_new_root(item.source_path, folder_move->first, folder_move->second);
        }
        if (!matched) continue;
        if (auto saved = save_render_queue_store(*lock, *path, *store); !saved) return saved;
    }
    return {};
}

}  // namespace vantorel::preview
