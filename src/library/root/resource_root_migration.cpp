/*
 * Carries a library over to a new root: ordinary files are copied, databases merged, and JSON
 * files rebased and then written, merged or compared. One LibraryMigrationState runs through all
 * steps. The tree copy and the choice of targets fill its path map, the database merges read that
 * map and fill the id map, and the JSON files come last because they need both. The state also
 * collects hashes and row snapshots of the source, which the final check reads again. The first
 * failure ends the run with its message, and steps already committed are not undone.
 */
#include "library/root/resource_root_migration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "base/download_reservation.hpp"
#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/path_forms.hpp"
#include "base/pending_temp_file.hpp"
#include "library/root/library_layout.hpp"
#include "library/root/migration_copy.hpp"
#include "library/root/migration_rebasing.hpp"
#include "library/root/state_file_merge.hpp"
#include "library/root/workspace_consolidation.hpp"
#include "library/store/library_database.hpp"
#include "library/store/library_file_utils.hpp"
#include "library/store/resource_records.hpp"
#include "library/store/resource_rows.hpp"
#include "records/json_codec.hpp"

namespace vantorel::library {

namespace fs = std::filesystem;

namespace {

using Done = std::expected<void, std::string>;

constexpr const char* kNestedRoot = "新路径不能放在当前资料目录下，请选择同级目录或其他磁盘。";
constexpr const char* kSourceIndexFolder = "原索引目录无效。";
constexpr const char* kTargetIndexFolder = "目标索引目录无效。";
constexpr const char* kTargetIndexCheck = "目标索引核对失败，原目录已保留。";
constexpr const char* kTargetPathInvalid = "目标资料路径无效。";
constexpr const char* kDifferentRecord = "目标位置存在不同的资料记录，原目录已保留，请选择其他目录。";
// Used both when the state file merge declines and when a file that is not valid JSON meets
// different bytes at its target.
constexpr const char* kCannotMerge = "资料记录无法合并，原目录已保留，请选择其他目录。";
// Answered when a target's hash or its reserved name no longer agrees with what an earlier step of
// the same run found.
constexpr const char* kTargetChanged = "目标资料在迁移期间发生变化，原目录已保留，请重新迁移。";
constexpr const char* kSourceChanged = "原资料在迁移期间发生变化，原目录已保留，请重新迁移。";
constexpr const char* kSourceIndexChanged = "原索引在迁移期间发生变化，原目录已保留，请重新迁移。";

constexpr std::string_view kDatabaseName = "library.db";
constexpr std::string_view kHistoryFolder = "blender-library-history";

// Guards both hooks below.
std::mutex seam_mutex;
std::function<void(MigrationSeam, const fs::path&)> migration_seam;
std::function<std::optional<std::string>(const fs::path&)> root_form_seam;

void run_seam(MigrationSeam seam, const fs::path& path) {
    std::function<void(MigrationSeam, const fs::path&)> hook;
    {
        // The hook is copied under the lock and called after it is released, so a hook may install
        // or clear a seam without deadlocking on this non-recursive mutex.
        std::lock_guard lock(seam_mutex);
        hook = migration_seam;
    }
    if (hook) hook(seam, path);
}

using FolderIdentity = std::pair<dev_t, ino_t>;

// The device and inode of what the path names (links followed); none when it cannot be examined.
std::optional<FolderIdentity> identity_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FolderIdentity{info.st_dev, info.st_ino};
}

// Uses lstat, so a link whose destination is gone still counts as an existing entry.
bool exists_no_follow(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Stops at one character, so "/" and "///" both end as "/" and not as an empty text.
std::string strip_trailing_slashes(std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Whether `path` (a form without trailing slash) lies strictly below `base`.
bool text_below(const std::string& path, const std::string& base) {
    // The character after the base must be a slash: "/data/lib2" starts with "/data/lib" but is
    // not below it. The base "/" needs its own line, because there the slash is already part of
    // the base.
    if (base.empty() || path == base) return false;
    if (base == "/") return path.size() > 1 && path.front() == '/';
    return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

// The new root, or one of the folders above it that exist, is the old root's folder.
bool nested_by_identity(const fs::path& old_root, const fs::path& new_root) {
    // Device and inode reveal nesting that differing path texts hide, for example a route through
    // a link. The new root need not exist yet: folders without an identity are passed over until
    // an existing one is reached.
    const auto old_identity = identity_of(old_root);
    if (!old_identity) return false;
    for (fs::path folder = new_root.lexically_normal(); !folder.empty(); folder = folder.parent_path()) {
        if (const auto identity = identity_of(folder); identity && *identity == *old_identity) return true;
        // The file system root is its own parent, so without this the loop would not end.
        if (folder == folder.parent_path()) break;
    }
    return false;
}

// The bytes written, flushed and closed into the reservation's partial file.
Done fill_partial(base::DownloadReservation& reservation, std::string_view bytes) {
    // Each step is checked, because a full disk may show up only while flushing or closing. The
    // callers commit the partial file only after all three succeeded.
    const auto& partial = *reservation.partial.path();
    if (auto written = base::write_all(reservation.file.get(), partial, bytes); !written)
        return std::unexpected(base::error_text(written.error()));
    if (auto synced = base::sync_fd(reservation.file.get(), partial); !synced)
        return std::unexpected(base::error_text(synced.error()));
    if (auto closed = reservation.file.close(); !closed) return std::unexpected(base::error_text(closed.error()));
    return {};
}

// The temporary merge folder, removed with its contents when it goes away.
class MergeFolder {
public:
    // Only takes the path and creates nothing. Copying is disabled because two owners would both
    // remove the same folder.
    explicit MergeFolder(fs::path path) : path_(std::move(path)) {}
    MergeFolder(const MergeFolder&) = delete;
    MergeFolder& operator=(const MergeFolder&) = delete;
    ~MergeFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);  // a leftover temporary folder is harmless; nothing to report to
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

fs::path merge_folder_path(const fs::path& folder) {
    // Process id and clock time keep the folders of different processes and runs apart. Lying
    // beside the target keeps the folder on the same file system, which a rename into place needs.
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    return folder / (".migration-" + std::to_string(::getpid()) + "-" + std::to_string(nanoseconds));
}

// Step 6: the target of every deferred record file, entered into the path map.
Done choose_record_targets(LibraryMigrationState& state, const std::vector<DeferredMigrationEntry>& deferred) {
    // Nothing is written in this step, so the disk cannot show which names earlier entries have
    // already taken; this set does.
    std::set<std::string> claimed;
    for (const auto& entry : deferred) {
        // A database has a fixed place and is entered into the path map by its own merge, after
        // the stored result was checked.
        if (entry.source.filename() == kDatabaseName) continue;
        const fs::path& destination = entry.destination;
        fs::path target = destination;
        struct stat info {};
        if (::lstat(destination.c_str(), &info) == 0) {
            if (S_ISREG(info.st_mode)) {
                // A mergeable file keeps its name because its content will be combined with what
                // is there. Any other file keeps it only if the bytes are equal; otherwise it
                // moves to an unused name.
                bool keep = is_mergeable_state_file(destination);
                if (!keep) {
                    auto same = files_identical(entry.source, destination);
                    if (!same) return std::unexpected(same.error());
                    keep = *same;
                }
                if (!keep) target = unique_available_path(destination);
            } else if (!is_mergeable_state_file(destination)) {
                target = unique_available_path(destination);
            }
        }
        // If b.json is already claimed, the next entry that arrives at it becomes
        // b-migration.json, and b-migration-migration.json if that is claimed too.
        while (claimed.contains(base::canonical_slash_path(target)))
            target = target.parent_path() / (target.stem().string() + "-migration.json");
        claimed.insert(base::canonical_slash_path(target));
        // Entered before the file exists, so that records written earlier than this one can
        // already refer to its final place.
        state.path_map[base::canonical_slash_path(entry.source)] = target;
    }
    return {};
}

// The record rebased for the workspace: through its JSON value and back.
std::expected<LocalResourceFile, std::string> rebased_record(const LibraryMigrationState& state,
                                                             const LocalResourceFile& record,
                                                             std::string_view workspace) {
    // Going through JSON lets one function reach every string of the record, so path fields need
    // not be listed here.
    nlohmann::json value = json::to_value(record);
    rebase_migrated_json_value(state, value, workspace);
    return json::from_value<LocalResourceFile>(value);
}

// A new id for a record whose id another resource of the target holds.
std::string migrated_resource_id(const LocalResourceFile& record, const std::set<std::string>& taken) {
    // The suffix is the first 12 hexadecimal digits of a hash over the rebased record, so the same
    // record gets the same suffix again. If that id is taken as well, "-2", "-3" and so on are
    // appended.
    const std::string base_id =
        record.resource_id + "-migrated-" + base::bytes_sha256_hex(json::to_compact(record)).substr(0, 12);
    std::string candidate = base_id;
    for (std::uint64_t counter = 2; taken.contains(candidate); ++counter)
        candidate = base_id + "-" + std::to_string(counter);
    return candidate;
}

// Step 7: merges one source library.db into the database at its place in the target.
Done merge_database(LibraryMigrationState& state, const DeferredMigrationEntry& entry) {
    const fs::path source_records = entry.source.parent_path();
    const fs::path target_records = entry.destination.parent_path();
    // The loaders below want the library folder, two levels above library.db, so both levels must
    // exist. The last comparison catches "/", which is its own parent.
    if (source_records.empty() || source_records.parent_path().empty() || source_records == source_records.parent_path())
        return std::unexpected(kSourceIndexFolder);
    if (target_records.empty() || target_records.parent_path().empty() || target_records == target_records.parent_path())
        return std::unexpected(kTargetIndexFolder);
    const fs::path source_dir = source_records.parent_path();
    const fs::path target_dir = target_records.parent_path();

    auto source_list = load_library_records(source_dir);
    if (!source_list) return std::unexpected(source_list.error());
    // Taken before the merge, so that the final check also notices rows that change while the
    // merge is running.
    auto snapshot = read_resource_json_rows(source_dir);
    if (!snapshot) return std::unexpected(snapshot.error());
    const std::string workspace = migration_workspace_of_path(state, entry.source);

    std::vector<LocalResourceFile> rebased;
    rebased.reserve(source_list->size());
    // All records are converted before the target database is opened, so one that cannot be
    // converted stops the merge without touching it.
    for (const auto& record : *source_list) {
        auto moved = rebased_record(state, record, workspace);
        if (!moved) return std::unexpected(moved.error());
        rebased.push_back(std::move(*moved));
    }

    auto db = open_resource_database(target_dir);
    if (!db) return std::unexpected(db.error());
    auto target_list = read_all_resource_records(db->get());
    if (!target_list) return std::unexpected(target_list.error());

    std::vector<LocalResourceFile> merged = std::move(*target_list);
    std::map<std::string, std::size_t> by_identity;
    std::set<std::string> ids;
    for (std::size_t i = 0; i < merged.size(); ++i) {
        // When target records share a key, emplace keeps the first index. Later records are only
        // appended, so the indexes stay valid.
        by_identity.emplace(resource_record_identity_key(merged[i]), i);
        ids.insert(merged[i].resource_id);
    }
    std::vector<std::string> expected_ids;
    std::vector<std::pair<std::string, std::string>> id_changes;
    for (auto& record : rebased) {
        const std::string old_id = record.resource_id;
        std::string final_id;
        // The record is already rebased, so its path is compared as a place in the target. The id
        // is not part of the key, and giving the record a new id below leaves the key correct.
        const std::string key = resource_record_identity_key(record);
        // The same resource on both sides becomes one record. If the source calls it a1 and the
        // merged record carries t9, the change a1 -> t9 is noted for the JSON files.
        if (const auto same = by_identity.find(key); same != by_identity.end()) {
            merge_resource_record(merged[same->second], record);
            final_id = merged[same->second].resource_id;
        } else {
            // Here a different resource holds the id, so the incoming record is the one that gives
            // way.
            if (ids.contains(record.resource_id)) record.resource_id = migrated_resource_id(record, ids);
            final_id = record.resource_id;
            ids.insert(final_id);
            // The index is the size before the append, so this must precede push_back. The entry
            // also lets a later source record with the same key merge into this one.
            by_identity.emplace(key, merged.size());
            merged.push_back(std::move(record));
        }
        if (final_id != old_id) id_changes.emplace_back(old_id, final_id);
        expected_ids.push_back(std::move(final_id));
    }

    // One transaction covers all rows, so the target database takes the whole merge or none of it.
    if (auto begun = execute_batch(db->get(), "BEGIN DEFERRED"); !begun) return std::unexpected(begun.error());
    const std::uint64_t now = base::unix_time_seconds();
    ResourceRowWriter rows(db->get());
    for (const auto& record : merged) {
        if (auto written = rows.upsert(record, now); !written) {
            // The rollback's own failure changes nothing: the connection closes with the statement undone.
            (void)execute_batch(db->get(), "ROLLBACK");
            return std::unexpected(written.error());
        }
    }
    // Called before COMMIT, so whatever it writes through this connection stands or falls with the
    // rows.
    file_pending_search_rows(db->get());
    if (auto committed = execute_batch(db->get(), "COMMIT"); !committed) {
        // SQLite can fail a COMMIT and leave the transaction open, for instance when the database
        // is busy. Autocommit is 0 only in that case; after an automatic rollback there is nothing
        // left to roll back.
        if (sqlite3_get_autocommit(db->get()) == 0) (void)execute_batch(db->get(), "ROLLBACK");  // as above
        return std::unexpected(committed.error());
    }
    *db = ResourceDatabase();
    // Published only after the commit, so no JSON file follows an id that was rolled back. The
    // workspace is part of the key because the same id may change differently in two workspaces.
    for (auto& [old_id, new_id] : id_changes) state.id_map[{workspace, old_id}] = new_id;
    run_seam(MigrationSeam::after_database_commit, target_dir);

    // Without this the check below could be answered from records cached before the merge.
    invalidate_library_caches(target_dir);
    auto stored = load_library_records(target_dir);
    if (!stored) return std::unexpected(stored.error());
    std::set<std::string> stored_ids;
    for (const auto& record : *stored) stored_ids.insert(record.resource_id);
    // Proves that each source record is present under its final id; the contents are not compared.
    for (const auto& id : expected_ids)
        if (!stored_ids.contains(id)) return std::unexpected(kTargetIndexCheck);

    state.index_snapshots.emplace_back(source_dir, std::move(*snapshot));
    state.path_map[base::canonical_slash_path(entry.source)] = entry.destination;
    return {};
}

// Merges the staged state file into a copy of the target inside a temporary folder and puts the
// copy in the target's place, unless the target changed meanwhile.
Done merge_into_state_file(const fs::path& staged, const fs::path& target, const std::string& target_hash) {
    if (!target.has_filename()) return std::unexpected(kTargetPathInvalid);
    // The guard exists before the folder is created, so an error at any later step still removes
    // what was made.
    const MergeFolder folder(merge_folder_path(target.parent_path()));
    if (auto made = base::ensure_dir_created(folder.path()); !made) return std::unexpected(made.error());
    const fs::path copy = folder.path() / target.filename();
    std::error_code error;
    // The merge works on a copy, so one that fails halfway leaves the target as it was.
    fs::copy_file(target, copy, error);
    if (error) return std::unexpected(base::error_text(error));
    auto merged = merge_state_file(staged, copy);
    if (!merged) return std::unexpected(merged.error());
    if (!*merged) return std::unexpected(kCannotMerge);
    run_seam(MigrationSeam::before_state_file_replace, target);
    // Hashed again right before the replacement: the merge is based on the earlier content, and
    // replacing a target that changed since would lose that change.
    auto now = base::file_sha256_hex(target);
    if (!now) return std::unexpected(now.error());
    if (*now != target_hash) return std::unexpected(kTargetChanged);
    // The copy is moved out before the guard's destructor removes the folder.
    return base::commit_temp_file_replacing(base::PendingTempFile(copy), target);
}

// Step 8: writes, merges or compares one record file at its target.
Done write_record_file(LibraryMigrationState& state, const DeferredMigrationEntry& entry) {
    auto bytes = base::read_file_bytes(entry.source);
    if (!bytes) return std::unexpected(base::error_text(bytes.error()));
    // Hash and parsed value come from the same bytes, so a source that changes after this read
    // fails the final check.
    const std::string source_hash = base::bytes_sha256_hex(*bytes);
    const nlohmann::json read = nlohmann::json::parse(*bytes, nullptr, false);
    const bool mergeable = is_mergeable_state_file(entry.destination);

    // Finds the name that choose_record_targets entered in the path map, so that step has to run
    // first.
    const fs::path target = rebase_migrated_path_string(state, entry.source.string());
    std::optional<std::string> target_hash;
    if (exists_no_follow(target)) {
        auto hashed = base::file_sha256_hex(target);
        if (!hashed) return std::unexpected(hashed.error());
        target_hash = std::move(*hashed);
    }

    if (!read.is_discarded()) {
        nlohmann::json value = read;
        rebase_migrated_json_value(state, value, migration_workspace_of_path(state, entry.source));
        // A history record's id follows its file name: one that lands at h1-migration.json gets
        // the id "h1-migration".
        if (entry.source.parent_path().filename() == kHistoryFolder && value.is_object())
            value["id"] = target.stem().string();
        // An unchanged value keeps the original bytes, so formatting alone causes no difference. A
        // changed one is indented by two spaces, and invalid UTF-8 is replaced instead of
        // throwing.
        const std::string out =
            value == read ? *bytes : value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        if (!target.has_parent_path() || !target.has_filename()) return std::unexpected(kTargetPathInvalid);
        auto staged = base::reserve_unique_download_target(target.parent_path() / ".migration-json-stage");
        if (!staged) return std::unexpected(staged.error());
        if (auto filled = fill_partial(*staged, out); !filled) return filled;
        // The comparison uses the rebased text, since that is what would be written. If it is
        // equal, the target stays and the staged file is not committed.
        if (target_hash && !mergeable) {
            if (base::bytes_sha256_hex(out) != *target_hash) return std::unexpected(kDifferentRecord);
        } else if (target_hash) {
            if (auto merged = merge_into_state_file(*staged->partial.path(), target, *target_hash); !merged)
                return merged;
        } else if (auto moved = base::commit_temp_file_no_replace(std::move(staged->partial), target); !moved) {
            return moved;
        }
    } else {
        // What does not parse cannot be rebased or merged, even under a mergeable name, so it is
        // carried over byte for byte.
        if (target_hash) {
            // An identical file there is this one's copy (from an earlier, interrupted run).
            if (*target_hash != source_hash) return std::unexpected(kCannotMerge);
            state.copied_files.emplace_back(entry.source, source_hash);
            return {};
        }
        auto reserved = base::reserve_unique_download_target(target);
        if (!reserved) return std::unexpected(reserved.error());
        if (auto filled = fill_partial(*reserved, *bytes); !filled) return filled;
        // A different reserved name means the target was taken since it was examined. The path map
        // already sends other records to the first name, so the new one cannot be used.
        if (reserved->target_path != target) return std::unexpected(kTargetChanged);
        if (auto committed = base::commit_reserved_download(std::move(*reserved)); !committed)
            return std::unexpected(committed.error());
    }
    // The hash is that of the source bytes, not of the rebased text, because the final check reads
    // the source again.
    state.copied_files.emplace_back(entry.source, source_hash);
    return {};
}

}  // namespace

// The exact file name decides, in whatever folder it lies; neither content nor letter case is
// considered.
bool is_mergeable_state_file(const fs::path& path) {
    const std::string name = path.filename().string();
    return name == "installed.json" || name == "resource-files.json" || name == "resource-categories.json" ||
           name == "resource-render-queue.json";
}

std::string resource_record_identity_key(const LocalResourceFile& record) {
    // A JSON array keeps the fields apart: "a" with "bc" and "ab" with "c" give different keys,
    // where plain joining would not. Kind and name keep several assets of one file distinct.
    nlohmann::json parts = nlohmann::json::array({base::canonical_slash_path(record.file_path), record.category,
                                                  record.section, record.subcategory, record.title});
    if (record.blender_asset) {
        parts.push_back(record.blender_asset->kind);
        parts.push_back(record.blender_asset->name);
    }
    return parts.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string comparable_root_form(const fs::path& root) {
    {
        // The hook runs while the mutex is held, so it must not install or clear a seam or call
        // this function.
        std::lock_guard lock(seam_mutex);
        if (root_form_seam)
            if (auto form = root_form_seam(root)) return strip_trailing_slashes(*form);
    }
    fs::path existing = root.lexically_normal();
    fs::path rest;
    // The root may not exist yet, so only its existing part is put into canonical form. For
    // /data/link/new/lib with /data/link present, "new" and "lib" are collected and appended to
    // the form of /data/link.
    while (!existing.empty() && !exists_no_follow(existing) && existing != existing.parent_path()) {
        rest = existing.filename() / rest;
        existing = existing.parent_path();
    }
    std::string form = strip_trailing_slashes(base::canonical_slash_path(existing));
    // The first join with an empty rest leaves a trailing empty component, which is skipped here.
    // The slash test avoids "//new" when the existing part is "/".
    for (const auto& name : rest)
        if (!name.empty()) form += (form.ends_with('/') ? "" : "/") + name.string();
    return strip_trailing_slashes(form);
}

bool library_roots_are_one(const fs::path& old_root, const fs::path& new_root) {
    if (comparable_root_form(old_root) == comparable_root_form(new_root)) return true;
    const auto old_identity = identity_of(old_root);
    // The old identity is tested first, because two empty optionals compare equal and two missing
    // folders would pass for one.
    if (old_identity && old_identity == identity_of(new_root)) return true;
    // Different roots can still share their data folder, for example through a link.
    const auto old_data = identity_of(old_root / "vantorel");
    return old_data && old_data == identity_of(new_root / "vantorel");
}

bool old_library_folder_is_separate(const fs::path& old_data_dir, const fs::path& new_data_dir) {
    // Without an identity for the new folder nothing can be shown, so the answer is no. An old
    // folder that cannot be examined counts as separate, and otherwise the new one must not be the
    // old one or lie below it.
    const auto new_identity = identity_of(new_data_dir);
    if (!new_identity) return false;
    const auto old_identity = identity_of(old_data_dir);
    if (!old_identity) return true;
    return !nested_by_identity(old_data_dir, new_data_dir);
}

std::expected<LibraryMigrationState, std::string> migrate_library_folder(const fs::path& old_root,
                                                                        const fs::path& new_root) {
    LibraryMigrationState state;
    state.source_dir = old_root / "vantorel";
    state.target_dir = new_root / "vantorel";

    // With one and the same library nothing is copied, and the returned state lists no files or
    // snapshots.
    if (library_roots_are_one(old_root, new_root)) {
        if (auto prepared = ensure_library_layout_cached(new_root); !prepared) return std::unexpected(prepared.error());
        return state;
    }
    // The text form also covers folders that do not exist yet, while the identities cover other
    // routes to the same folder. Copying into the source's own tree would make the copy meet its
    // own output.
    if (text_below(comparable_root_form(new_root), comparable_root_form(old_root)) ||
        nested_by_identity(old_root, new_root))
        return std::unexpected(kNestedRoot);

    // Runs before the first hash, so whatever it writes in the old library is not mistaken for a
    // later change.
    if (auto prepared = ensure_library_layout_cached(old_root); !prepared) return std::unexpected(prepared.error());
    std::vector<DeferredMigrationEntry> deferred;
    if (auto copied = copy_library_tree(state, state.source_dir, state.target_dir, deferred); !copied)
        return std::unexpected(copied.error());
    if (auto chosen = choose_record_targets(state, deferred); !chosen) return std::unexpected(chosen.error());
    // All databases come before any JSON file; a file written earlier would keep ids that a later
    // merge changes.
    for (const auto& entry : deferred)
        if (entry.source.filename() == kDatabaseName)
            if (auto merged = merge_database(state, entry); !merged) return std::unexpected(merged.error());
    for (const auto& entry : deferred)
        if (entry.source.filename() != kDatabaseName)
            if (auto written = write_record_file(state, entry); !written) return std::unexpected(written.error());

    // Prepared after the migrated files are in place, so they do not meet files this call may
    // create.
    if (auto prepared = ensure_library_layout_cached(new_root); !prepared) return std::unexpected(prepared.error());
    run_seam(MigrationSeam::before_final_check, state.source_dir);
    if (auto unchanged = verify_migration_sources_unchanged(state); !unchanged)
        return std::unexpected(unchanged.error());
    return state;
}

std::expected<void, std::string> verify_migration_sources_unchanged(const LibraryMigrationState& state) {
    for (const auto& [path, hash] : state.copied_files) {
        auto now = base::file_sha256_hex(path);
        if (!now) return std::unexpected(now.error());
        if (*now != hash) return std::unexpected(kSourceChanged);
    }
    // Databases are compared by rows, not bytes, since SQLite can rewrite its file without
    // changing a row.
    for (const auto& [library_dir, rows] : state.index_snapshots) {
        auto now = read_resource_json_rows(library_dir);
        if (!now) return std::unexpected(now.error());
        if (*now != rows) return std::unexpected(kSourceIndexChanged);
    }
    return {};
}

// Replaces whatever hook is set, and the destructor clears it without restoring the previous one,
// so two of these must not overlap.
ScopedMigrationSeamForTest::ScopedMigrationSeamForTest(std::function<void(MigrationSeam, const fs::path&)> hook) {
    std::lock_guard lock(seam_mutex);
    migration_seam = std::move(hook);
}

ScopedMigrationSeamForTest::~ScopedMigrationSeamForTest() {
    std::lock_guard lock(seam_mutex);
    migration_seam = nullptr;
}

// The same holds for this hook: one scope at a time.
ScopedRootFormForTest::ScopedRootFormForTest(std::function<std::optional<std::string>(const fs::path&)> hook) {
    std::lock_guard lock(seam_mutex);
    root_form_seam = std::move(hook);
}

ScopedRootFormForTest::~ScopedRootFormForTest() {
    std::lock_guard lock(seam_mutex);
    root_form_seam = nullptr;
}

}  // namespace vantorel::library
