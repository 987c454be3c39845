// The category store of a library folder (`profiles/resource-categories.json`): the user's
// category order, the subcategory (tag) lists of categories and sections, the custom sections
// and the keys of one-time operations. Each workspace folder has its own store; the shared
// folder has one for the shared categories. Stores are read on every use; nothing is kept in
// memory but the custom sections (`load_resource_sections`).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "library/store/category_keys.hpp"
#include "library/store/category_placement.hpp"
#include "records/library_records.hpp"

namespace vantorel::library {

// Tag and custom section names have at most this many characters (Unicode scalar values).
inline constexpr std::size_t tag_name_limit = base::SubcategoryName::max_chars;

// True when the trimmed name has more than `tag_name_limit` Unicode scalar values (each byte
// that is not valid UTF-8 counts as one).
bool exceeds_tag_name_limit(std::string_view name);

// The fixed category lists of a workspace ("max" or anything else for blender):
//   workspace categories (always present, never renamed or deleted):
//     max      插件, 灵感, 贴图, 材质, HDR, 模型
//     blender  灵感, 贴图, 材质, 几何节点, HDR, 模型
//   built-in categories (the only ones that keep subcategories):
//     max      灵感, 贴图, 材质, HDR, 模型
//     blender  灵感, 贴图, 材质, 几何节点, HDR, 模型
std::vector<std::string> workspace_categories_of(std::string_view workspace);
std::vector<std::string> builtin_categories_of(std::string_view workspace);
// The lists of the active workspace.
std::vector<std::string> workspace_categories();
std::vector<std::string> builtin_categories();
// The trimmed name is one of the active workspace's workspace categories (exact comparison).
bool is_workspace_category(std::string_view name);

// Each name trimmed; empty names and repeats (exact comparison) dropped, first occurrences kept
// in their order.
std::vector<std::string> unique_trimmed_names(const std::vector<std::string>& names);

// For each entry in key order: the key trimmed; dropped unless its category part is a built-in
// category of the active workspace; the list made `unique_trimmed_names`; dropped when empty. A
// later key that trims to the same text replaces the earlier one.
std::map<std::string, std::vector<std::string>> normalize_subcategory_map(
    const std::map<std::string, std::vector<std::string>>& subcategories);

// The trimmed category, followed by "::" and the canonical section when the category has one for
// `section` (`normalize_category_section`): 材质::vray, 模型::场景, 贴图.
std::string category_section_key(std::string_view category, std::string_view section);

// Adds the trimmed name to the list under the key of the trimmed category and the section
// (created when missing). False when the name is empty, the category is not built in, or the
// list holds the name already.
bool add_subcategory_to_store(LocalResourceCategoryStore& store, std::string_view category, std::string_view section,
                              std::string_view name);

// The requested names (`unique_trimmed_names`), followed by every name of the current list that
// they do not hold, in the current order.
std::vector<std::string> merge_requested_order(const std::vector<std::string>& current,
                                               const std::vector<std::string>& requested);

// The store of a library folder, normalised: a missing, unreadable or undecodable file, or one
// without a category list, reads as the empty store. With `with_workspace_categories` the active
// workspace's workspace categories missing from the stored list (exact comparison) are put in
// front in their fixed order. Then the categories are trimmed and de-duplicated and the legacy
// project categories 我的项目, 全部项目 and 项目 dropped; the subcategory map is normalised; the
// initialised keys keep built-in categories only and the retired scopes keys of 材质 only.
// Never fails.
LocalResourceCategoryStore load_category_store(const std::filesystem::path& library_dir,
                                               bool with_workspace_categories);

// The store as the commands see it: the active workspace's store (with its workspace
// categories) together with the shared store's tag lists of shared categories (names the
// workspace list lacks are appended) and all of the shared store's initialised keys. Runs the
// root's layout preparation first (`prepare_library_layout`; a failure is ignored). Never fails.
LocalResourceCategoryStore load_workspace_category_store();

// Writes the store file of a library folder, all five keys, indented by two spaces, without a
// final line break. The file is replaced in one rename (a flushed temporary file in `profiles`),
// so a crash never leaves it torn. An existing file that does not read as a store is first kept
// under the free name `resource-categories.json.damaged-<unix seconds>[-<n>]` beside it; an
// existing file that cannot be read at all is not replaced. The error's text on failure.
std::expected<void, std::string> write_category_store(const std::filesystem::path& library_dir,
                                                      const LocalResourceCategoryStore& store);

// The workspace part of a merged store (categories and sections whole, the tag lists and
// initialised keys of categories that are not shared, the retired scopes of 材质) and its shared
// part (categories 贴图, HDR, 灵感, the tag lists and initialised keys of shared categories).
LocalResourceCategoryStore workspace_part_of_store(const LocalResourceCategoryStore& merged);
LocalResourceCategoryStore shared_part_of_store(const LocalResourceCategoryStore& merged);

// Writes the workspace part into the active workspace folder and then, only when that
// succeeded, the shared part into the shared folder.
std::expected<void, std::string> save_category_store_split(const LocalResourceCategoryStore& merged);

// Normalises the store as loading does (categories, subcategory map, the two key sets), saves it
// split and answers the saved store.
std::expected<LocalResourceCategoryStore, std::string> save_normalized_category_store(LocalResourceCategoryStore store);

}  // namespace vantorel::library
