// The category commands: list, add, rename, delete and reorder the categories of the merged
// category store. Each answers the saved category list or a refusal's message; the store is
// saved only after every check passed.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::library {

using CategoryList = std::vector<std::string>;

// Loads the merged store, saves it normalised and answers its categories.
std::expected<CategoryList, std::string> list_local_resource_categories();

// Appends the trimmed, de-duplicated names in their order. "请输入分类名称" when none is left;
// "分类「<name>」已经存在" for the first one that is already a category (nothing saved).
std::expected<CategoryList, std::string> add_categories(const std::vector<std::string>& names);

// Renames a user category in the store and in the records of both libraries that carry it,
// holding the library lock from before the store is read until after it is saved. Records that
// cannot be read or written leave the store unsaved.
std::expected<CategoryList, std::string> rename_local_resource_category(std::string_view old_name,
                                                                        std::string_view new_name);

// Removes a user category from the store; records and folders are left alone.
std::expected<CategoryList, std::string> delete_local_resource_category(std::string_view name);

// Puts the given names first (a name that was no category becomes one), the others after them in
// their current order.
std::expected<CategoryList, std::string> reorder_local_resource_categories(const std::vector<std::string>& names);

}  // namespace vantorel::library
