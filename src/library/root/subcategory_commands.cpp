/*
 * Changes a tag in the three places it lives: the list in the category store, the folders on disk
 * and the resource records. The commands check their input first, and those that change the store
 * end in save_and_list, which answers the lists as saved. Renaming and deleting hold the library
 * lock, journal a folder change together with the records, change the folders, store the records,
 * finish the journal and save the list last. Deleting without the contents first hands the
 * resources to move_resources_to_subcategory, which takes the lock itself, so the deletion locks
 * only afterwards.
 */
#include "library/root/subcategory_commands.hpp"

#include "library/store/change_journal.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "base/category_names.hpp"
#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/library_context.hpp"
#include "base/path_forms.hpp"
#include "base/path_rebasing.hpp"
#include "library/root/root_choice.hpp"
#include "library/root/subcategory_moves.hpp"
#include "library/store/category_placement.hpp"
#include "library/store/category_sections.hpp"
#include "library/store/category_store.hpp"
#include "library/store/library_file_utils.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/linked_resources.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_records.hpp"
#include "library/store/resource_vocabulary.hpp"
#include "library/store/text_forms.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::library {

namespace fs = std::filesystem;

namespace {

// Serves both as the subcategory the tag's resources are moved to and as the folder name for
// leftover files, so that both name the same tag.
constexpr std::string_view uncategorized = "未分类";

// The names as tags (safe folder names), each once, in their order.
std::vector<base::SubcategoryName> unique_safe_tag_names(const std::vector<std::string>& names) {
    std::vector<base::SubcategoryName> unique;
    for (const auto& name : names) {
        auto safe = base::SubcategoryName::parse_safe(name);
        if (!safe.empty() && std::ranges::find(unique, safe) == unique.end()) unique.push_back(std::move(safe));
    }
    return unique;
}

const std::string structure_folder_message = "此名称已用于左侧子分类，请使用其他标签名称。";

std::expected<SubcategoryLists, std::string> save_and_list(LocalResourceCategoryStore store) {
    // The answer is built from the store that came back from saving, not from the one passed in,
    // so the caller sees any normalising done on the way.
    auto saved = save_normalized_category_store(std::move(store));
    if (!saved) return std::unexpected(saved.error());
    return normalize_subcategory_map(saved->subcategories);
}

base::Section canonical_section(const base::Category& category, const std::optional<std::string>& section) {
    return parse_section(category, section.value_or(""));
}

// The tag folder the name would have in the section folder (none when it does not resolve).
std::optional<fs::path> tag_folder(const base::Category& category, const base::Section& section,
                                   const base::SubcategoryName& name) {
    const auto folder = resolve_section_folder(category, section);
    if (!folder) return std::nullopt;
    return *folder / base::sanitize_file_name(name.name());
}

bool is_linked_ignoring_case(const LocalResourceFile& record) {
    // Trimmed and in lower case, so " Link " counts as linked. The cast to unsigned char matters
    // because std::tolower is undefined for negative values other than EOF, which the bytes of
    // UTF-8 text can be where char is signed.
    std::string mode = trimmed(record.import_mode);
    std::ranges::transform(mode, mode.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return mode == "link";
}

// The first step of the tag question and the deletion: the tag's folders, or the refusal.
std::expected<std::vector<TagFolder>, std::string> checked_tag_folders(const base::Category& category,
                                                                       const base::SubcategoryName& name,
                                                                       const base::Section& section) {
    if (!is_builtin_category(category.name()) || name.empty()) return std::unexpected(std::string("筛选分类无效"));
    if (name.reserved()) return std::unexpected(std::string("系统自带筛选分类不能删除"));
    return subcategory_folders(category, name, section);
}

// A deletion empties and removes the tag's folders: each one that is there must lie beneath the
// library root with no link on the way, or nothing is touched.
std::expected<void, std::string> tag_folders_inside_library(const std::vector<TagFolder>& folders) {
    for (const auto& [folder, folder_section] : folders) {
        std::error_code ec;
        // symlink_status looks at the link itself, so a tag folder that is a link, even a broken
        // one, still goes through the check. A folder that is not there is skipped.
        if (!fs::exists(fs::symlink_status(folder, ec))) continue;
        if (auto opened = open_library_folder(folder, false); !opened && platform::leads_outside(opened.error()))
            return std::unexpected("标签目录指向资料库之外，未做任何更改：" + folder.string());
    }
    return {};
}

// Moves every entry of the tag folder into the 未分类 folder of its section under free names.
std::expected<void, std::string> move_leftovers_to_uncategorized(const base::Category& category, const fs::path& folder,
                                                                 const base::Section& section) {
    // An empty folder returns before the target is opened, so no 未分类 folder is made for nothing.
    auto has_entries = folder_has_entries(folder);
    if (!has_entries) return std::unexpected(has_entries.error());
    if (!*has_entries) return {};
    const auto section_folder = resolve_section_folder(category, section);
    if (!section_folder) return std::unexpected(std::string("这个资源类型不支持标签目录"));
    const fs::path target = *section_folder / std::string(uncategorized);
    auto contained = open_library_folder(target);
    if (!contained) return std::unexpected(library_folder_failure_text(target, contained.error()));
    auto entries = sorted_folder_entries(folder);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
        // The free name is worked out from the plain path, but the move goes to an entry of the
        // opened folder, so it lands in the folder that was checked. A failure ends the loop;
        // entries moved before it stay in 未分类.
        const auto free_name = unique_available_path(target / entry.path.filename()).filename();
        if (auto moved = move_path_no_replace(entry.path, contained->entry(free_name)); !moved) return moved;
    }
    return {};
}

}  // namespace

bool is_reserved_tag_name(std::string_view name) {
    return base::SubcategoryName::parse(name).reserved();
}

bool is_category_or_section_folder(std::string_view category, const fs::path& folder) {
    // Three tests on canonical slash paths: the folder of a built-in category, a last component
    // that names a section resolving to this very folder, or a section match without a further
    // component. The commands rely on it to keep a tag from taking over, moving or deleting a
    // folder that holds a whole category or section.
    const std::string key = base::canonical_slash_path(folder);
    const auto same = [&key](const std::optional<fs::path>& other) {
        return other && base::canonical_slash_path(*other) == key;
    };
    for (const auto& builtin : builtin_categories())
        if (same(active_category_library_dir(builtin))) return true;
    const std::string section = normalize_category_section(category, base::lossy_utf8(folder.filename().native()));
    if (!section.empty() && same(resolve_section_folder(category, section))) return true;
    const auto category_folder = active_category_library_dir(category);
    if (!category_folder) return false;
    const auto match = match_section_for_folder(*category_folder, folder, category);
    return match && !match->component;
}

std::expected<std::vector<TagFolder>, std::string> subcategory_folders(const base::Category& category,
                                                                       const base::SubcategoryName& name,
                                                                       const base::Section& section) {
    std::vector<TagFolder> folders;
    std::set<std::string> seen;
    // Both filters sit here so that they hold for the direct folder and the section folders alike.
    // The first path to arrive keeps its section; a later one with the same forward-slash form is
    // dropped.
    const auto add = [&](const fs::path& folder, base::Section folder_section) {
        if (is_category_or_section_folder(category.name(), folder)) return;
        if (seen.insert(base::to_forward_slash_path(folder)).second) folders.emplace_back(folder, std::move(folder_section));
    };
    const std::string safe = base::sanitize_file_name(name.name());
    if (!section.empty()) {
        if (const auto folder = resolve_section_folder(category, section)) add(*folder / safe, section);
        return folders;
    }
    const auto category_folder = active_category_library_dir(category.name());
    if (!category_folder) return folders;
    // For a category folder C and tag T this adds C/T, then below C/S/T for each plain folder S
    // whose name parses as a section. C/T needs no listing, so it is answered even when C is not
    // on disk. Nothing here checks that the tag folders exist; callers have to allow for absent
    // ones.
    add(*category_folder / safe,
        category == base::category_model ? base::Section::canonical(std::string(base::section_single)) : base::Section());
    if (!base::is_folder(*category_folder)) return folders;
    auto entries = sorted_folder_entries(*category_folder);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
        if (!entry.plain_folder) continue;
        auto entry_section = parse_section(category, base::lossy_utf8(entry.path.filename().native()));
        if (!entry_section.empty()) add(entry.path / safe, std::move(entry_section));
    }
    return folders;
}

std::expected<SubcategoryLists, std::string> add_subcategories(std::string_view category_text,
                                                               const std::vector<std::string>& names,
                                                               const std::optional<std::string>& section_text) {
    const auto category = base::Category::parse(category_text);
    if (!is_builtin_category(category.name()))
        return std::unexpected(std::string("请选择模型、材质、贴图、HDR 或几何节点分类"));
    const auto wanted = unique_safe_tag_names(names);
    if (wanted.empty()) return std::unexpected(std::string("请输入筛选分类名称"));
    if (std::ranges::any_of(wanted, &base::SubcategoryName::too_long))
        return std::unexpected(base::SubcategoryName::limit_message());
    if (std::ranges::any_of(wanted, &base::SubcategoryName::reserved))
        return std::unexpected(std::string("不能使用系统自带筛选分类名称"));
    const auto section = canonical_section(category, section_text);
    const auto section_folder = resolve_section_folder(category, section);
    if (!section_folder) return std::unexpected(std::string("这个分类不能创建子文件夹"));

    auto store = load_workspace_category_store();
    const std::string key = category_section_key(category.name(), section.word());
    const auto existing = unique_trimmed_names(store.subcategories[key]);
    // A first pass checks every name before the second makes a folder. With A new and B already
    // listed, the call is refused and no folder for A is left behind.
    for (const auto& name : wanted) {
        if (is_category_or_section_folder(category.name(), *section_folder / name.name()))
            return std::unexpected(structure_folder_message);
        if (std::ranges::find(existing, name.name()) != existing.end())
            return std::unexpected("筛选分类「" + name.name() + "」已经存在");
    }
    for (const auto& name : wanted) {
        // The folder comes before the list entry, so a name is stored only once its folder could
        // be opened. On a failure the store is dropped unsaved, while folders made for earlier
        // names remain.
        if (auto created = open_library_folder(*section_folder / name.name()); !created)
            return std::unexpected(library_folder_failure_text(*section_folder / name.name(), created.error()));
        // false only for a name already listed
        (void)add_subcategory_to_store(store, category.name(), section.word(), name.name());
    }
    return save_and_list(std::move(store));
}

SubcategoryLists list_local_resource_subcategories() {
    return normalize_subcategory_map(load_workspace_category_store().subcategories);
}

std::expected<SubcategoryLists, std::string> rename_local_resource_subcategory(
    std::string_view category_text, std::string_view old_text, std::string_view new_text,
    const std::optional<std::string>& section_text) {
    const auto category = base::Category::parse(category_text);
    // The old name is taken as parsed, to match the stored list and the records exactly; the new
    // one is made safe because it also becomes a folder name.
    const auto old_tag = base::SubcategoryName::parse(old_text);
    const auto new_tag = base::SubcategoryName::parse_safe(new_text);
    if (!is_builtin_category(category.name()) || old_tag.empty()) return std::unexpected(std::string("筛选分类无效"));
    if (new_tag.too_long()) return std::unexpected(base::SubcategoryName::limit_message());
    if (old_tag.reserved()) return std::unexpected(std::string("系统自带筛选分类不能重命名"));
    if (new_tag.reserved()) return std::unexpected(std::string("不能使用系统自带筛选分类名称"));
    const auto section = canonical_section(category, section_text);
    const auto new_folder = tag_folder(category, section, new_tag);
    if (new_folder && is_category_or_section_folder(category.name(), *new_folder))
        return std::unexpected(structure_folder_message);
    const std::string& old_name = old_tag.name();
    const std::string& new_name = new_tag.name();

    // Held to the end of the function: the list, the folders and the records are read and changed
    // under it, and the journal wants it as LibraryLockHeld.
    auto lock = local_resource_cache_lock_error(resource_library_lock().lock());
    if (!lock) return std::unexpected(lock.error());
    auto store = load_workspace_category_store();
    const auto list = store.subcategories.find(category_section_key(category.name(), section.word()));
    if (list == store.subcategories.end()) return std::unexpected(std::string("分类不存在"));
    // The new name is looked for first, so renaming A to A is refused as already existing.
    if (std::ranges::find(list->second, new_name) != list->second.end())
        return std::unexpected(std::string("这个筛选分类已经存在"));
    const auto place = std::ranges::find(list->second, old_name);
    if (place == list->second.end()) return std::unexpected(std::string("分类不存在"));

    // Stays empty when the tag has no folder on disk or its folder is a category or section
    // folder; the rename then touches the records and the list alone.
    std::optional<std::pair<fs::path, fs::path>> folder_move;
    const auto old_folder = tag_folder(category, section, old_tag);
    if (old_folder && new_folder && base::is_folder(*old_folder) &&
        !is_category_or_section_folder(category.name(), *old_folder)) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(*new_folder, ec))) return std::unexpected(std::string("目标分类文件夹已经存在"));
        if (auto parent = open_library_folder(new_folder->parent_path(), false); !parent)
            return std::unexpected(library_folder_failure_text(new_folder->parent_path(), parent.error()));
        folder_move.emplace(*old_folder, *new_folder);
    }
    *place = new_name;

    // The records are changed first, in memory, so that the folder's rename and every record of
    // the tag go to the change journal together before the folder moves.
    const auto context = base::current_library_context();
    auto records = load_active_resource_records(context);
    if (!records) return std::unexpected(records.error());
    JournalGroup group;
    group.records.emplace();
    for (auto& record : *records) {
        if (record.category != category.name() || record.subcategory != old_name) continue;
        // Without a section the tag's records are taken from the whole category. With one, the
        // same tag name in another section stays as it is.
        if (!section.empty() && derive_resource_section(record) != section.word()) continue;
        record.subcategory = new_name;
        // The paths of a linked record are left alone; it only takes the new name. Others have
        // their paths carried from the old folder to the new: with A renamed to B, .../A/chair/x
        // becomes .../B/chair/x.
        if (folder_move && trimmed(record.import_mode) != "link")
            (void)base::rebase_resource_file_paths(record, folder_move->first, folder_move->second);  // paths outside stay
        group.records->push_back(record);
    }
    LazyChangeJournal journal(LibraryLockHeld(*lock), context, "rename_local_resource_subcategory");
    // Journal first, then folder, then records. If the rename itself fails, finish closes the
    // journal, as nothing has happened that would have to be carried on, and the changed records
    // in memory are dropped. A later failure in storing the records returns without finish,
    // because by then the folder has its new name.
    if (folder_move) {
        group.moves.push_back(JournalMove{folder_move->first, folder_move->second, false});
        if (auto added = journal.add(group); !added) return std::unexpected(added.error());
        if (auto renamed = base::rename_no_replace(folder_move->first, folder_move->second); !renamed) {
            journal.finish();
            return std::unexpected(base::error_text(renamed.error()));
        }
        change_step("file moved");
    }
    if (!group.records->empty()) {
        if (auto stored = replace_resource_records_by_library(context, *records); !stored)
            return std::unexpected(stored.error());  // the journal carries the records after the folder
        change_step("records committed");
    }
    journal.finish();
    return save_and_list(std::move(store));
}

std::expected<SubcategoryLists, std::string> reorder_local_resource_subcategories(
    std::string_view category_text, const std::vector<std::string>& names, const std::optional<std::string>& section_text) {
    const auto category = base::Category::parse(category_text);
    if (!is_builtin_category(category.name()))
        return std::unexpected(std::string("请选择模型、材质、贴图、HDR 或几何节点分类"));
    const auto wanted = unique_trimmed_names(names);
    if (wanted.empty()) return std::unexpected(std::string("筛选分类顺序不能为空"));
    auto store = load_workspace_category_store();
    const std::string key = category_section_key(category.name(), canonical_section(category, section_text).word());
    // The stored list goes in beside the request, so the merge also knows the tags the caller did
    // not name. A key with no list yet starts from an empty one.
    store.subcategories[key] = merge_requested_order(store.subcategories[key], wanted);
    store.initialized_subcategory_orders.insert(key);
    return save_and_list(std::move(store));
}

std::expected<LocalResourceSubcategoryDeleteInfo, std::string> get_local_resource_subcategory_delete_info(
    std::string_view category_text, std::string_view name_text, const std::optional<std::string>& section_text) {
    const auto category = base::Category::parse(category_text);
    const auto folders =
        checked_tag_folders(category, base::SubcategoryName::parse(name_text), canonical_section(category, section_text));
    if (!folders) return std::unexpected(folders.error());
    LocalResourceSubcategoryDeleteInfo info;
    // Only the disk is asked and no record is read: a tag with records but empty folders leaves
    // has_contents as it was initialised. One entry in one folder is enough, so the search stops
    // there.
    for (const auto& [folder, section] : *folders) {
        auto has_entries = folder_has_entries(folder);
        if (!has_entries) return std::unexpected(has_entries.error());
        if (*has_entries) {
            info.has_contents = true;
            break;
        }
    }
    return info;
}

bool record_in_subcategory(const LocalResourceFile& record, std::string_view category, std::string_view subcategory,
                           std::string_view section) {
    if (record.category != category || record.subcategory != subcategory) return false;
    return section.empty() || derive_resource_section(record) == section;
}

std::set<std::string> remove_records_in_subcategory(std::vector<LocalResourceFile>& records, std::string_view category,
                                                    std::string_view subcategory, std::string_view section) {
    std::set<std::string> removed;
    // std::erase_if asks the predicate once per element of a vector, so the ids are collected in
    // the same pass. They form a set, and a repeated id comes out once.
    std::erase_if(records, [&](const LocalResourceFile& record) {
        if (!record_in_subcategory(record, category, subcategory, section)) return false;
        removed.insert(record.resource_id);
        return true;
    });
    return removed;
}

std::expected<SubcategoryLists, std::string> delete_local_resource_subcategory(
    std::string_view category_text, std::string_view name_text, bool delete_contents,
    const std::optional<std::string>& section_text) {
    const auto category = base::Category::parse(category_text);
    const auto tag = base::SubcategoryName::parse(name_text);
    const auto section = canonical_section(category, section_text);
    const auto folders = checked_tag_folders(category, tag, section);
    if (!folders) return std::unexpected(folders.error());
    if (auto inside = tag_folders_inside_library(*folders); !inside) return std::unexpected(inside.error());
    const FreeNameMemo free_names;
    const std::string& name = tag.name();
    // The same test as record_in_subcategory. The two must agree: this one picks the records to
    // move and the files to watch, the other the records to remove.
    const auto of_tag = [&](const LocalResourceFile& record) {
        return record.category == category.name() && record.subcategory == name &&
               (section.empty() || derive_resource_section(record) == section.word());
    };

    if (!delete_contents) {
        auto records = load_active_resource_records();
        if (!records) return std::unexpected(records.error());
        // One move call has one target section, so the ids are grouped by the section each record
        // derives to. Two records in section x and one in y make two calls, and each resource
        // stays in its own section. Linked records are left out here; they still carry the tag
        // afterwards, and their records are removed with it below.
        std::map<std::string, std::vector<std::string>> ids_by_section;
        for (const auto& record : *records)
            if (of_tag(record) && !is_linked_ignoring_case(record))
                ids_by_section[derive_resource_section(record)].push_back(record.resource_id);
        for (const auto& [group_section, ids] : ids_by_section) {
            const auto target_section = group_section.empty() ? std::nullopt : std::optional<std::string>(group_section);
            // Each call takes the lock and stores its records on its own. If one fails, the groups
            // before it stay moved and the tag is still there, so the deletion can be run again.
            if (auto moved = move_resources_to_subcategory(ids, uncategorized, target_section); !moved)
                return std::unexpected(moved.error());
        }
        // With the files of the moved records gone, what is left belongs to none of them. It goes
        // to the 未分类 folder of the section each tag folder stands for, which lets the emptiness
        // check below pass.
        for (const auto& [folder, folder_section] : *folders)
            if (base::is_folder(folder))
                if (auto moved = move_leftovers_to_uncategorized(category, folder, folder_section); !moved)
                    return std::unexpected(moved.error());
    }

    auto lock = local_resource_cache_lock_error(resource_library_lock().lock());
    if (!lock) return std::unexpected(lock.error());
    std::vector<fs::path> removed_folders;
    // The folders are all checked before the first is removed. Without delete_contents they must
    // be empty by now: a file still in one of them stops the deletion instead of being lost.
    for (const auto& [folder, folder_section] : *folders) {
        if (!base::is_folder(folder)) continue;
        auto has_entries = folder_has_entries(folder);
        if (!has_entries) return std::unexpected(has_entries.error());
        if (*has_entries && !delete_contents)
            return std::unexpected(std::string("资源转入未分类后，标签目录中仍有无法识别的文件。"));
        removed_folders.push_back(folder);
    }

    // The folders and the records of the tag go together: journaled before the first folder
    // goes, so that a kill half-way is carried through by the next process.
    const auto context = base::current_library_context();
    // Read again under the lock: the moves above have given their records the tag 未分类, so of_tag
    // no longer holds for them and they survive.
    auto records = load_active_resource_records(context);
    if (!records) return std::unexpected(records.error());
    JournalGroup group;
    group.removed_paths = removed_folders;
    group.watched_paths = removed_folders;
    for (const auto& record : *records) {
        if (!of_tag(record)) continue;
        if (const std::string file = trimmed(record.file_path); !file.empty())
            if (std::error_code ec; fs::exists(fs::symlink_status(file, ec))) group.watched_paths.emplace_back(file);
    }
    // Run before the journal entry is added, as the entry needs the ids. From here on records no
    // longer holds the tag's records.
    const auto removed_ids = remove_records_in_subcategory(*records, category.name(), name, section.word());
    group.removed_ids.assign(removed_ids.begin(), removed_ids.end());
    LazyChangeJournal journal(LibraryLockHeld(*lock), context, "delete_local_resource_subcategory");
    if (!removed_folders.empty())
        if (auto added = journal.add(group); !added) return std::unexpected(added.error());
    for (const auto& folder : removed_folders) {
        if (auto removed = base::remove_path_if_exists(folder); !removed) {
            journal.finish();  // a failed removal keeps the records, as it always did
            return std::unexpected(removed.error());
        }
        change_step("folder removed");
    }
    if (!removed_ids.empty()) {
        if (auto stored = replace_resource_records_by_library(context, *records); !stored)
            return std::unexpected(stored.error());  // the journal removes the records once it can
        change_step("records committed");
    }
    journal.finish();

    // Has to be loaded this late: a move to 未分类 may have saved the store with a tag added, and an
    // earlier copy would write the old lists back over it.
    auto store = load_workspace_category_store();
    // Only the list of this category and section loses the name. A missing list is no failure,
    // because the folders and records are already gone.
    if (const auto list = store.subcategories.find(category_section_key(category.name(), section.word()));
        list != store.subcategories.end())
        std::erase(list->second, name);
    return save_and_list(std::move(store));
}

}  // namespace vantorel::library
