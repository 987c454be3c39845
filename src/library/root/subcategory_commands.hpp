// The subcategory (tag) commands: list, create, rename, order and delete the tags of a built-in
// category or one of its sections, keeping the category store, the tag folders and the records'
// `subcategory` in step.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/vocabulary.hpp"
#include "records/library_records.hpp"

namespace vantorel::library {

// Key of the store (category or category::section) → the tag names under it.
using SubcategoryLists = std::map<std::string, std::vector<std::string>>;

// 收藏 and 未分类 (trimmed, exact): the system's own filter categories, never tags.
bool is_reserved_tag_name(std::string_view name);

// The folder is one of the library's structure folders: the folder of a built-in category of the
// active workspace, or a built-in or custom section folder of `category`. A tag folder never is.
bool is_category_or_section_folder(std::string_view category, const std::filesystem::path& folder);

// The folders of one tag with the section each stands for. With a section: the section folder
// joined with the safe name (none when the section folder does not resolve). Without: the
// category folder joined with the name (单体 for 模型), then the same name inside every section
// folder of the category folder, each folder once (forward-slash comparison). A folder that would
// be a category or section folder itself is left out. The listing error's text when the category
// folder cannot be listed.
using TagFolder = std::pair<std::filesystem::path, base::Section>;
std::expected<std::vector<TagFolder>, std::string> subcategory_folders(const base::Category& category,
                                                                       const base::SubcategoryName& name,
                                                                       const base::Section& section);

// Creates the tags (names made safe, blanks and repeats dropped) with their folders and stores them.
std::expected<SubcategoryLists, std::string> add_subcategories(std::string_view category,
                                                               const std::vector<std::string>& names,
                                                               const std::optional<std::string>& section);

// Command `list_local_resource_subcategories`: the tag lists of the merged store (nothing saved).
SubcategoryLists list_local_resource_subcategories();

// Command `rename_local_resource_subcategory`.
std::expected<SubcategoryLists, std::string> rename_local_resource_subcategory(
    std::string_view category, std::string_view old_name, std::string_view new_name,
    const std::optional<std::string>& section);

// Command `reorder_local_resource_subcategories`: the given names first; a new name becomes a tag
// without a folder; the list is marked as ordered by the user.
std::expected<SubcategoryLists, std::string> reorder_local_resource_subcategories(
    std::string_view category, const std::vector<std::string>& names, const std::optional<std::string>& section);

// Command `get_local_resource_subcategory_delete_info`: whether one of the tag's folders has an entry.
std::expected<LocalResourceSubcategoryDeleteInfo, std::string> get_local_resource_subcategory_delete_info(
    std::string_view category, std::string_view name, const std::optional<std::string>& section);

// The record's category and subcategory equal the given texts exactly and, when `section` is
// not empty, its derived section (`derive_resource_section`) equals `section` exactly.
bool record_in_subcategory(const LocalResourceFile& record, std::string_view category, std::string_view subcategory,
                           std::string_view section);

// Removes the records for which `record_in_subcategory` holds, keeping the order of the rest;
// answers the ids removed.
std::set<std::string> remove_records_in_subcategory(std::vector<LocalResourceFile>& records, std::string_view category,
                                                    std::string_view subcategory, std::string_view section);

// Command `delete_local_resource_subcategory`: without `delete_contents` the tag's resources go to
// 未分类 of their own section first and leftover files into its 未分类 folder; then the tag's
// folders, records and store entry go.
std::expected<SubcategoryLists, std::string> delete_local_resource_subcategory(
    std::string_view category, std::string_view name, bool delete_contents, const std::optional<std::string>& section);

}  // namespace vantorel::library
