/*
 * Keeps the list of resource categories: it lists, adds, renames, deletes and reorders them. An
 * operation checks its names, loads the workspace's store, changes the list in memory and ends in
 * one shared step that saves the store and answers the saved list. A failed check returns a
 * message for the user before anything is written. Renaming also rewrites the records that carry
 * the old name.
 */
#include "library/root/category_commands.hpp"

#include <algorithm>
#include <utility>

#include "base/library_context.hpp"
#include "library/store/category_store.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_records.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::library {

namespace {

// Answers the list as the save returned it, so the caller sees the normalised names and order and
// not those it handed in.
std::expected<CategoryList, std::string> save_and_list(LocalResourceCategoryStore store) {
    auto saved = save_normalized_category_store(std::move(store));
    if (!saved) return std::unexpected(saved.error());
    return std::move(saved->categories);
}

bool holds(const CategoryList& categories, std::string_view name) {
    return std::ranges::find(categories, name) != categories.end();
}

// Gives every record of the old category the new one and, when any changed, replaces both
// libraries with the list. The list is read with the reporting read, so a library that cannot be
// read is never replaced by what little could be read.
std::expected<void, std::string> rename_category_in_records(const std::string& old_name, const std::string& new_name) {
    const auto context = base::current_library_context();
    auto records = load_active_resource_records(context);
    if (!records) return std::unexpected(records.error());
    bool changed = false;
    for (auto& record : *records) {
        if (record.category != old_name) continue;
        record.category = new_name;
        changed = true;
    }
    // Without a matching record neither library is rewritten.
    if (!changed) return {};
    return replace_resource_records_by_library(context, *records);
}

}  // namespace

std::expected<CategoryList, std::string> list_local_resource_categories() {
    // Listing saves as well: the loaded store takes the same path as a changed one, so a failed
    // save makes the listing fail too.
    return save_and_list(load_workspace_category_store());
}

std::expected<CategoryList, std::string> add_categories(const std::vector<std::string>& names) {
    const auto wanted = unique_trimmed_names(names);
    if (wanted.empty()) return std::unexpected(std::string("请输入分类名称"));
    auto store = load_workspace_category_store();
    // All names are checked before the first is inserted: with A stored, adding B and A is refused
    // because of A, and B is not stored either.
    for (const auto& name : wanted)
        if (holds(store.categories, name)) return std::unexpected("分类「" + name + "」已经存在");
    store.categories.insert(store.categories.end(), wanted.begin(), wanted.end());
    return save_and_list(std::move(store));
}

std::expected<CategoryList, std::string> rename_local_resource_category(std::string_view old_name,
                                                                        std::string_view new_name) {
    constexpr std::string_view invalid = "分类名称无效";
    const auto old_category = base::Category::parse_named(old_name, invalid);
    if (!old_category) return std::unexpected(old_category.error());
    const auto new_category = base::Category::parse_named(new_name, invalid);
    if (!new_category) return std::unexpected(new_category.error());
    const std::string& from = old_category->name();
    const std::string& to = new_category->name();
    if (is_workspace_category(from)) return std::unexpected(std::string("系统自带资源类型不能重命名"));
    if (is_workspace_category(to)) return std::unexpected(std::string("不能使用系统自带资源类型名称"));
    // Taken before the store is loaded and held to the end, so the duplicate check, the record
    // change and the save see the same list.
    auto lock = local_resource_cache_lock_error(resource_library_lock().lock());
    if (!lock) return std::unexpected(lock.error());
    auto store = load_workspace_category_store();
    // Also refuses a rename to the same name: from A to A finds A itself in the list.
    if (holds(store.categories, to)) return std::unexpected(std::string("这个分类已经存在"));
    const auto place = std::ranges::find(store.categories, from);
    if (place == store.categories.end()) return std::unexpected(std::string("分类不存在"));
    *place = to;
    // The records go first. When they cannot be changed, the store stays unsaved and its list
    // keeps the old name.
    if (auto renamed = rename_category_in_records(from, to); !renamed) return std::unexpected(renamed.error());
    return save_and_list(std::move(store));
}

std::expected<CategoryList, std::string> delete_local_resource_category(std::string_view name) {
    const auto category = base::Category::parse_named(name, "分类名称无效");
    if (!category) return std::unexpected(category.error());
    const std::string& wanted = category->name();
    if (is_workspace_category(wanted)) return std::unexpected(std::string("系统自带资源类型不能删除"));
    auto store = load_workspace_category_store();
    // The number of erased entries doubles as the check that the category was there.
    if (std::erase(store.categories, wanted) == 0) return std::unexpected(std::string("分类不存在"));
    return save_and_list(std::move(store));
}

std::expected<CategoryList, std::string> reorder_local_resource_categories(const std::vector<std::string>& names) {
    const auto wanted = unique_trimmed_names(names);
    if (wanted.empty()) return std::unexpected(std::string("分类顺序不能为空"));
    auto store = load_workspace_category_store();
    store.categories = merge_requested_order(store.categories, wanted);
    return save_and_list(std::move(store));
}

}  // namespace vantorel::library
