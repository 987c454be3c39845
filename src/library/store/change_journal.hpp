// The intent journal of a change that moves library files and then stores records.
//
// Before the first file of a change moves, the change is written to a journal file in the
// `records` folder of the active workspace's library: the planned file moves, the records to
// store once they are done, the rows to remove, and for a deletion the records whose files go.
// Then the files move, the records are committed, and the journal is removed. A journal that a
// process leaves behind when it dies is resolved by the next process that prepares the library
// or takes the library lock: each group of the journal is carried through (the records follow
// the files to where they now lie, keeping their resource ids) or dropped (files that moved are
// put back), so that every record names an existing file and every file the change touched has
// its record.
//
// The file is `.vantorel-journal-<pid>-<n>.jsonl`: one JSON object per line, the first one the
// header (pid, process start, the library folders), each later one a group or an addition to a
// group. A line is complete when it ends with a line break; a torn last line is ignored, which
// is safe because the moves it describes had not begun.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/library_context.hpp"
#include "library/store/library_lock.hpp"
#include "records/library_records.hpp"

namespace vantorel::library {

using JournalFolderMove = std::optional<std::pair<std::filesystem::path, std::filesystem::path>>;

// One planned file move (a rename, or a copy that leaves the source where it is).
struct JournalMove {
    std::filesystem::path from;
    std::filesystem::path to;
    bool copy = false;
};

// One part of a change that is carried through or dropped as a whole.
struct JournalGroup {
    std::vector<JournalMove> moves;
    // The records as they are to be stored once the moves are done; none while not yet known
    // (an import item whose record is built after it was placed: such a group is rolled back).
    std::optional<std::vector<LocalResourceFile>> records;
    std::vector<std::string> removed_ids;
    // A deletion: the records whose files go, and further paths removed whole.
    std::vector<LocalResourceFile> deleted;
    std::vector<std::filesystem::path> removed_paths;
    // Paths that were there when the deletion was planned: once one of them is gone the
    // deletion had begun and is carried through.
    std::vector<std::filesystem::path> watched_paths;
    // The asset manifest to rewrite and the render-queue items to rename when carried through.
    std::optional<std::filesystem::path> manifest;
    std::string manifest_title;
    JournalFolderMove folder_move;
    std::optional<std::string> queue_resource_id;
};

class ChangeJournal {
public:
    // Writes the journal file (header only) atomically and synced.
    static std::expected<ChangeJournal, std::string> begin(LibraryLockHeld held, const base::LibraryContext& context,
                                                           std::string_view command);
    ChangeJournal(ChangeJournal&& other) noexcept;
    ChangeJournal& operator=(ChangeJournal&&) = delete;
    ChangeJournal(const ChangeJournal&) = delete;
    ChangeJournal& operator=(const ChangeJournal&) = delete;
    // A journal that was not finished is resolved here, as a later process would resolve it: a
    // command that failed half-way and could not undo everything still leaves records and
    // files in step.
    ~ChangeJournal();

    // Appends the group (synced); answers its number.
    std::expected<std::size_t, std::string> add(const JournalGroup& group);
    // Appends one more move to a group; `sync` forces it to disk first (a move of the user's
    // own files must be known before it happens; a copy may be lost in a power cut, which only
    // leaves a stray copy).
    std::expected<void, std::string> add_move(std::size_t group, const JournalMove& move, bool sync);
    // Gives a group its records (an import item once its record is built).
    std::expected<void, std::string> set_records(std::size_t group, const std::vector<LocalResourceFile>& records);
    // Removes the journal: the change is complete.
    void finish();

    const std::filesystem::path& path() const { return path_; }

private:
    ChangeJournal(std::filesystem::path path, int fd, base::LibraryContext context);
    std::expected<void, std::string> append(const std::string& line, bool sync);

    std::filesystem::path path_;
    int fd_ = -1;
    base::LibraryContext context_;
    std::size_t groups_ = 0;
    bool finished_ = false;
};

// A journal that is written only once a change has its first group (a change that moves
// nothing writes none).
class LazyChangeJournal {
public:
    LazyChangeJournal(LibraryLockHeld held, base::LibraryContext context, std::string command)
        : held_(held), context_(std::move(context)), command_(std::move(command)) {}
    std::expected<std::size_t, std::string> add(const JournalGroup& group);
    // Removes the journal (when one was written).
    void finish();

private:
    LibraryLockHeld held_;
    base::LibraryContext context_;
    std::string command_;
    std::optional<ChangeJournal> journal_;
};

// The import run's journal, for the placement functions of one item: while a scope is active
// on this thread, `journal_import_placement` records a move or copy of the current item before
// it happens.
class ImportJournalScope {
public:
    ImportJournalScope(ChangeJournal& journal, std::size_t group);
    ~ImportJournalScope();
    ImportJournalScope(const ImportJournalScope&) = delete;
    ImportJournalScope& operator=(const ImportJournalScope&) = delete;
};
std::expected<void, std::string> journal_import_placement(const std::filesystem::path& from,
                                                          const std::filesystem::path& to, bool copy);

// Resolves every journal left by a dead process in the records folders of the context's
// libraries (both workspaces and the shared library). The caller holds the library lock.
void resolve_left_journals(const base::LibraryContext& context);
// The same for one library folder, taking the cross-process library lock without waiting
// (nothing happens when another holder has it; the next write command resolves the journal).
void resolve_left_journals_of_library(const std::filesystem::path& library_dir);

// Test seam: called after every step of a journaled change (journal written, group written,
// file moved, indexes set aside, indexes built, records committed, journal removed) with the
// step's name; a test ends the process there to see what a kill at that point leaves behind.
void set_change_step_hook_for_test(std::function<void(std::string_view)> hook);
void change_step(std::string_view step);

}  // namespace vantorel::library
