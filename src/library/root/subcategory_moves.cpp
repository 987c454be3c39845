/*
 * Moves resources of one category into a tag, on disk and in their records.
 * move_resources_to_subcategory takes the library lock, checks the whole batch and opens the tag
 * folder; a batch in which no unlinked record has a resource folder then goes through
 * move_simple_way, any other through move_folder_way. Both have a planned disk move noted in the
 * LazyChangeJournal before it is made and keep its way back in a MoveJournal. When a step fails
 * before the records are stored, fail_after_moves undoes the moves in reverse. The change journal
 * is finished once the records are stored.
 */
#include "library/root/subcategory_moves.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/library_context.hpp"
#include "base/path_forms.hpp"
#include "base/path_rebasing.hpp"
#include "library/store/category_placement.hpp"
#include "library/store/category_sections.hpp"
#include "library/store/category_store.hpp"
#include "library/store/change_journal.hpp"
#include "library/store/library_file_utils.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/linked_resources.hpp"
#include "library/store/record_filters.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_adoption.hpp"
#include "library/store/resource_listing.hpp"
#include "library/store/resource_records.hpp"
#include "library/store/resource_rename.hpp"
#include "library/store/resource_rows.hpp"
#include "library/store/resource_vocabulary.hpp"
#include "library/store/subcategory_sync.hpp"
#include "library/store/text_forms.hpp"
#include "platform/failure_log.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::library {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view unusable_target_message = "目标标签无效";

bool is_linked(const LocalResourceFile& record) { return trimmed(record.import_mode) == "link"; }

bool exists_here(const fs::path& path) {
    // Looks at the link itself, so a broken link counts as taking up its place.
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

FolderMoveCall& folder_move_override() {
    // Made on first use and answered by reference, so that set_resource_folder_move_for_test can
    // replace it. An empty call means the real move.
    static FolderMoveCall call;
    return call;
}

std::expected<void, std::string> move_folder(const fs::path& source, const fs::path& target) {
    // The way back in move_folder_way uses this function too, so a replaced call sees both
    // directions.
    if (const auto& call = folder_move_override()) return call(source, target);
    return move_path_no_replace(source, target);
}

void place_in_tag(LocalResourceFile& record, const std::string& name, const std::string& section) {
    record.subcategory = name;
    if (!section.empty()) assign_resource_section(record, section);
}

// The moves made so far, each with the way back. Undoing answers the records as they then match
// the disk; a failed way back leaves the records as the move made them.
class MoveJournal {
public:
    using Undo = std::function<std::expected<std::vector<LocalResourceFile>, std::string>()>;

    void add(Undo undo, std::vector<LocalResourceFile> moved) { steps_.push_back({std::move(undo), std::move(moved)}); }

    // Moves everything back, last first, and answers the records that must be stored so that
    // every record names the files as they lie now (those that differ from `original`).
    std::vector<LocalResourceFile> roll_back(const std::map<std::string, LocalResourceFile>& original) {
        std::map<std::string, LocalResourceFile> current;
        std::set<std::string> stuck;
        // Last first, because a later step may have changed records that an earlier one had moved.
        // If step 2 moved A and B and cannot go back, both are marked stuck with their new paths;
        // undoing step 1, which moved only A, then does not put A's older record over the one that
        // names where the files are.
        for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
            auto back = step->undo();
            if (!back) {
                platform::log_failure(back, "[library] rollback: a moved resource stays in the target tag");
                for (const auto& record : step->moved) {
                    current[record.resource_id] = record;
                    stuck.insert(record.resource_id);
                }
                continue;
            }
            for (const auto& record : *back)
                if (!stuck.contains(record.resource_id)) current[record.resource_id] = record;
        }
        std::vector<LocalResourceFile> changed;
        for (auto& [id, record] : current) {
            const auto before = original.find(id);
            if (before == original.end() || !(before->second == record)) changed.push_back(std::move(record));
        }
        return changed;
    }

private:
    struct Step {
        Undo undo;
        std::vector<LocalResourceFile> moved;
    };
    std::vector<Step> steps_;
};

struct MoveTarget {
    base::Category category;
    base::Section section;
    std::string name;
    fs::path folder;
};

// The file of a record that is not in a resource folder moved into the target folder, with the
// way back into its former folder. The planned moves and the record as it will be stored go to
// the change journal first.
std::expected<void, std::string> move_file_into(LibraryLockHeld held, LocalResourceFile& record, const MoveTarget& tag,
                                                MoveJournal& journal, LazyChangeJournal& change) {
    const fs::path& target = tag.folder;
    // Stays alive across the move and has the record journaled as it will be stored. The lambda
    // adds tag and section to that copy, because the caller sets them on the record itself only
    // after the move.
    const JournaledResourceMoves noting(change, record, target,
                                        [&tag](LocalResourceFile& after) { place_in_tag(after, tag.name, tag.section.word()); });
    const fs::path file = trimmed(record.file_path);
    const fs::path former_folder = file.parent_path();
    const LocalResourceFile before = record;
    // The places the move will use that are free now: a move between file systems that fails
    // half-way leaves a partial copy there, which is removed again.
    std::vector<std::pair<fs::path, fs::path>> fresh;
    // A destination already taken is not noted, so the clean-up below does not remove a file that
    // was there before the move.
    if (!file.filename().empty())
        for (const auto& [source, destination] :
             plan_companion_moves(record, file, unique_available_path(target / file.filename())))
            if (!exists_here(destination)) fresh.emplace_back(source, destination);
    if (auto moved = move_resource_into_folder(held, record, target); !moved) {
        // The source must still be there as well: then the destination is just a partial copy.
        // With the source gone it may be the only copy left, and it stays.
        for (const auto& [source, destination] : fresh)
            if (exists_here(source) && exists_here(destination))
                platform::log_failure(base::remove_path_if_exists(destination),
                                      "[library] could not remove the partial copy {}", destination.string());
        return moved;
    }
    if (before == record) return {};
    // The undo works on its own copy of the record, since the caller goes on to change the
    // original. Going back is an ordinary move into the former folder; roll_back compares the
    // record it answers with the original and has it stored if they differ.
    journal.add(
        [held, record, former_folder]() -> std::expected<std::vector<LocalResourceFile>, std::string> {
            LocalResourceFile back = record;
            if (auto moved = move_resource_into_folder(held, back, former_folder); !moved)
                return std::unexpected(moved.error());
            return std::vector<LocalResourceFile>{back};
        },
        {record});
    return {};
}

std::map<std::string, LocalResourceFile> by_id(const std::vector<LocalResourceFile>& records) {
    std::map<std::string, LocalResourceFile> map;
    for (const auto& record : records) map.emplace(record.resource_id, record);
    return map;
}

// Answers the failure after moving everything back; records whose files could not go back are
// stored with their new paths (a failing store is logged: the failure answered stays the first).
std::unexpected<std::string> fail_after_moves(MoveJournal& journal, const std::vector<LocalResourceFile>& original,
                                              std::string message) {
    const auto keep = journal.roll_back(by_id(original));
    if (!keep.empty())
        platform::log_failure(save_resource_records_by_library(keep),
                              "[library] rollback: could not store the records of resources left moved");
    return std::unexpected(std::move(message));
}

std::expected<LocalResourceMoveOutcome, std::string> move_simple_way(LibraryLockHeld held,
                                                                     std::vector<LocalResourceFile> records,
                                                                     const MoveTarget& target) {
    const std::vector<LocalResourceFile> original = records;
    MoveJournal journal;
    LazyChangeJournal change(held, base::current_library_context(), "move_local_resources_to_subcategory");
    LocalResourceMoveOutcome outcome;
    std::vector<LocalResourceFile> changed;
    for (auto& record : records) {
        if (record_already_in_place(record, target.name, target.section.word())) continue;
        // Taken before the record is touched, so that it describes the former place.
        outcome.undo_items.push_back(subcategory_move_undo_item(record));
        // Linked records and those marked blender_asset keep their files where they are; only
        // their tag and section change.
        if (!is_linked(record) && !record.blender_asset) {
            if (auto moved = move_file_into(held, record, target, journal, change); !moved)
                return fail_after_moves(journal, original, moved.error());
        }
        place_in_tag(record, target.name, target.section.word());
        changed.push_back(record);
    }
    // One save after all the files have moved, so a failure anywhere before it finds the stored
    // records as they were.
    if (auto saved = save_resource_records_by_library(changed); !saved)
        return fail_after_moves(journal, original, saved.error());
    change_step("records committed");
    change.finish();
    // From here the move stands: a store that cannot be saved is answered as an error, but nothing
    // is moved back. The store is saved only if add_subcategory_to_store reports a change.
    auto store = load_workspace_category_store();
    if (add_subcategory_to_store(store, target.category.name(), target.section.word(), target.name))
        if (auto saved = save_category_store_split(store); !saved) return std::unexpected(saved.error());
    outcome.snapshot = new_resource_listing();
    return outcome;
}

std::expected<LocalResourceMoveOutcome, std::string> move_folder_way(LibraryLockHeld held,
                                                                     const std::set<std::string>& ids,
                                                                     const MoveTarget& target) {
    const auto context = base::current_library_context();
    // Loads the full record set, not just the requested ids, because a folder that moves can hold
    // files of other records and because the set is stored as a whole at the end.
    auto loaded = load_active_resource_records(context);
    if (!loaded) return std::unexpected(loaded.error());
    std::vector<LocalResourceFile> records = std::move(*loaded);
    const std::vector<LocalResourceFile> original = records;
    // A resource folder whose parent has this key already lies in the tag folder; it is not moved,
    // and only the record changes.
    const std::string target_key = base::canonical_slash_path(target.folder);
    MoveJournal journal;
    LazyChangeJournal change(held, context, "move_local_resources_to_subcategory");

    for (const auto& id : ids) {
        const auto found = std::ranges::find(records, id, &LocalResourceFile::resource_id);
        if (found == records.end()) return fail_after_moves(journal, original, "资源不存在或已经被移动");
        const std::size_t index = static_cast<std::size_t>(found - records.begin());
        // Judged on the record as it is now. If ids r1 and r2 share a folder, moving it for r1
        // also puts r2 in the tag, and r2 is skipped here instead of being moved a second time.
        if (record_already_in_place(records[index], target.name, target.section.word())) continue;
        if (!is_linked(records[index])) {
            const auto folder = resource_folder_of(records[index]);
            if (!folder) {
                if (auto moved = move_file_into(held, records[index], target, journal, change); !moved)
                    return fail_after_moves(journal, original, moved.error());
            } else if (base::canonical_slash_path(folder->parent_path()) != target_key) {
                const fs::path name = folder->filename();
                // Joined to the tag folder, such a name would give the tag folder itself or its
                // parent instead of an entry in it.
                if (name.empty() || name == "." || name == "..")
                    return fail_after_moves(journal, original, "资源目录名称无效");
                const fs::path destination = unique_available_path(target.folder / name);
                auto contained = open_library_folder(target.folder);
                if (!contained) return fail_after_moves(journal, original, std::string(unusable_target_message));
                // Every record with paths in the folder follows it; they are journaled with the
                // move before it happens.
                std::vector<std::pair<std::size_t, LocalResourceFile>> prior;
                // prior has the records as they were before this move, which is not always the
                // state in original: an earlier id may have changed them. The index ties both
                // lists to records.
                std::vector<std::pair<std::size_t, LocalResourceFile>> rebased;
                for (std::size_t i = 0; i < records.size(); ++i) {
                    LocalResourceFile after = records[i];
                    // A record with no path in the folder is left out. One of another category
                    // that has paths there gets the new paths but keeps its own tag; the requested
                    // record takes the tag in any case.
                    if (!base::rebase_resource_file_paths(after, *folder, destination)) continue;
                    if (base::Category::parse(after.category) == target.category)
                        place_in_tag(after, target.name, target.section.word());
                    if (i == index) place_in_tag(after, target.name, target.section.word());
                    prior.emplace_back(i, records[i]);
                    rebased.emplace_back(i, std::move(after));
                }
                JournalGroup group;
                group.moves.push_back(JournalMove{*folder, destination, false});
                group.records.emplace();
                for (const auto& [i, after] : rebased) group.records->push_back(after);
                if (auto added = change.add(group); !added) return fail_after_moves(journal, original, added.error());
                if (auto moved = move_folder(*folder, contained->entry(destination.filename())); !moved)
                    return fail_after_moves(journal, original, moved.error());
                change_step("file moved");
                std::vector<LocalResourceFile> moved_records;
                // Only a finished move is carried into records, so a failed one leaves them naming
                // the files where they are.
                for (auto& [i, after] : rebased) {
                    records[i] = std::move(after);
                    moved_records.push_back(records[i]);
                }
                // The paths are captured by value because the locals end with this loop step,
                // before roll_back may run. Going back restores the prior records instead of
                // working the paths out again, so the tag and section set for this move are undone
                // too.
                journal.add(
                    [source = *folder, destination, prior]() -> std::expected<std::vector<LocalResourceFile>, std::string> {
                        if (auto back = move_folder(destination, source); !back) return std::unexpected(back.error());
                        std::vector<LocalResourceFile> restored;
                        for (const auto& [i, record] : prior) restored.push_back(record);
                        return restored;
                    },
                    std::move(moved_records));
            }
        }
        // Also reached by linked records and by those whose folder was already in the tag folder;
        // for them this is the whole change.
        place_in_tag(records[index], target.name, target.section.word());
    }

    if (auto stored = replace_resource_records_by_library(context, records); !stored)
        return fail_after_moves(journal, original, stored.error());
    change_step("records committed");
    change.finish();
    sync_subcategory_folders(records, context.workspace_dir);

    LocalResourceMoveOutcome outcome;
    const auto stored_before = by_id(original);
    RecordsById before_by_id;
    for (const auto& record : original) before_by_id.emplace(record.resource_id, record);
    // All records are compared, so one that merely followed a shared folder gets an undo item too.
    // The item is built from the record before the move; at finds it because records started as a
    // copy of original.
    for (const auto& record : records)
        if (undo_item_if_record_changed(before_by_id, record))
            outcome.undo_items.push_back(subcategory_move_undo_item(stored_before.at(record.resource_id)));
    outcome.snapshot = new_resource_listing();
    return outcome;
}

}  // namespace

std::optional<fs::path> resource_folder_of(const LocalResourceFile& record) {
    const std::string file = trimmed(record.file_path);
    // A file_path that is itself a folder decides at once. Otherwise the asset directory counts
    // only when the metadata file lies directly in it: with .../Chair/meta.json, .../Chair is the
    // resource folder, while .../Chair/textures is not, and no folder is answered.
    if (!file.empty() && base::is_folder(file)) return fs::path(file);
    const std::string folder = trimmed(record.asset_directory);
    const std::string metadata = trimmed(record.metadata_path);
    if (folder.empty() || metadata.empty() || !base::is_folder(folder) || !base::is_file(metadata)) return std::nullopt;
    const fs::path parent = fs::path(metadata).parent_path();
    std::error_code ec;
    // The paths are compared as text first; fs::equivalent then catches two spellings of one
    // directory, such as through a link. With ec it answers false on an error instead of throwing.
    if (base::canonical_slash_path(parent) == base::canonical_slash_path(folder) || fs::equivalent(parent, folder, ec))
        return fs::path(folder);
    return std::nullopt;
}

bool record_already_in_place(const LocalResourceFile& record, std::string_view subcategory, std::string_view section) {
    if (record.subcategory != subcategory) return false;
    return section.empty() || derive_resource_section(record) == section;
}

LocalResourceMoveUndoItem subcategory_move_undo_item(const LocalResourceFile& record) {
    LocalResourceMoveUndoItem item = adoption_undo_item(record);
    item.kind = "move";
    item.original_file_path.clear();
    return item;
}

std::expected<LocalResourceMoveOutcome, std::string> move_resources_to_subcategory(
    const std::vector<std::string>& resource_ids, std::string_view subcategory,
    const std::optional<std::string>& section) {
    const auto ids = requested_resource_ids(resource_ids);
    if (ids.empty()) return std::unexpected(std::string("请先选择要移动的资源"));
    const FreeNameMemo free_names;
    auto lock = local_resource_cache_lock_error(resource_library_lock().lock());
    if (!lock) return std::unexpected(lock.error());
    const LibraryLockHeld held(*lock);

    std::vector<LocalResourceFile> records;
    for (const auto& id : ids) {
        auto record = find_resource_record(id);
        // One id whose record cannot be had fails the batch before anything has moved.
        if (!record) return std::unexpected(record.error());
        records.push_back(std::move(*record));
    }
    MoveTarget target;
    target.category = base::Category::parse(records.front().category);
    const bool one_category = std::ranges::all_of(records, [&](const LocalResourceFile& record) {
        return base::Category::parse(record.category) == target.category;
    });
    if (!is_builtin_category(target.category.name()) || !one_category)
        return std::unexpected(std::string("只能将同一资源类型的内容批量移动到其他标签"));
    const auto wanted = base::SubcategoryName::parse(subcategory);
    if (wanted.empty()) return std::unexpected(std::string(unusable_target_message));
    // Without a section the first record decides for the whole batch: if the first lies in section
    // x and the second in y, both go to x.
    target.section = parse_section(target.category, section.value_or(""));
    // A record's derived section is one of the canonical words.
    if (target.section.empty()) target.section = base::Section::canonical(derive_resource_section(records.front()));
    if (auto fits = check_material_section_renderer(records, target.category.name(), target.section.word()); !fits)
        return std::unexpected(fits.error());

    const auto name = base::SubcategoryName::parse_safe(wanted.name());
    target.name = name.name();
    const auto section_folder = resolve_section_folder(target.category, target.section);
    if (!section_folder) return std::unexpected(std::string("这个资源类型不支持标签目录"));
    target.folder = *section_folder / target.name;
    // The length limit holds for a folder that would be new; a tag whose folder already exists
    // stays usable as a target whatever its length.
    if (!exists_here(target.folder) && name.too_long()) return std::unexpected(base::SubcategoryName::limit_message());
    // The tag folder is made (or found) beneath the library root; one that leads out of it is no
    // usable target.
    if (auto opened = open_library_folder(target.folder); !opened) {
        if (platform::leads_outside(opened.error())) return std::unexpected(std::string(unusable_target_message));
        return std::unexpected(base::error_text(opened.error()));
    }

    // One unlinked record with a resource folder sends the whole batch the folder way. That way is
    // given only the ids, since it loads the records itself under the same lock.
    const bool simple = std::ranges::none_of(records, [](const LocalResourceFile& record) {
        return !is_linked(record) && resource_folder_of(record).has_value();
    });
    if (simple) return move_simple_way(held, std::move(records), target);
    return move_folder_way(held, ids, target);
}

// An empty call brings back the real move.
void set_resource_folder_move_for_test(FolderMoveCall call) { folder_move_override() = std::move(call); }

}  // namespace vantorel::library
