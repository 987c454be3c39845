/*
 * Carries out the changes a user asks for on library resources: renaming one or many, setting the
 * common mark, and deleting a resource with its files. Each command takes the resource library
 * lock, turns a failed lock into an error text and keeps the lock until it returns, so the records
 * it reads stay valid for the change that follows. Input and clash checks come before the first
 * change. Batch renames and deletions that remove files share a pattern: a ChangeJournal covers
 * the steps and is finished once they are through.
 */
#include "library/store/resource_record_changes.hpp"

#include "library/store/change_journal.hpp"
#include "library/store/resource_rename.hpp"

#include <filesystem>
#include <set>
#include <system_error>

#include "base/library_context.hpp"
#include "base/path_forms.hpp"
#include "library/store/batch_names.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_delete.hpp"
#include "library/store/resource_names.hpp"
#include "library/store/resource_records.hpp"
#include "library/store/resource_rename.hpp"
#include "library/store/resource_rows.hpp"
#include "library/store/text_forms.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::library {

namespace fs = std::filesystem;

namespace {

// The error_code overload makes a failed lookup count as "no file" instead of throwing. A
// directory gives false as well.
bool is_file(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(fs::path(path), ec);
}

// Wider than is_file: a directory of that name counts too, since it also occupies the name. A
// failed lookup reads as absent.
bool exists_here(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// Trimmed, blanks dropped, the first occurrence of each id kept, in order.
std::vector<std::string> cleaned_ids(const std::vector<std::string>& ids) {
    std::vector<std::string> cleaned;
    std::set<std::string> seen;
    for (const auto& id : ids) {
        std::string text = trimmed(id);
        // insert().second is false for an id already seen, so " a ", "", "b", "a" becomes "a",
        // "b". The set keeps its own copy, which leaves the text free to be moved into the result.
        if (text.empty() || !seen.insert(text).second) continue;
        cleaned.push_back(std::move(text));
    }
    return cleaned;
}

// Refuses the batch when a record's file would take a name that already exists: one of the
// selected files (the renames would run into each other) or any other file.
std::expected<void, std::string> check_batch_clashes(const std::vector<LocalResourceFile>& records,
                                                     const std::vector<ResourceName>& names) {
    // Selected files and rename targets both go through canonical_slash_path, so they are compared
    // in the same form.
    std::set<std::string> selected_files;
    for (const auto& record : records)
        if (const std::string file = trimmed(record.file_path); is_file(file))
            selected_files.insert(base::canonical_slash_path(file));
    // names[i] belongs to records[i], so `names` must be at least as long as `records`.
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string file = trimmed(records[i].file_path);
        // A record whose metadata file is on disk, or whose own file is not, is passed over: no
        // target name is worked out for it here.
        if (is_file(trimmed(records[i].metadata_path)) || !is_file(file)) continue;
        auto target = file_path_for_new_name(file, names[i]);
        if (!target) return std::unexpected(target.error());
        const std::string target_key = base::canonical_slash_path(*target);
        // A target equal to the present file is no clash, as the record just keeps its name. With
        // a.png and b.png selected and a.png due to become b.png, the target exists and is in the
        // set, so the batch is refused even though b.png would be renamed too.
        if (target_key == base::canonical_slash_path(file) || !exists_here(*target)) continue;
        if (selected_files.contains(target_key))
            return std::unexpected(std::string("批量重命名生成的名称与已选文件冲突，请更换命名前缀。"));
        return std::unexpected("同名文件已存在：" + target->string());
    }
    return {};
}

}  // namespace

std::expected<LocalResourceFile, std::string> rename_local_resource(std::string_view resource_id,
                                                                    std::string_view title) {
    auto name = validate_resource_name(title);
    if (!name) return std::unexpected(name.error());
    auto lock = local_resource_cache_lock_error(resource_library_lock().lock());
    if (!lock) return std::unexpected(lock.error());
    // The validated name is passed on, not the raw title.
    return rename_resource(LibraryLockHeld(*lock), resource_id, *name);
}

std::expected<std::vector<LocalResourceFile>, std::string> rename_local_resources_batch(
    const std::vector<std::string>& resource_ids, std::string_view prefix) {
    const std::vector<std::string> ids = cleaned_ids(resource_ids);
    auto lock = local_resource_cache_lock_error(resource_library_lock().lock());
    if (!lock) return std::unexpected(lock.error());
    const LibraryLockHeld held(*lock);

    std::vector<std::string> titles;
    // The titles of the workspace and shared records are both handed to the numbering.
    for (const auto& record : list_active_resource_records()) titles.push_back(trimmed(record.title));
    if (platform::trim_unicode(prefix).empty()) return std::unexpected(std::string("请输入批量命名前缀。"));
    // Counted after cleaning, so "a" and " a " are one resource and are refused.
    if (ids.size() < 2) return std::unexpected(std::string("请至少选择两个资源后再批量重命名。"));
    auto names = numbered_batch_names(prefix, titles, ids.size());
    if (!names) return std::unexpected(names.error());

    // Filled in the order of `ids`, which keeps ids[i], records[i] and names[i] together. An id
    // without a record ends the batch before the first rename.
    std::vector<LocalResourceFile> records;
    for (const auto& id : ids) {
        auto record = find_resource_record(id);
        if (!record) return std::unexpected(record.error());
        records.push_back(std::move(*record));
    }
    if (auto clear = check_batch_clashes(records, *names); !clear) return std::unexpected(clear.error());

    // One journal for the whole batch, a group per resource: a kill leaves every resource either
    // renamed or as it was.
    std::optional<ChangeJournal> journal;
    std::vector<LocalResourceFile> renamed;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto record = rename_resource(held, ids[i], (*names)[i], journal);
        if (!record) return std::unexpected(record.error());
        renamed.push_back(std::move(*record));
    }
    // The same optional went through every rename and is still empty if none of them opened a
    // journal, hence the test.
    if (journal) journal->finish();
    return renamed;
}

std::expected<LocalResourceFile, std::string> set_local_resource_common(std::string_view resource_id,
                                                                        bool favorite) {
    const std::string id = trimmed(resource_id);
    if (id.empty()) return std::unexpected(std::string("请选择一个资源"));
    auto lock = local_resource_cache_lock_error(resource_library_lock().lock());
    if (!lock) return std::unexpected(lock.error());
    const base::LibraryContext context = base::current_library_context();
    // Both choices are members of `context`, so the reference holds as long as that snapshot does.
    const fs::path& library = read_resource_record(context.workspace_dir, id) ? context.workspace_dir : context.shared_dir;
    return set_resource_record_common(library, id, favorite);
}

std::expected<void, std::string> delete_local_resource_file(std::string_view resource_id) {
    auto lock = local_resource_cache_lock_error(resource_library_lock().lock());
    if (!lock) return std::unexpected(lock.error());
    const base::LibraryContext context = base::current_library_context();
    auto record = find_resource_record(resource_id);
    if (!record) return std::unexpected(record.error());

    // The records that stay, read before anything changes: a library that cannot be read would
    // otherwise put .blend files still in use on the unlinked list.
    const bool linked_blender_asset = trimmed(record->import_mode) == "link" && record->blender_asset.has_value();
    std::vector<LocalResourceFile> remaining;
    if (linked_blender_asset) {
        auto records = load_active_resource_records(context);
        if (!records) return std::unexpected(records.error());
        remaining = std::move(*records);
        // The record being deleted is taken out by id; otherwise its own source would count as
        // still in use.
        std::erase_if(remaining, [&](const LocalResourceFile& other) { return other.resource_id == record->resource_id; });
    }

    // A deletion that removes files is journaled: a kill after its first file went is carried
    // through by the next process (the remaining files and the record go), one before leaves
    // everything as it was. A deletion that fails by itself keeps the record, as it always did.
    std::optional<ChangeJournal> journal;
    if (trimmed(record->import_mode) != "link" && !record->blender_asset) {
        JournalGroup group;
        group.deleted = {*record};
        // symlink_status looks at the link itself, so a link whose target is gone is still
        // watched. If nothing is on disk, no journal is opened.
        for (const auto& path : resource_owned_paths(*record))
            if (std::error_code ec; fs::exists(fs::symlink_status(path, ec))) group.watched_paths.push_back(path);
        if (!group.watched_paths.empty()) {
            auto begun = ChangeJournal::begin(LibraryLockHeld(*lock), context, "delete_local_resource_file");
            if (!begun) return std::unexpected(begun.error());
            journal.emplace(std::move(*begun));
            if (auto added = journal->add(group); !added) return std::unexpected(added.error());
        }
    }
    // Closes the journal before reporting the failure, so a deletion that failed by itself is not
    // carried on by the next process.
    const auto give_up = [&journal](std::string message) {
        if (journal) journal->finish();
        return std::unexpected(std::move(message));
    };
    if (auto removed = delete_resource_files(context, *record); !removed) return give_up(removed.error());
    change_step("files deleted");
    // Rows go only after the files: when removing a file fails, the record is still there and the
    // user can try again.
    if (auto rows = delete_resource_rows(record->resource_id); !rows) return give_up(rows.error());
    change_step("records committed");
    if (journal) journal->finish();
    if (linked_blender_asset)
        if (auto remembered = remember_unlinked_blender_sources(context, {*record}, remaining); !remembered)
            return std::unexpected(remembered.error());
    return remove_resource_from_render_queue(context, record->resource_id);
}

}  // namespace vantorel::library
