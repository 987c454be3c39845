/*
 * Adopts linked resources into the workspace by copying or moving their files, and sends moved
 * ones back to where they came from. Both commands take the library lock, read the records of both
 * libraries, change copies of the chosen records and pass these to one shared ending, which writes
 * the libraries and answers a new listing. A resource whose files cannot be placed is skipped with
 * a message, while the others go on. Adoption by moving also yields the undo items that the
 * reverting command takes, and adoption keeps a journal beside its file and record steps.
 */
#include "library/store/resource_adoption.hpp"
#include "library/store/change_journal.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "base/file_utils.hpp"
#include "base/library_context.hpp"
#include "base/path_forms.hpp"
#include "base/path_rebasing.hpp"
#include "library/store/category_sections.hpp"
#include "library/store/import_status.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/linked_resources.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_listing.hpp"
#include "library/store/resource_records.hpp"
#include "library/store/resource_vocabulary.hpp"
#include "library/store/subcategory_sync.hpp"
#include "library/store/text_forms.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::library {

namespace fs = std::filesystem;

namespace {

bool exists_following_links(const fs::path& path) { return base::is_file(path) || base::is_folder(path); }

std::string quoted_title(const LocalResourceFile& record) { return "「" + record.title + "」"; }

// The separator goes in only before a message that follows earlier text: "A" and "B" give "A；B",
// and an empty list gives an empty string. Adoption compares an error with this text, so the same
// list must give the same result each time.
std::string joined(const std::vector<std::string>& messages) {
    std::string text;
    for (const auto& message : messages) {
        if (!text.empty()) text += "；";
        text += message;
    }
    return text;
}

// The record's paths after its file went from `source` to `target`: the file and its companions
// follow the new stem, and for a folder resource every other path inside the folder (a preview or
// a .blend kept in it) follows the folder.
void relocate_record_paths(LocalResourceFile& record, const fs::path& source, const fs::path& target) {
    rebase_paths_to_new_file(record, source, target);
    // The target is tested, not the source, because after a move the source folder is no longer
    // there.
    if (base::is_folder(target)) (void)base::rebase_resource_file_paths(record, source, target);  // a change or none: both fine
}

// Compares the id as it stands, without trimming, and answers the end of the list when no record
// has it; callers must check for that before they dereference.
std::vector<LocalResourceFile>::iterator find_record(std::vector<LocalResourceFile>& records, const std::string& id) {
    return std::ranges::find(records, id, &LocalResourceFile::resource_id);
}

// Stores the changed records into the full list and answers as both commands do.
std::expected<LocalResourceMoveOutcome, std::string> finish(const base::LibraryContext& context,
                                                            std::vector<LocalResourceFile>& records,
                                                            std::vector<LocalResourceFile> changed,
                                                            const std::vector<std::string>& messages,
                                                            std::vector<LocalResourceMoveUndoItem> undo_items) {
    // With nothing changed, neither library is written and no folder is synchronised.
    if (!changed.empty()) {
        // The changed records are merged into the full list first because the replacement deletes
        // the rows of ids that its list lacks; storing the changed records alone would drop the
        // rest.
        merge_relocated_records(records, std::move(changed));
        if (auto stored = replace_resource_records_by_library(context, records); !stored)
            return std::unexpected(stored.error());
        sync_subcategory_folders(records, context.workspace_dir);
    }
    // Checked after the store, so a partial success is kept: of three resources with one missing,
    // two are stored and the answer is still the message about the third.
    if (!messages.empty()) return std::unexpected(joined(messages));
    LocalResourceMoveOutcome outcome;
    outcome.snapshot = new_resource_listing();
    outcome.undo_items = std::move(undo_items);
    return outcome;
}

// The library lock taken and both libraries read, for a command that rewrites whole libraries: a
// library that cannot be read answers its message before anything is touched.
struct LibraryWork {
    // Declared first and so destroyed last: the lock is held until the records and the context are
    // gone.
    GuardedLock::Lock lock;
    // The same context serves the read and the later write, so a settings change in between cannot
    // send the records to another library.
    base::LibraryContext context;
    std::vector<LocalResourceFile> records;
};

// The lock comes before the read, so that the list written back later is not based on rows another
// lock holder has changed meanwhile. On a failed read the local lock is released by its
// destructor; on success it moves into the result, and the caller holds it as long as it keeps
// that object.
std::expected<LibraryWork, std::string> begin_library_work() {
    auto lock = local_resource_cache_lock_error(resource_library_lock().lock());
    if (!lock) return std::unexpected(lock.error());
    auto context = base::current_library_context();
    auto records = load_active_resource_records(context);
    if (!records) return std::unexpected(records.error());
    return LibraryWork{std::move(*lock), std::move(context), std::move(*records)};
}

// The requested section for the record's category, else the record's own (a canonical word).
base::Section target_section(const LocalResourceFile& record, const base::Category& category,
                             const std::optional<std::string>& section) {
    // A missing section is parsed as empty text, and an empty parse result falls back to the
    // section derived from the record. That one may be empty too, which is why adoption tests it
    // before assigning.
    base::Section canonical = parse_section(category, section.value_or(""));
    return canonical.empty() ? base::Section::canonical(derive_resource_section(record)) : canonical;
}

}  // namespace

// Blank ids are dropped and repeated ones merge: " b ", "a", "b" and "" give "a" and "b". The set
// is sorted, so adoption and its messages follow id order, not the order of the request.
std::set<std::string> requested_resource_ids(const std::vector<std::string>& resource_ids) {
    std::set<std::string> ids;
    for (const auto& id : resource_ids)
        if (auto text = trimmed(id); !text.empty()) ids.insert(std::move(text));
    return ids;
}

// Works in two passes. The first refuses the whole request before any file is touched, when a
// chosen linked record is a Blender asset or does not fit the target section; the second places
// the resources one by one and collects messages for those it skips.
std::expected<LocalResourceMoveOutcome, std::string> adopt_local_resources_to_workspace(
    const std::vector<std::string>& resource_ids, std::string_view subcategory,
    const std::optional<std::string>& section, std::string_view mode) {
    const auto ids = requested_resource_ids(resource_ids);
    if (ids.empty()) return std::unexpected(std::string("请先选择要复制或剪切的资源"));
    const bool move = base::ImportMode::parse(mode).is_move();

    auto work = begin_library_work();
    if (!work) return std::unexpected(work.error());
    const LibraryLockHeld held(work->lock);
    const auto& context = work->context;
    auto& records = work->records;

    for (const auto& record : records) {
        if (!ids.contains(record.resource_id) || trimmed(record.import_mode) != "link") continue;
        if (record.blender_asset)
            return std::unexpected(std::string("这些资产共用 Blender 文件，请使用“合并 / 拆分资产文件”生成所需文件。"));
        const auto category = base::Category::parse(record.category);
        if (auto fits = check_material_section_renderer({record}, category.name(),
                                                        target_section(record, category, section).word());
            !fits)
            return std::unexpected(fits.error());
    }

    // The sanitised text serves both as the record's subcategory and as the source of the folder
    // name, so the two agree.
    const std::string tag = base::sanitize_file_name(trimmed(subcategory));
    const auto tag_folder_name = base::SubcategoryName::parse(tag);
    std::vector<std::string> messages;
    std::vector<LocalResourceFile> adopted;
    std::vector<LocalResourceMoveUndoItem> undo_items;
    // Each file is journaled before it is copied or moved into the library, each record once it
    // is built: a kill leaves a resource either adopted and recorded or linked where it was.
    auto journal = ChangeJournal::begin(held, context, "adopt_local_resources_to_workspace");
    // Begun only after the first pass, so a refused request opens no journal.
    if (!journal) return std::unexpected(journal.error());
    std::size_t group = 0;
    for (const auto& id : ids) {
        // The number is taken before any check, so a skipped id uses one up as well. If the first
        // of two ids is skipped, the second has group 1 and the counter stands at 2, hence the
        // "group - 1" further down.
        const ImportJournalScope journaled(*journal, group++);
        const auto found = find_record(records, id);
        if (found == records.end()) {
            messages.push_back("资源不存在或已经移动：" + id);
            continue;
        }
        // A copy, so the list keeps the old record when a later step fails; only the merge at the
        // end replaces it.
        LocalResourceFile record = *found;
        if (trimmed(record.import_mode) != "link") {
            messages.push_back(quoted_title(record) + "已经是托管资源，不需要复制或剪切。");
            continue;
        }
        const fs::path source = trimmed(record.file_path);
        if (source.empty() || !exists_following_links(source)) {
            messages.push_back(quoted_title(record) + "的源文件不存在：" + source.string());
            continue;
        }
        const auto category = base::Category::parse(record.category);
        const auto record_section = target_section(record, category, section);
        if (auto fits = check_material_section_renderer({record}, category.name(), record_section.word()); !fits)
            return std::unexpected(fits.error());
        auto destination = import_destination_path(source, category, record_section, tag_folder_name);
        if (!destination) {
            messages.push_back(quoted_title(record) + destination.error());
            continue;
        }
        // Compared in canonical form because one place can be spelled in several ways; a match
        // would make the source its own target.
        if (base::canonical_slash_path(source) == base::canonical_slash_path(*destination)) {
            messages.push_back(quoted_title(record) + "的源文件已经位于目标目录。");
            continue;
        }
        if (move) {
            if (auto moved = move_resource_files(held, record, source, *destination); !moved) {
                messages.push_back(quoted_title(record) + "剪切失败：" + moved.error());
                continue;
            }
            // Taken while the record still holds its old paths, section and subcategory, so it
            // must stay ahead of the changes below. Copying leaves the source in place and adds no
            // undo item.
            undo_items.push_back(adoption_undo_item(record));
        } else if (auto copied = copy_resource_files(held, record, source, *destination); !copied) {
            messages.push_back(quoted_title(record) + "复制失败：" + copied.error());
            continue;
        }
        change_step("file placed");

        relocate_record_paths(record, source, *destination);
        record.subcategory = tag;
        if (!record_section.empty()) assign_resource_section(record, record_section.word());
        record.import_mode = move ? "move" : "copy";
        record.import_status.clear();
        record.import_issue.clear();
        // The revert command compares this path with the undo item's original path and refuses
        // when they differ.
        record.origin_path = source.string();
        // Read after the relocation, so a preview that came along is looked for at its new place;
        // only an "hdr" record without a preview file there gets new ones.
        const std::string preview = trimmed(record.preview_path);
        if ((preview.empty() || !base::is_file(preview)) && trimmed(record.asset_type) == "hdr") {
            const auto generated = adopted_hdr_preview(*destination);
            record.thumbnail_path = generated.thumbnail;
            record.preview_path = generated.preview;
        }
        record.file_size = resource_disk_size(*destination, category.name());
        if (auto noted = journal->set_records(group - 1, {record}); !noted) return std::unexpected(noted.error());
        adopted.push_back(std::move(record));
    }
    // The messages are passed without being moved, since the test below needs them to tell a plain
    // report of skipped resources from a failed store.
    auto answer = finish(context, records, std::move(adopted), messages, std::move(undo_items));
    change_step("records committed");
    // A failed store leaves the journal to carry the records through once it can.
    if (answer || (!messages.empty() && answer.error() == joined(messages))) journal->finish();
    return answer;
}

std::expected<LocalResourceMoveOutcome, std::string> revert_local_resource_adoption(
    const std::vector<LocalResourceMoveUndoItem>& undo_items) {
    // Only "cut" items with an original path can be reverted; the rest are dropped silently, and
    // the command fails only when none remain.
    std::vector<LocalResourceMoveUndoItem> items;
    for (const auto& item : undo_items)
        if (item.kind == "cut" && !trimmed(item.original_file_path).empty()) items.push_back(item);
    if (items.empty()) return std::unexpected(std::string("没有可撤销的剪切操作"));

    auto work = begin_library_work();
    if (!work) return std::unexpected(work.error());
    const LibraryLockHeld held(work->lock);
    const auto& context = work->context;
    auto& records = work->records;

    std::vector<std::string> messages;
    std::vector<LocalResourceFile> restored;
    for (const auto& item : items) {
        const auto found = find_record(records, item.resource_id);
        if (found == records.end()) {
            messages.push_back("资源不存在或已经移动：" + item.resource_id);
            continue;
        }
        LocalResourceFile record = *found;
        const fs::path current = trimmed(record.file_path);
        const fs::path target = trimmed(item.original_file_path);
        // The item comes from the front end: it may only send a resource back to where its
        // adoption by moving took it from.
        if (trimmed(record.import_mode) != "move" ||
            base::canonical_slash_path(target) != base::canonical_slash_path(fs::path(trimmed(record.origin_path)))) {
            messages.push_back(quoted_title(record) + "恢复失败：撤销信息与资源记录不一致");
            continue;
        }
        if (current.empty() || !exists_following_links(current)) {
            messages.push_back(quoted_title(record) + "的托管文件不存在：" + current.string());
            continue;
        }
        if (auto moved = move_resource_files(held, record, current, target); !moved) {
            messages.push_back(quoted_title(record) + "恢复失败：" + moved.error());
            continue;
        }
        relocate_record_paths(record, current, target);
        // Section and subcategory come from the undo item because adoption may have overwritten
        // them in the record.
        record.subcategory = item.subcategory;
        assign_resource_section(record, item.section);
        // Being a link again, the resource passes the import mode check of a later adoption.
        record.import_mode = "link";
        record.import_status.clear();
        record.import_issue.clear();
        record.origin_path = target.string();
        restored.push_back(std::move(record));
    }
    return finish(context, records, std::move(restored), messages, {});
}

}  // namespace vantorel::library
