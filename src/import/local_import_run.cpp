// The run of one import request: admission, the items (one after the other, or on two workers
// for a batch of material files copied from another device), the merge, the database writes,
// the authorisation of linked folders and the background work queued afterwards.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "base/bulk_operation.hpp"
#include "base/category_names.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/manager_settings.hpp"
#include "base/path_forms.hpp"
#include "dcc/blender_asset_scan.hpp"
#include "import/local_import.hpp"
#include "import/material_conversion.hpp"
#include "library/root/library_layout.hpp"
#include "library/store/change_journal.hpp"
#include "library/store/library_access.hpp"
#include "library/store/library_database.hpp"
#include "library/store/library_file_utils.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/linked_resource_keys.hpp"
#include "library/store/linked_resources.hpp"
#include "library/store/material_files.hpp"
#include "library/store/record_filters.hpp"
#include "library/store/resource_records.hpp"
#include "library/store/resource_rows.hpp"
#include "library/store/subcategory_sync.hpp"
#include "library/store/text_forms.hpp"
#include "platform/shell.hpp"
#include "platform/unicode_text.hpp"
#include "preview/files/preview_timing.hpp"
#include "preview/local_preview_queue.hpp"
#include "records/json_codec.hpp"

namespace vantorel::library {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto emit_interval = std::chrono::milliseconds(120);

LocalImportSeams& seams_storage() {
    static LocalImportSeams seams;
    return seams;
}

Clock::time_point now() {
    const auto& seams = local_import_seams();
    return seams.clock ? seams.clock() : Clock::now();
}

// The device of the path or of its nearest existing ancestor.
std::optional<dev_t> device_of(const std::filesystem::path& path) {
    if (const auto& seam = local_import_seams().device_of) return seam(path);
    std::filesystem::path probe = path;
    for (;;) {
        struct stat info {};
        if (::stat(probe.c_str(), &info) == 0) return info.st_dev;
        if (!probe.has_relative_path()) return std::nullopt;
        probe = probe.parent_path();
    }
}

std::uint8_t indexing_percent(std::uint64_t processed, std::uint64_t total) {
    if (total == 0) return 0;
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(processed * 90 / total, 90));
}

class ProgressEmitter {
public:
    ProgressEmitter(platform::AppHandle& app, std::string run_id, std::uint64_t total)
        : app_(app), run_id_(std::move(run_id)), total_(total), silent_(platform::trim_unicode(run_id_).empty()) {}

    void emit(std::string_view phase, std::uint64_t current, std::uint8_t percent, std::string_view title,
              std::string_view message, std::uint64_t completed, std::uint64_t failed) const {
        if (silent_) return;
        LocalImportProgress progress;
        progress.id = run_id_;
        progress.phase = std::string(phase);
        progress.current = current;
        progress.total = total_;
        progress.percent = percent;
        progress.completed = completed;
        progress.failed = failed;
        progress.title = std::string(title);
        progress.message = std::string(message);
        app_.emit(local_import_progress_event, json::to_compact(progress));
    }

private:
    platform::AppHandle& app_;
    std::string run_id_;
    std::uint64_t total_;
    bool silent_;  // a blank run id switches the events off
};

using ItemOutcome = std::expected<LocalResourceFile, std::string>;

// Two scoped workers, chunks of n - n/2 and n/2 items; results keep their request positions.
std::expected<std::vector<ItemOutcome>, std::string> run_import_workers(const std::vector<LocalImportRequest>& items,
                                                                        const std::vector<ImportItem>& parsed,
                                                                        const ProgressEmitter& progress,
                                                                        const std::string& label) {
    const std::size_t n = items.size();
    const std::size_t chunk = n - n / 2;
    std::vector<std::optional<ItemOutcome>> results(n);
    std::atomic<std::uint64_t> processed{0};
    std::atomic<std::uint64_t> failed{0};
    std::mutex last_emit_mutex;
    Clock::time_point last_emit = now() - emit_interval;
    std::atomic<bool> worker_failed{false};

    auto import_chunk_worker = [&](std::size_t begin, std::size_t end) {
        try {
            for (std::size_t i = begin; i < end; ++i) {
                if (const auto& before = local_import_seams().before_parallel_item) before(items[i]);
                results[i] = import_item_record(parsed[i], "max");
                const std::uint64_t failures = results[i]->has_value() ? failed.load() : failed.fetch_add(1) + 1;
                const std::uint64_t done = processed.fetch_add(1) + 1;
                if (done != n) {
                    std::unique_lock lock(last_emit_mutex);
                    const auto instant = now();
                    if (instant - last_emit < emit_interval) continue;
                    last_emit = instant;
                }
                const std::uint64_t completed = done > failures ? done - failures : 0;
                progress.emit("indexing", done, indexing_percent(done, n), items[i].title,
                              fmt::format("{}：{} / {}", label, done, n), completed, failures);
            }
        } catch (...) {
            worker_failed.store(true);
        }
    };
    {
        std::jthread first(import_chunk_worker, std::size_t{0}, chunk);
        std::jthread second(import_chunk_worker, chunk, n);
    }
    if (worker_failed.load()) return std::unexpected("材质导入工作线程异常中断");
    std::vector<ItemOutcome> outcomes;
    outcomes.reserve(n);
    for (auto& result : results) {
        if (!result) return std::unexpected("材质导入工作线程异常中断");
        outcomes.push_back(std::move(*result));
    }
    return outcomes;
}

bool takes_parallel_path(const std::vector<ImportItem>& items, std::string_view workspace) {
    if (workspace != "max" || items.size() < 2) return false;
    const auto library_device = device_of(base::active_workspace_dir());
    if (!library_device) return false;
    return std::ranges::all_of(items, [&](const ImportItem& item) {
        const std::filesystem::path path(item.source);
        if (item.category != base::category_material || !item.import_mode.says_copy()) return false;
        if (!is_material_file_extension(base::lowercase_extension(path))) return false;
        const auto device = device_of(path);
        return device && *device != *library_device;
    });
}

bool is_inside(std::string_view path, std::string_view folder) {
    if (folder.empty()) return false;
    if (path == folder) return true;
    if (!path.starts_with(folder)) return false;
    return folder.back() == '/' || path[folder.size()] == '/';
}

// One side of the library: BEGIN IMMEDIATE, its upserts and deletions (each statement prepared
// once for the whole side), COMMIT, caches dropped.
std::expected<void, std::string> write_library_side(const std::filesystem::path& library_dir, bool shared_side,
                                                    const std::vector<LocalResourceFile>& records,
                                                    const std::vector<LocalResourceFile>& removed) {
    auto db = open_resource_database(library_dir);
    if (!db) return std::unexpected(db.error());
    // Every row goes into some twenty indexes: with SQLite's default page cache of 2 MiB a large
    // import reads the same index pages again and again, and a cache smaller than the pages the
    // transaction touches spills them to the journal and reads them back (an import of 20,000
    // files into a new library touches about 130 MiB). This connection ends with the side, so
    // the larger cache (up to 384 MiB, taken only as pages are used) goes with it; a refusal
    // leaves the default.
    (void)execute_batch(db->get(), "PRAGMA cache_size = -393216");
    auto transaction = Transaction::begin(db->get(), "BEGIN IMMEDIATE", "");
    if (!transaction) return std::unexpected(transaction.error());
    const std::uint64_t updated_at = base::unix_time_seconds();
    // The rows go in in the order of their key (records with one id keep theirs, so the last
    // one is stored as before): each lands beside the one written before it instead of on a
    // page of its own anywhere in the table, whose rows are the largest of the database.
    std::vector<const LocalResourceFile*> side;
    for (const auto& record : records)
        if (is_shared_library_resource(record) == shared_side) side.push_back(&record);
    std::ranges::stable_sort(side, {}, [](const LocalResourceFile* record) -> const std::string& {
        return record->resource_id;
    });
    // A batch that outweighs the library is written with the library's indexes set aside and
    // built again after its last row: the import of a large folder into a new library sorts each
    // index's entries once instead of placing them one by one.
    auto indexes = IndexesSetAside::for_batch(db->get(), side.size());
    if (!indexes) return std::unexpected("写入资源索引失败：" + indexes.error());
    if (indexes->active()) change_step("indexes set aside");
    ResourceRowWriter rows(db->get());
    for (const LocalResourceFile* record : side) {
        if (auto written = rows.upsert(*record, updated_at); !written) return written;
    }
    if (indexes->active()) {
        if (auto restored = indexes->restore(); !restored) return std::unexpected("写入资源索引失败：" + restored.error());
        change_step("indexes built");
    }
    std::optional<SqliteStatement> deletion;
    for (const auto& record : removed) {
        if (is_shared_library_resource(record) != shared_side) continue;
        if (!deletion) {
            auto prepared = SqliteStatement::prepare(db->get(), "DELETE FROM resource_files WHERE resource_id=?1");
            if (!prepared) return std::unexpected(sqlite_error_text(db->get()));
            deletion.emplace(std::move(*prepared));
        } else {
            sqlite3_reset(deletion->get());
        }
        if (auto bound = deletion->bind_text(1, record.resource_id); !bound) return std::unexpected(bound.error());
        if (deletion->step() != SQLITE_DONE) return std::unexpected(sqlite_error_text(db->get()));
    }
    if (auto committed = transaction->commit(""); !committed) return committed;
    invalidate_library_caches(library_dir);
    return {};
}

// Allows the data folder and the linked folders in the front end's asset scope.
std::expected<void, std::string> authorize_linked_folders(platform::AppHandle& app,
                                                          const std::vector<std::string>& linked_folders) {
    auto data_dir = allow_manager_data_dir_for_webview(app);
    if (!data_dir) return std::unexpected(data_dir.error());
    const std::string data_key = base::canonical_slash_path(*data_dir);
    std::set<std::string> folders;
    for (const auto& folder : linked_folders) {
        if (!base::is_folder(folder)) continue;
        const std::string key = base::canonical_slash_path(folder);
        if (is_inside(key, data_key)) continue;
        folders.insert(key);
    }
    std::vector<std::string> allowed;
    for (const auto& folder : folders) {
        if (std::ranges::any_of(allowed, [&](const std::string& done) { return is_inside(folder, done); })) continue;
        if (auto granted = app.asset_scope().allow_directory(folder); !granted)
            return std::unexpected("无法授权链接资源目录 " + folder + "：" + granted.error());
        allowed.push_back(folder);
    }
    return {};
}

// The snapshot with the new records merged in (`merge_relocated_record` for each, in order), and
// the old records whose id the merged list no longer holds, in snapshot order. Only the entries
// that a new record can replace or take over from (same id, same file in canonical form, same
// Blender asset identity) go through the merge, so each snapshot entry is resolved at most once
// and the new records not again; the others keep their order in front, moved, not copied (a
// library of 100,000 records is not copied once more). Each entry of the answer carries the key
// of its file, or an empty key when it was not needed. The entries' files are resolved through
// the command's cache: each folder of the library once, each file with one lstat.
struct MergedSnapshot {
    std::vector<KeyedRecord> merged;
    std::vector<LocalResourceFile> removed;
};

MergedSnapshot merge_new_records(std::vector<LocalResourceFile> snapshot, const std::vector<KeyedRecord>& records,
                                 base::CanonicalPathCache& paths) {
    std::unordered_set<std::string> ids;
    std::unordered_set<std::string> file_keys;
    std::unordered_set<std::string> identities;
    for (const auto& [record, file_key] : records) {
        ids.insert(record.resource_id);
        if (!record.blender_asset) file_keys.insert(file_key);
        else if (auto identity = blender_asset_identity_key(record, file_key)) identities.insert(std::move(*identity));
    }
    MergedSnapshot result;
    std::vector<KeyedRecord> candidates;
    std::vector<LocalResourceFile> old_candidates;  // as they were, for the removed records
    for (auto& entry : snapshot) {
        bool candidate = ids.contains(entry.resource_id);
        std::optional<std::string> key;
        const auto file_key = [&]() -> const std::string& {
            if (!key) key = paths.canonical_slash_path_once(entry.file_path);
            return *key;
        };
        if (!candidate && !file_keys.empty()) candidate = file_keys.contains(file_key());
        if (!candidate && !identities.empty() && entry.blender_asset) {
            const auto identity = blender_asset_identity_key(entry, file_key());
            candidate = identity && identities.contains(*identity);
        }
        if (candidate) {
            old_candidates.push_back(entry);
            std::string entry_key = file_key();
            candidates.push_back({std::move(entry), std::move(entry_key)});
        } else {
            std::string entry_key = key.value_or(std::string());
            result.merged.push_back({std::move(entry), std::move(entry_key)});
        }
    }
    merge_relocated_records(candidates, records);
    // Only a candidate can leave the list; its id may still be held by another entry.
    std::unordered_set<std::string> old_ids;
    for (const auto& old : old_candidates) old_ids.insert(old.resource_id);
    std::unordered_set<std::string> kept_ids;
    if (!old_ids.empty()) {
        for (const auto& entry : result.merged)
            if (old_ids.contains(entry.record.resource_id)) kept_ids.insert(entry.record.resource_id);
        for (const auto& entry : candidates) kept_ids.insert(entry.record.resource_id);
    }
    for (auto& old : old_candidates)
        if (!kept_ids.contains(old.resource_id)) result.removed.push_back(std::move(old));
    result.merged.insert(result.merged.end(), std::make_move_iterator(candidates.begin()),
                         std::make_move_iterator(candidates.end()));
    return result;
}

}  // namespace

const LocalImportSeams& local_import_seams() { return seams_storage(); }

std::expected<BlenderLibraryScan, std::string> scan_blend_assets(const std::filesystem::path& blend_file,
                                                                 std::string_view asset_type) {
    const auto& seams = local_import_seams();
    return seams.scan_blend ? seams.scan_blend(blend_file, asset_type)
                            : dcc::scan_blend_library_assets(blend_file, asset_type);
}

ScopedLocalImportSeams::ScopedLocalImportSeams(LocalImportSeams seams) { seams_storage() = std::move(seams); }
ScopedLocalImportSeams::~ScopedLocalImportSeams() { seams_storage() = {}; }

std::expected<LocalImportResult, std::string> run_local_import(const std::vector<LocalImportRequest>& items,
                                                               const std::string& run_id,
                                                               const std::optional<ResourceTaskContext>& context,
                                                               platform::AppHandle& app) {
    // 1. Admission.
    auto access = try_enter_library_access();
    if (!access) return std::unexpected(access.error());
    const auto start = now();
    const base::LibraryBulkOperationScope batch;
    const FreeNameMemo free_names;  // many copies of one name probe their free names in linear time
    auto held = local_resource_cache_lock_error(resource_library_lock().lock());
    if (!held) return std::unexpected(held.error());
    std::optional<GuardedLock::Lock> library_hold(std::move(*held));
    // Under the lock the root and the workspace stay as they are: the settings are read once for
    // the items, the merge and the writes instead of several times for every item.
    std::optional<base::ManagerSettingsScope> settings_read_once(std::in_place);
    const std::string active = base::active_workspace();
    const std::filesystem::path current_root = base::manager_root_directory();
    ResourceTaskContext target = context.value_or(ResourceTaskContext{base::lossy_utf8(current_root.native()), active});
    if (base::canonical_slash_path(target.root_directory) != base::canonical_slash_path(current_root) ||
        target.workspace != active)
        return std::unexpected("导入目标已改变，请重新选择文件后导入。");

    // 2. Progress setup. Each item's texts are read here, once, for every stage after.
    const std::uint64_t total = items.size();
    const ProgressEmitter progress(app, run_id, total);
    std::vector<ImportItem> parsed;
    parsed.reserve(items.size());
    for (const auto& item : items) parsed.push_back(ImportItem::parse(item));
    const bool all_link = !parsed.empty() && std::ranges::all_of(parsed, [](const ImportItem& item) {
        return item.import_mode.is_link();
    });
    const std::string label = all_link ? "正在建立链接索引" : "正在处理导入资源";
    progress.emit("indexing", 0, 0, "", all_link ? "正在准备链接资源；不会复制源文件。" : "正在准备导入资源。", 0, 0);
    std::vector<LocalResourceFile> snapshot = list_active_resource_records();

    LocalImportResult result;
    std::optional<ChangeJournal> import_journal;
    std::vector<LocalResourceFile> made;
    std::vector<std::string> linked_folders;
    std::set<std::string> linked_keys;
    auto take_outcome = [&](const LocalImportRequest& item, ItemOutcome outcome) {
        if (!outcome) {
            result.errors.push_back(item.path + "：" + outcome.error());
            return;
        }
        if (outcome->import_mode == "link") {
            const std::string folder = base::to_forward_slash_path(outcome->asset_directory);
            if (linked_keys.insert(folder).second) linked_folders.push_back(folder);
        }
        made.push_back(std::move(*outcome));
    };

    // 3–5. The items.
    if (takes_parallel_path(parsed, active)) {
        auto outcomes = run_import_workers(items, parsed, progress, label);
        if (!outcomes) return std::unexpected(outcomes.error());
        for (std::size_t i = 0; i < items.size(); ++i) take_outcome(items[i], std::move((*outcomes)[i]));
    } else {
        // Every file an item places is journaled before it is placed, and the item's record once
        // it is built: a kill leaves each placed file either recorded or put back (a copy
        // removed, a moved file back in the user's folder).
        if (!all_link) {
            const std::filesystem::path root(target.root_directory);
            base::LibraryContext journal_context{root, root / "vantorel", target.workspace,
                                                 base::workspace_dir(root, target.workspace),
                                                 base::shared_library_dir_under(root)};
            auto begun = ChangeJournal::begin(LibraryLockHeld(*library_hold), journal_context, "import_local_items");
            if (!begun) return std::unexpected(begun.error());
            import_journal.emplace(std::move(*begun));
        }
        BlendCopyCache blend_copy_cache;
        auto last_emit = start - emit_interval;
        std::uint64_t processed = 0;
        for (const auto& item : items) {
            ++processed;
            const std::size_t group = processed - 1;
            const ImportItem& read = parsed[group];
            if (read.is_plugin()) {
                auto plugin = import_plugin_item(read, active);
                if (plugin) result.plugins.push_back(std::move(*plugin));
                else result.errors.push_back(item.path + "：" + plugin.error());
            } else {
                std::optional<ImportJournalScope> journaled;
                if (import_journal) journaled.emplace(*import_journal, group);
                ItemOutcome outcome = active == "blender" && item.blender_asset
                                          ? import_blender_asset_item(item, blend_copy_cache)
                                          : import_item_record(read, active);
                if (outcome && import_journal)
                    if (auto noted = import_journal->set_records(group, {*outcome}); !noted)
                        outcome = std::unexpected(noted.error());
                take_outcome(item, std::move(outcome));
            }
            const auto instant = now();
            if (processed == total || instant - last_emit >= emit_interval) {
                progress.emit("indexing", processed, indexing_percent(processed, total), item.title,
                              fmt::format("{}：{} / {}", label, processed, total),
                              made.size() + result.plugins.size(), result.errors.size());
                last_emit = instant;
            }
        }
    }
    const std::uint64_t completed = made.size() + result.plugins.size();
    const std::uint64_t failed = result.errors.size();

    // Each new record beside the canonical form of its file, resolved once now that every item
    // is placed; the snapshot's entries are resolved through the same folders.
    base::CanonicalPathCache paths;
    std::vector<KeyedRecord> records;
    records.reserve(made.size());
    for (auto& record : made) records.push_back(keyed_record(std::move(record), paths));
    made.clear();

    // 6–7. Merge, folder sync and the database writes.
    if (!records.empty()) {
        std::vector<LocalResourceFile> merged;
        std::vector<std::string> merged_keys;
        std::vector<LocalResourceFile> removed;
        {
            auto [keyed, gone] = merge_new_records(std::move(snapshot), records, paths);
            removed = std::move(gone);
            merged.reserve(keyed.size());
            merged_keys.reserve(keyed.size());
            for (auto& [record, key] : keyed) {
                merged.push_back(std::move(record));
                merged_keys.push_back(std::move(key));
            }
        }
        progress.emit("saving", total, 93, "", "正在一次性保存资源索引。", completed, failed);
        progress.emit("syncing", total, 97, "", "正在同步内容标签与资源分类。", completed, failed);
        const std::filesystem::path root(target.root_directory);
        const auto workspace_folder = base::workspace_dir(root, target.workspace);
        sync_subcategory_folders(merged, workspace_folder);
        std::vector<LocalResourceFile> stored = find_stored_records_for_import(merged, merged_keys, records);
        if (auto written = write_library_side(workspace_folder, false, stored, removed); !written)
            return std::unexpected(written.error());
        if (auto written = write_library_side(base::shared_library_dir_under(root), true, stored, removed); !written)
            return std::unexpected(written.error());
        change_step("records committed");
        result.resources = std::move(stored);
    }
    if (import_journal) import_journal->finish();

    // 8. Authorisation.
    progress.emit("authorizing", total, 99, "",
                  linked_folders.empty() ? "正在完成资源访问配置。" : "正在授权链接资源的预览读取。", completed, failed);
    if (auto authorized = authorize_linked_folders(app, linked_folders); !authorized)
        return std::unexpected(authorized.error());
    settings_read_once.reset();
    library_hold.reset();

    // 9–10. Background work, each queue locked on its own after the library lock is released.
    std::vector<preview::LocalPreviewTask> tasks;
    for (const auto& record : result.resources) {
        if (auto task = local_preview_job_for_import(record)) tasks.push_back(std::move(*task));
    }
    result.background_preview_resource_ids = preview::enqueue_local_previews(tasks, app);
    enqueue_material_conversions(result.resources, active, base::active_workspace_dir(), app);

    // 11. Completion.
    progress.emit("complete", total, 100, "",
                  result.errors.empty() ? std::string("资源处理完成。")
                                        : fmt::format("资源处理完成，{} 项未完成。", result.errors.size()),
                  completed, failed);
    preview::record_preview_timing(all_link ? "local-resource-import-link" : "local-resource-import", start, completed,
                                   total);
    return result;
}

}  // namespace vantorel::library
