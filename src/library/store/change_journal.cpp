/*
 * Keeps a write-ahead journal of library changes, so that a change cut short between moving files
 * and updating the database can be finished or undone. `ChangeJournal::begin` writes a header
 * line, `add` appends a group before its files are touched, `add_move` and `set_records` extend
 * that group, and `finish` deletes the file once the change is complete. A journal destroyed
 * unfinished is resolved at once, and one left by a dead process is resolved by the
 * `resolve_left_journals` functions. Both ways read the lines back into groups and compare them
 * with what is on disk. A group without records is put back, a group with records is carried
 * forward, and a deletion is completed if it had begun.
 */
#include "library/store/change_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <sqlite3.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/copy_path.hpp"
#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/temp_names.hpp"
#include "library/store/asset_folders.hpp"
#include "library/store/library_caches.hpp"
#include "library/store/library_database.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_delete.hpp"
#include "library/store/resource_records.hpp"
#include "platform/errno_text.hpp"
#include "platform/failure_log.hpp"
#include "platform/process_info.hpp"
#include "preview/files/render_queue_store.hpp"
#include "records/json_codec.hpp"

namespace vantorel::library {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Prefix and suffix are also how left journals are found again, with names such as
// `.vantorel-journal-4321-0.jsonl` for process 4321. Changing either one hides journals that are
// already on disk.
constexpr std::string_view journal_prefix = ".vantorel-journal-";
constexpr std::string_view journal_suffix = ".jsonl";

// Empty until a test sets it, in which case `change_step` does nothing.
std::function<void(std::string_view)>& j_step_hook() {
    static std::function<void(std::string_view)> hook;
    return hook;
}

// Keeps the journal names of one process apart; the process id in the name does so between live
// processes.
std::atomic<std::uint64_t> journal_sequence{0};

// Set while this thread resolves journals, so that the databases it opens on the way do not
// start another resolution.
thread_local bool resolving = false;

std::string j_text_of(const fs::path& path) { return path.string(); }

// Compact output escapes line breaks inside strings, so each value stays on one line, which the
// line-based reader needs. Invalid UTF-8 is replaced instead of throwing.
std::string j_dumped(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json j_record_value(const LocalResourceFile& record) { return Json::parse(serialize_local_resource_file(record)); }

// A record that does not decode gives nothing, and `j_records_of` then leaves it out of the list.
std::optional<LocalResourceFile> j_record_from(const Json& value) {
    auto parsed = vantorel::json::from_text<LocalResourceFile>(j_dumped(value));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

Json j_folder_move_value(const JournalFolderMove& move) {
    if (!move) return nullptr;
    return Json::array({j_text_of(move->first), j_text_of(move->second)});
}

// Accepts just the two-string array that `j_folder_move_value` writes; null, the written form of
// no folder move, ends up as no value.
JournalFolderMove j_folder_move_from(const Json& value) {
    if (!value.is_array() || value.size() != 2 || !value[0].is_string() || !value[1].is_string()) return std::nullopt;
    return std::make_pair(fs::path(value[0].get<std::string>()), fs::path(value[1].get<std::string>()));
}

Json j_move_value(const JournalMove& move) {
    return Json{{"from", j_text_of(move.from)}, {"to", j_text_of(move.to)}, {"copy", move.copy}};
}

// Both paths must be strings or the entry is dropped. A missing `copy` flag counts as false, which
// means a move that takes the source away.
std::optional<JournalMove> j_move_from(const Json& value) {
    if (!value.is_object() || !value.contains("from") || !value.contains("to")) return std::nullopt;
    if (!value["from"].is_string() || !value["to"].is_string()) return std::nullopt;
    JournalMove move{value["from"].get<std::string>(), value["to"].get<std::string>(), false};
    if (value.contains("copy") && value["copy"].is_boolean()) move.copy = value["copy"].get<bool>();
    return move;
}

Json j_group_value(std::size_t number, const JournalGroup& group) {
    Json value{{"group", number}};
    Json moves = Json::array();
    for (const auto& move : group.moves) moves.push_back(j_move_value(move));
    value["moves"] = std::move(moves);
    // The key is written only when the group has a record list, because its presence decides the
    // direction on recovery: without it the moves are put back, with it they are carried forward.
    // An empty list still counts as present.
    if (group.records) {
        Json records = Json::array();
        for (const auto& record : *group.records) records.push_back(j_record_value(record));
        value["records"] = std::move(records);
    }
    value["removedIds"] = group.removed_ids;
    Json deleted = Json::array();
    for (const auto& record : group.deleted) deleted.push_back(j_record_value(record));
    value["deleted"] = std::move(deleted);
    Json removed = Json::array();
    for (const auto& path : group.removed_paths) removed.push_back(j_text_of(path));
    value["removedPaths"] = std::move(removed);
    Json watched = Json::array();
    for (const auto& path : group.watched_paths) watched.push_back(j_text_of(path));
    value["watchedPaths"] = std::move(watched);
    if (group.manifest) {
        value["manifest"] = j_text_of(*group.manifest);
        value["manifestTitle"] = group.manifest_title;
    }
    value["folderMove"] = j_folder_move_value(group.folder_move);
    if (group.queue_resource_id) value["queueResourceId"] = *group.queue_resource_id;
    return value;
}

std::vector<std::string> j_strings_of(const Json& value) {
    std::vector<std::string> texts;
    if (value.is_array())
        for (const auto& item : value)
            if (item.is_string()) texts.push_back(item.get<std::string>());
    return texts;
}

std::vector<LocalResourceFile> j_records_of(const Json& value) {
    std::vector<LocalResourceFile> records;
    if (value.is_array())
        for (const auto& item : value)
            if (auto record = j_record_from(item)) records.push_back(std::move(*record));
    return records;
}

// Called once per line of a group, so it touches only the keys that the line holds. Moves and
// paths are appended to earlier ones, while `records`, `removedIds` and `deleted` replace what was
// there. A later line with records alone thus completes a group without losing its moves.
void j_fill_group(JournalGroup& group, const Json& value) {
    if (value.contains("moves") && value["moves"].is_array())
        for (const auto& item : value["moves"])
            if (auto move = j_move_from(item)) group.moves.push_back(std::move(*move));
    if (value.contains("records")) group.records = j_records_of(value["records"]);
    if (value.contains("removedIds")) group.removed_ids = j_strings_of(value["removedIds"]);
    if (value.contains("deleted")) group.deleted = j_records_of(value["deleted"]);
    if (value.contains("removedPaths"))
        for (auto& text : j_strings_of(value["removedPaths"])) group.removed_paths.emplace_back(std::move(text));
    if (value.contains("watchedPaths"))
        for (auto& text : j_strings_of(value["watchedPaths"])) group.watched_paths.emplace_back(std::move(text));
    if (value.contains("manifest") && value["manifest"].is_string()) {
        group.manifest = fs::path(value["manifest"].get<std::string>());
        if (value.contains("manifestTitle") && value["manifestTitle"].is_string())
            group.manifest_title = value["manifestTitle"].get<std::string>();
    }
    if (value.contains("folderMove")) group.folder_move = j_folder_move_from(value["folderMove"]);
    if (value.contains("queueResourceId") && value["queueResourceId"].is_string())
        group.queue_resource_id = value["queueResourceId"].get<std::string>();
}

// Uses lstat so that a symbolic link counts as present even when its target is gone. A path that
// cannot be examined counts as absent.
bool j_present(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Links and folders give false, so the size comparison in `j_state_of` applies to plain files
// alone.
bool j_regular_size(const fs::path& path, off_t& size) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    size = info.st_size;
    return true;
}

// Moves without replacing an existing name; across file systems by copy and delete.
std::expected<void, std::string> j_move_back(const fs::path& from, const fs::path& to) {
    // Checked up front because the same rule must hold for the cross-device branch below, not just
    // for the rename.
    if (j_present(to)) return std::unexpected("目标已存在：" + j_text_of(to));
    auto renamed = base::rename_no_replace(from, to);
    if (renamed) return {};
    // Only the cross-device error leads to copy and delete; every other rename error is returned
    // as it is.
    if (renamed.error() != std::errc::cross_device_link) return std::unexpected(base::error_text(renamed.error()));
    return base::move_path(from, to);
}

// Brings the copy into the same result type as `j_move_back`, so `j_resolve_group` can choose
// between the two in one expression.
std::expected<void, std::string> copied_to(const fs::path& from, const fs::path& to) {
    auto copied = base::copy_path(from, to);
    if (!copied) return std::unexpected(copied.error());
    return {};
}

// `unknown` means that neither source nor target is there. Such a move is neither finished nor put
// back, and it does not count as a sign that the group had started.
enum class MoveState { pending, done, unknown };

// Where one move stands. A move whose source and target are both there is taken as pending
// with a stray target, except when a copy between file systems had finished and only the
// removal of the source was left (a regular file of the same size at both places): then the
// source is removed and the move is done.
MoveState j_state_of(const JournalMove& move, bool fresh_targets) {
    // This is more than a query, since it may remove a source or a stray target. With 4096 bytes
    // at both places the source is removed and the move is done; with 4096 at the source and 1024
    // at the target the move is pending.
    const bool from = j_present(move.from);
    const bool to = j_present(move.to);
    // A copy leaves its source in place, so the target alone tells whether it happened.
    if (move.copy) return to ? MoveState::done : MoveState::pending;
    if (to && !from) return MoveState::done;
    if (from && !to) return MoveState::pending;
    if (!from && !to) return MoveState::unknown;
    off_t from_size = 0;
    off_t to_size = 0;
    if (j_regular_size(move.from, from_size) && j_regular_size(move.to, to_size) && from_size == to_size) {
        // If the source cannot be removed, control falls through and the move is treated as
        // pending.
        if (base::remove_path_if_exists(move.from)) return MoveState::done;
    }
    // Without this flag the target is left alone, as it may not come from this change. Finishing
    // the move then fails on the existing name, and the group is put back.
    if (fresh_targets)
        platform::log_failure(base::remove_path_if_exists(move.to), "[library] journal: could not remove the stray copy {}",
                              j_text_of(move.to));
    return MoveState::pending;
}

// Deleting an id that has no row still ends in SQLITE_DONE, so the same ids can be tried in
// several libraries and again on a later attempt. A folder without a database counts as success.
std::expected<void, std::string> j_remove_rows(const fs::path& library_dir, const std::vector<std::string>& ids) {
    if (ids.empty() || !base::is_file(resource_database_path(library_dir))) return {};
    auto db = open_resource_database(library_dir);
    if (!db) return std::unexpected(db.error());
    for (const auto& id : ids) {
        auto statement = SqliteStatement::prepare(db->get(), "DELETE FROM resource_files WHERE resource_id = ?1");
        if (!statement) return std::unexpected(statement.error());
        if (auto bound = statement->bind_text(1, id); !bound) return std::unexpected(bound.error());
        if (statement->step() != SQLITE_DONE) return std::unexpected("删除资源索引失败：" + sqlite_error_text(db->get()));
    }
    invalidate_library_caches(library_dir);
    return {};
}

// Carries a group through: its records stored, its rows removed, its manifest and render-queue
// items brought in line. False when the records could not be stored (the journal is kept).
bool j_carry_forward(const base::LibraryContext& context, const JournalGroup& group) {
    // Records are stored before rows are removed, and a failure in either step returns false so
    // that the whole group is tried again. Manifest and render-queue failures are only logged and
    // do not keep the journal.
    if (group.records && !group.records->empty()) {
        if (auto saved = save_resource_records_by_library(context, *group.records); !saved) {
            std::fprintf(stderr, "[library] journal: could not store the records of a change: %s\n", saved.error().c_str());
            return false;
        }
    }
    std::vector<std::string> removed = group.removed_ids;
    for (const auto& record : group.deleted) removed.push_back(record.resource_id);
    // The group does not say which library holds a row, so the ids are removed from both the
    // workspace and the shared database.
    for (const auto* dir : {&context.workspace_dir, &context.shared_dir})
        if (auto gone = j_remove_rows(*dir, removed); !gone) {
            std::fprintf(stderr, "[library] journal: could not remove records: %s\n", gone.error().c_str());
            return false;
        }
    if (!removed.empty())
        platform::log_failure(remove_render_queue_items(context, std::set<std::string>(removed.begin(), removed.end())),
                              "[library] journal: could not remove render queue items");
    if (group.manifest && base::is_file(*group.manifest))
        platform::log_failure(rewrite_asset_metadata(*group.manifest, group.manifest_title, group.folder_move),
                              "[library] journal: could not rewrite the manifest {}", j_text_of(*group.manifest));
    // The title comes from the stored record with this id; if the group holds no such record, the
    // queue is left as it is.
    if (group.queue_resource_id && group.records)
        for (const auto& record : *group.records)
            if (record.resource_id == *group.queue_resource_id)
                platform::log_failure(
                    preview::rebase_render_queue_stores(context.root, record.resource_id, record.title, group.folder_move),
                    "[library] journal: could not update the render queue items of {}", record.resource_id);
    return true;
}

// Puts back the moves of a group that is dropped, last first.
void j_put_back(const JournalGroup& group, bool fresh_targets) {
    // A later move may lie inside the target of an earlier one, so the order matters: after A to B
    // and then B/x to B/y, the inner rename has to be undone before B goes back to A.
    for (auto move = group.moves.rbegin(); move != group.moves.rend(); ++move) {
        if (move->copy) {
            // The copy is removed only while its source still exists, so undoing never deletes the
            // last remaining one.
            if (j_present(move->to) && j_present(move->from))
                platform::log_failure(base::remove_path_if_exists(move->to), "[library] journal: could not remove the copy {}",
                                      j_text_of(move->to));
            continue;
        }
        const MoveState state = j_state_of(*move, fresh_targets);
        // Pending and unknown moves need nothing. A failure to move back is logged and the
        // remaining moves are still tried.
        if (state == MoveState::done)
            platform::log_failure(j_move_back(move->to, move->from), "[library] journal: could not move {} back to {}",
                                  j_text_of(move->to), j_text_of(move->from));
    }
}

// A deletion: carried through once it had begun (one of the paths that were there is gone),
// else dropped.
bool j_resolve_deletion(const base::LibraryContext& context, const JournalGroup& group) {
    // With no watched paths this is false and the group is dropped, so a deletion that should be
    // completed after a crash must list paths that existed before it began.
    const bool begun = std::ranges::any_of(group.watched_paths, [](const fs::path& path) { return !j_present(path); });
    if (!begun) return true;
    // File failures are logged and do not stop the work; the returned result depends on the
    // database steps alone.
    for (const auto& record : group.deleted)
        platform::log_failure(delete_resource_files(context, record), "[library] journal: could not delete the files of {}",
                              record.resource_id);
    for (const auto& path : group.removed_paths)
        platform::log_failure(base::remove_path_if_exists(path), "[library] journal: could not remove {}", j_text_of(path));
    return j_carry_forward(context, group);
}

// One group: false when it must be tried again later.
bool j_resolve_group(const base::LibraryContext& context, const JournalGroup& group, bool fresh_targets) {
    // The order of the tests chooses the treatment: any deletion list makes the group a deletion,
    // then a missing record list means put back, and what remains is carried forward. True means
    // that the group is settled, whichever way it went.
    if (!group.deleted.empty() || !group.removed_paths.empty() || !group.watched_paths.empty())
        return j_resolve_deletion(context, group);
    if (!group.records) {
        j_put_back(group, fresh_targets);
        return true;
    }
    if (group.moves.empty()) return true;  // nothing on disk changed: the database holds one state
    std::vector<MoveState> states;
    for (const auto& move : group.moves) states.push_back(j_state_of(move, fresh_targets));
    const bool any_done = std::ranges::any_of(states, [](MoveState s) { return s == MoveState::done; });
    // None of the files had moved, so the group is dropped without storing its records.
    if (!any_done) return true;
    // Finish the moves that had not happened; when one cannot be made, put everything back.
    for (std::size_t i = 0; i < group.moves.size(); ++i) {
        // Moves already done need no work, and unknown ones have no source left to move.
        if (states[i] != MoveState::pending) continue;
        const auto& move = group.moves[i];
        std::expected<void, std::string> made =
            move.copy ? copied_to(move.from, move.to) : j_move_back(move.from, move.to);
        if (!made) {
            std::fprintf(stderr, "[library] journal: could not finish the move of %s to %s: %s\n", move.from.c_str(),
                         move.to.c_str(), made.error().c_str());
            // `j_put_back` examines the disk again, so moves finished in this loop are undone too.
            // If the first was done, the second is made here and the third fails, then the second
            // goes back and after it the first. False keeps this pass from removing targets that
            // stand beside their sources.
            j_put_back(group, false);
            return true;
        }
        states[i] = MoveState::done;
    }
    return j_carry_forward(context, group);
}

// The content of one journal after its lines are combined. `pid` and `start` together identify the
// writer, because a process id can be reused while the start time then differs.
struct JournalFile {
    base::LibraryContext context;
    long pid = 0;
    std::uint64_t start = 0;
    bool fresh_targets = false;
    std::vector<JournalGroup> groups;
};

// The first object line must be the header, otherwise there is no result. Lines that are not valid
// JSON objects are skipped, and lines with the same group number build up one group.
std::optional<JournalFile> j_read_journal(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    JournalFile file;
    bool header = false;
    std::size_t begin = 0;
    while (begin < content.size()) {
        const std::size_t end = content.find('\n', begin);
        if (end == std::string::npos) break;  // a torn last line: its moves had not begun
        const Json value = Json::parse(content.substr(begin, end - begin), nullptr, false);
        begin = end + 1;
        if (!value.is_object()) continue;
        if (!header) {
            if (!value.contains("journal")) return std::nullopt;
            header = true;
            file.pid = value.value("pid", 0L);
            file.start = value.value("start", std::uint64_t{0});
            file.fresh_targets = value.value("freshTargets", false);
            file.context.root = value.value("root", std::string());
            file.context.data_dir = value.value("dataDir", std::string());
            file.context.workspace = value.value("workspace", std::string());
            file.context.workspace_dir = value.value("workspaceDir", std::string());
            file.context.shared_dir = value.value("sharedDir", std::string());
            continue;
        }
        if (!value.contains("group") || !value["group"].is_number_unsigned()) continue;
        const std::size_t number = value["group"].get<std::size_t>();
        // A skipped number leaves an empty group, which resolves to nothing: it has no moves to
        // put back and no records to store.
        if (number >= file.groups.size()) file.groups.resize(number + 1);
        JournalGroup& group = file.groups[number];
        if (value.contains("addMove")) {
            if (auto move = j_move_from(value["addMove"])) group.moves.push_back(std::move(*move));
        } else {
            j_fill_group(group, value);
        }
    }
    if (!header) return std::nullopt;
    return file;
}

bool j_is_journal_name(const std::string& name) {
    return name.starts_with(journal_prefix) && name.ends_with(journal_suffix);
}

// Resolves the journal file unless a live process other than this one wrote it (that process
// is still at work) or `own_too` is false and this process wrote it.
void j_resolve_journal_file(const fs::path& path, bool own_too) {
    auto file = j_read_journal(path);
    if (!file) {
        // Not even a header: the journal was being created when its process died; nothing moved.
        struct stat info {};
        // Only an empty file is removed. One with content but no readable header stays where it
        // is.
        if (::lstat(path.c_str(), &info) == 0 && info.st_size == 0) (void)::unlink(path.c_str());
        return;
    }
    const bool own = file->pid == static_cast<long>(::getpid()) && file->start == platform::own_process_start_ticks();
    if (own && !own_too) return;
    if (!own && platform::process_is_alive(file->pid, file->start)) return;
    bool complete = true;
    // The call stands before `&& complete`, so the remaining groups are still resolved after one
    // has failed.
    for (const auto& group : file->groups) complete = j_resolve_group(file->context, group, file->fresh_targets) && complete;
    // The journal stays whole, so the next attempt goes through the settled groups again as well.
    // The steps must therefore tolerate being repeated.
    if (!complete) return;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        std::fprintf(stderr, "[library] journal: could not remove %s: %s\n", path.c_str(), platform::errno_text(errno).c_str());
    else
        std::fprintf(stderr, "[library] resolved the change journal %s\n", path.c_str());
}

// The paths are collected and sorted before any is resolved, because resolving removes files from
// the folder being listed. Journals of this process are skipped, as their changes may still be
// running. A folder that cannot be opened has nothing to resolve.
void j_resolve_in_folder(const fs::path& records_dir) {
    std::error_code ec;
    fs::directory_iterator it(records_dir, ec);
    if (ec) return;
    std::vector<fs::path> journals;
    for (const auto& entry : it)
        if (j_is_journal_name(entry.path().filename().string())) journals.push_back(entry.path());
    std::ranges::sort(journals);
    for (const auto& journal : journals) j_resolve_journal_file(journal, false);
}

// Set by `ImportJournalScope` and read by `journal_import_placement`, which lets import code
// report placements without being handed a journal. Being thread-local, the scope does not affect
// imports on other threads.
thread_local ChangeJournal* import_journal = nullptr;
thread_local std::size_t import_group = 0;

}  // namespace

void set_change_step_hook_for_test(std::function<void(std::string_view)> hook) { j_step_hook() = std::move(hook); }

// Marks the points between durable steps, such as "journal written" and "group written", at which
// a test can step in.
void change_step(std::string_view step) {
    if (const auto& hook = j_step_hook()) hook(step);
}

// Takes over the descriptor, which is closed by `finish` or by the destructor.
ChangeJournal::ChangeJournal(fs::path path, int fd, base::LibraryContext context)
    : path_(std::move(path)), fd_(fd), context_(std::move(context)) {}

// The source is marked finished and loses its descriptor. Otherwise its destructor would resolve
// the journal while the new owner is still using it. The group count is carried over so that
// numbering goes on.
ChangeJournal::ChangeJournal(ChangeJournal&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      context_(std::move(other.context_)),
      groups_(other.groups_),
      finished_(std::exchange(other.finished_, true)) {}

std::expected<ChangeJournal, std::string> ChangeJournal::begin(LibraryLockHeld, const base::LibraryContext& context,
                                                               std::string_view command) {
    const fs::path folder = context.workspace_dir / "records";
    if (auto made = base::ensure_dir_created(folder); !made) return std::unexpected("记录变更日志失败：" + made.error());
    const fs::path path = folder / fmt::format("{}{}-{}{}", journal_prefix, static_cast<long>(::getpid()),
                                               journal_sequence.fetch_add(1), journal_suffix);
    // The header is written and flushed under a temporary name first, so a reader that looks for
    // journal names does not meet a half-written header.
    const fs::path temp = base::numbered_temp_path(folder, "vantorel-journal");
    const Json header{{"journal", 1},
                      {"command", std::string(command)},
                      {"pid", static_cast<long>(::getpid())},
                      {"start", platform::own_process_start_ticks()},
                      {"freshTargets", command == "import_local_items" || command == "adopt_local_resources_to_workspace"},
                      {"root", j_text_of(context.root)},
                      {"dataDir", j_text_of(context.data_dir)},
                      {"workspace", context.workspace},
                      {"workspaceDir", j_text_of(context.workspace_dir)},
                      {"sharedDir", j_text_of(context.shared_dir)}};
    // The descriptor stays valid across the rename below and is used for all later lines; O_APPEND
    // puts each of them at the end.
    auto opened = base::open_file(temp, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
    if (!opened) return std::unexpected("记录变更日志失败：" + base::error_text(opened.error()));
    const std::string line = j_dumped(header) + "\n";
    auto written = base::write_all(opened->get(), temp, line);
    if (written) written = base::sync_fd(opened->get(), temp);
    if (written) written = base::rename_no_replace(temp, path);
    // Flushing the folder makes the new name itself durable, before the caller can act on the
    // journal.
    if (written) written = base::sync_folder(folder);
    if (!written) {
        (void)::unlink(temp.c_str());
        (void)::unlink(path.c_str());
        return std::unexpected("记录变更日志失败：" + base::error_text(written.error()));
    }
    ChangeJournal journal(path, opened->release(), context);
    change_step("journal written");
    return journal;
}

// Reached unfinished when a change returns early or fails, so the half-made change is settled here
// instead of waiting for a later run. Nothing happens after `finish` or after the journal was
// moved from.
ChangeJournal::~ChangeJournal() {
    if (finished_) return;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    finished_ = true;
    // The earlier value is put back instead of plain false, so a resolution already going on in
    // this thread stays marked.
    const bool was_resolving = std::exchange(resolving, true);
    // The journal belongs to this very process, so `own_too` must be true or it would be skipped
    // as still in use.
    j_resolve_journal_file(path_, true);
    resolving = was_resolving;
}

// The line break goes out with the line and marks it as complete, since the reader ignores a last
// line without one. With `sync` the line is on disk before the call returns.
std::expected<void, std::string> ChangeJournal::append(const std::string& line, bool sync) {
    auto written = base::write_all(fd_, path_, line + "\n");
    if (written && sync) written = base::sync_fd(fd_, path_);
    if (!written) return std::unexpected("记录变更日志失败：" + base::error_text(written.error()));
    return {};
}

// Numbers start at 0, and one is used up even when the append fails; the gap is harmless to the
// reader. The line is flushed because the caller touches the files next, and the returned number
// is what `add_move` and `set_records` expect.
std::expected<std::size_t, std::string> ChangeJournal::add(const JournalGroup& group) {
    const std::size_t number = groups_++;
    if (auto appended = append(j_dumped(j_group_value(number, group)), true); !appended) return std::unexpected(appended.error());
    change_step("group written");
    return number;
}

std::expected<void, std::string> ChangeJournal::add_move(std::size_t group, const JournalMove& move, bool sync) {
    return append(j_dumped(Json{{"group", group}, {"addMove", j_move_value(move)}}), sync);
}

// Turns a group that would be put back into one that is carried forward. It is not flushed: if a
// power loss takes the line, the group simply has no records and its moves are undone.
std::expected<void, std::string> ChangeJournal::set_records(std::size_t group,
                                                            const std::vector<LocalResourceFile>& records) {
    Json list = Json::array();
    for (const auto& record : records) list.push_back(j_record_value(record));
    return append(j_dumped(Json{{"group", group}, {"records", std::move(list)}}), false);
}

// Deleting the file is what commits the change, so this must come after the files and the database
// are both in their final state. A second call does nothing, and a file that is already gone is
// not reported.
void ChangeJournal::finish() {
    if (finished_) return;
    finished_ = true;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
        std::fprintf(stderr, "[library] could not remove the change journal %s: %s\n", path_.c_str(),
                     platform::errno_text(errno).c_str());
    change_step("journal removed");
}

// The journal file is created with the first group, so a command that changes nothing writes none.
// If creating it fails, nothing is kept and the next call tries again.
std::expected<std::size_t, std::string> LazyChangeJournal::add(const JournalGroup& group) {
    if (!journal_) {
        auto begun = ChangeJournal::begin(held_, context_, command_);
        if (!begun) return std::unexpected(begun.error());
        journal_.emplace(std::move(*begun));
    }
    return journal_->add(group);
}

void LazyChangeJournal::finish() {
    if (journal_) journal_->finish();
}

// The journal must outlive this scope, as only its address is kept. Scopes do not nest: the
// destructor clears the pointer and does not restore an earlier one.
ImportJournalScope::ImportJournalScope(ChangeJournal& journal, std::size_t group) {
    import_journal = &journal;
    import_group = group;
}

ImportJournalScope::~ImportJournalScope() { import_journal = nullptr; }

std::expected<void, std::string> journal_import_placement(const fs::path& from, const fs::path& to, bool copy) {
    // Outside a scope this succeeds without writing, so the same import code runs with or without
    // a journal. A move is flushed because it takes the source away; a lost line for a copy costs
    // at most an extra file at the target.
    if (!import_journal) return {};
    return import_journal->add_move(import_group, JournalMove{from, to, copy}, !copy);
}

void resolve_left_journals(const base::LibraryContext& context) {
    // Opening a database during a resolution can lead back here on the same thread, and this test
    // ends that recursion.
    if (resolving) return;
    resolving = true;
    // Both workspaces are searched, not just the active one, because a journal lies in the
    // workspace folder it was begun for. No lock is taken here.
    for (const auto& dir : {base::workspace_dir(context.root, "max"), base::workspace_dir(context.root, "blender"),
                            context.shared_dir})
        j_resolve_in_folder(dir / "records");
    resolving = false;
}

void resolve_left_journals_of_library(const fs::path& library_dir) {
    if (resolving) return;
    const fs::path records = library_dir / "records";
    bool any = false;
    std::error_code ec;
    // A scan without the lock comes first, so the usual case of no journals costs one folder
    // listing.
    for (fs::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec))
        if (j_is_journal_name(it->path().filename().string())) any = true;
    if (!any) return;
    std::optional<platform::UniqueFd> file_lock;
    if (!this_thread_holds_library_lock()) {
        // The lock is only tried, not waited for; when another holder has it, the journals are
        // left for a later call. Once taken it is held until the function returns, which covers
        // the whole resolution.
        file_lock = try_library_file_lock();
        if (!file_lock) return;
    }
    resolving = true;
    j_resolve_in_folder(records);
    resolving = false;
}

}  // namespace vantorel::library
