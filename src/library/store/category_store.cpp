/*
 * Reads, normalises, merges, splits and writes the JSON stores that hold category order, tag lists
 * and key sets. A load parses one file, falls back to an empty store, and then trims and filters
 * the result against the built-in categories of a workspace. The view for commands merges the
 * shared folder's store into the active workspace's store, and a split save undoes that merge by
 * the category part of each key. Loading and the normalising save share the same filter for tag
 * lists and key sets, while `write_category_store` stores what it is given, so callers with raw
 * input should go through `save_normalized_category_store`.
 */
#include "library/store/category_store.hpp"

#include <fcntl.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/category_names.hpp"
#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/json_files.hpp"
#include "base/manager_settings.hpp"
#include "library/store/category_folders.hpp"
#include "library/store/category_sections.hpp"
#include "library/store/layout_preparation.hpp"
#include "library/store/library_file_utils.hpp"
#include "platform/unicode_text.hpp"
#include "records/json_codec.hpp"

namespace vantorel::library {

namespace fs = std::filesystem;

namespace {

using SubcategoryMap = std::map<std::string, std::vector<std::string>>;

// Exact, case-sensitive comparison without trimming; callers that hold raw text trim it first or
// use `is_in_list`.
bool contains(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Trims the name that is looked up but not the list entries, so the list must hold trimmed names
// already.
bool is_in_list(const std::vector<std::string>& list, std::string_view name) {
    return contains(list, platform::trim_unicode(name));
}

std::vector<std::string> name_list(std::initializer_list<std::string_view> names) {
    return std::vector<std::string>(names.begin(), names.end());
}

// These names are dropped on loading, after trimming, so a stored name with spaces around it is
// caught as well.
bool is_legacy_project_category(std::string_view name) {
    return name == "我的项目" || name == "全部项目" || name == "项目";
}

// Takes the built-in list as a parameter so that one load filters every store by the same
// workspace, even when it reads two folders.
SubcategoryMap normalize_subcategories_with(const SubcategoryMap& subcategories,
                                            const std::vector<std::string>& builtin) {
    SubcategoryMap normalized;
    for (const auto& [key, names] : subcategories) {
        const std::string trimmed(platform::trim_unicode(key));
        // Only the part before the section decides, so 材质::vray stays wherever 材质 is built in.
        if (!is_in_list(builtin, category_part_of_key(trimmed))) continue;
        // The empty check comes before the assignment, so a later key with no usable names cannot
        // wipe the list of an earlier key that trims to the same text.
        auto list = unique_trimmed_names(names);
        if (list.empty()) continue;
        // A later key that trims to the same text replaces the earlier one.
        normalized[trimmed] = std::move(list);
    }
    return normalized;
}

// Categories, tag lists and the two key sets brought into their stored form.
void normalize_store_with(LocalResourceCategoryStore& store, const std::vector<std::string>& builtin) {
    // Rebuilding the map also trims its keys; the two key sets below only lose entries, and the
    // keys that stay keep their exact text.
    store.subcategories = normalize_subcategories_with(store.subcategories, builtin);
    std::erase_if(store.initialized_subcategory_orders,
                  [&](const std::string& key) { return !is_in_list(builtin, category_part_of_key(key)); });
    // Compared without trimming, unlike the filter above.
    std::erase_if(store.retired_default_material_subcategory_scopes,
                  [](const std::string& key) { return category_part_of_key(key) != base::category_material; });
}

// The one test for whether bytes count as a store: loading turns a failure into an empty store,
// and writing uses it to decide whether the old file must be kept aside. UTF-8 is checked before
// decoding.
std::optional<LocalResourceCategoryStore> parse_store(std::string_view bytes) {
    if (!platform::is_valid_utf8(bytes)) return std::nullopt;
    auto store = json::from_text<LocalResourceCategoryStore>(bytes);
    if (!store) return std::nullopt;
    return std::move(*store);
}

LocalResourceCategoryStore read_store_file(const fs::path& library_dir) {
    const auto text = base::read_optional_text_file(base::resource_categories_path(library_dir));
    // The outer test covers a failed read and the inner one a missing file; both give a default
    // store, so callers need no error path.
    if (!text || !*text) return {};
    return parse_store(**text).value_or(LocalResourceCategoryStore{});
}

LocalResourceCategoryStore load_category_store_in(const fs::path& library_dir, bool with_workspace_categories,
                                                  std::string_view workspace) {
    LocalResourceCategoryStore store = read_store_file(library_dir);
    if (with_workspace_categories) {
        const auto fixed = workspace_categories_of(workspace);
        // Walking backwards while inserting at the front leaves the missing names in their fixed
        // order. With a fixed list A, B, C and a stored list B, X, C is inserted first and A
        // second, which gives A, C, B, X: a name already stored keeps its place behind the
        // inserted ones.
        for (auto it = fixed.rbegin(); it != fixed.rend(); ++it) {
            if (!contains(store.categories, *it)) store.categories.insert(store.categories.begin(), *it);
        }
    }
    // Runs after the insertion on purpose: a stored name with spaces around it does not match
    // above, so the fixed name goes in front and the padded one is dropped here as its repeat.
    store.categories = unique_trimmed_names(store.categories);
    std::erase_if(store.categories, [](const std::string& name) { return is_legacy_project_category(name); });
    normalize_store_with(store, builtin_categories_of(workspace));
    return store;
}

}  // namespace

bool exceeds_tag_name_limit(std::string_view name) { return base::SubcategoryName::parse(name).too_long(); }

// The max list has the plugin category, which `builtin_categories_of` leaves out. It is therefore
// always shown there, but tag lists under it are removed by normalisation.
std::vector<std::string> workspace_categories_of(std::string_view workspace) {
    if (workspace == base::workspace_max)
        return name_list({base::category_plugin, base::category_inspiration, base::category_texture,
                          base::category_material, base::category_hdr, base::category_model});
    return name_list({base::category_inspiration, base::category_texture, base::category_material,
                      base::category_geometry_nodes, base::category_hdr, base::category_model});
}

std::vector<std::string> builtin_categories_of(std::string_view workspace) {
    if (workspace == base::workspace_max)
        return name_list({base::category_inspiration, base::category_texture, base::category_material,
                          base::category_hdr, base::category_model});
    return name_list({base::category_inspiration, base::category_texture, base::category_material,
                      base::category_geometry_nodes, base::category_hdr, base::category_model});
}

std::vector<std::string> workspace_categories() { return workspace_categories_of(base::active_workspace()); }

std::vector<std::string> builtin_categories() { return builtin_categories_of(base::active_workspace()); }

bool is_workspace_category(std::string_view name) { return is_in_list(workspace_categories(), name); }

// A view of each trimmed name is looked up in a set with transparent comparison, so repeats cost
// no string copy. For example " a", "a", "", "b" gives "a", "b".
std::vector<std::string> unique_trimmed_names(const std::vector<std::string>& names) {
    std::vector<std::string> unique;
    std::set<std::string, std::less<>> seen;
    for (const auto& name : names) {
        const std::string_view trimmed = platform::trim_unicode(name);
        if (trimmed.empty() || seen.contains(trimmed)) continue;
        seen.emplace(trimmed);
        unique.emplace_back(trimmed);
    }
    return unique;
}

SubcategoryMap normalize_subcategory_map(const SubcategoryMap& subcategories) {
    return normalize_subcategories_with(subcategories, builtin_categories());
}

// Loading, adding and splitting all depend on this key form. A section that the category does not
// know gives an empty canonical name, and the key falls back to the bare category.
std::string category_section_key(std::string_view category, std::string_view section) {
    const std::string trimmed(platform::trim_unicode(category));
    const std::string canonical = normalize_category_section(trimmed, section);
    return canonical.empty() ? trimmed : trimmed + "::" + canonical;
}

bool add_subcategory_to_store(LocalResourceCategoryStore& store, std::string_view category, std::string_view section,
                              std::string_view name) {
    const std::string_view trimmed_name = platform::trim_unicode(name);
    if (trimmed_name.empty() || !is_builtin_category(category)) return false;
    // Creates the list when the key is new. That never leaves an empty list behind, because a new
    // list cannot hold the name and the name is appended below.
    auto& list = store.subcategories[category_section_key(category, section)];
    if (contains(list, trimmed_name)) return false;
    list.emplace_back(trimmed_name);
    return true;
}

// A request that names only some entries therefore reorders without deleting: current a, b, c with
// requested c, x gives c, x, a, b. Current names are compared untrimmed, so they should be
// normalised already.
std::vector<std::string> merge_requested_order(const std::vector<std::string>& current,
                                               const std::vector<std::string>& requested) {
    std::vector<std::string> merged = unique_trimmed_names(requested);
    for (const auto& name : current) {
        if (!contains(merged, name)) merged.push_back(name);
    }
    return merged;
}

LocalResourceCategoryStore load_category_store(const fs::path& library_dir, bool with_workspace_categories) {
    return load_category_store_in(library_dir, with_workspace_categories, base::active_workspace());
}

LocalResourceCategoryStore load_workspace_category_store() {
    // A layout that cannot be made leaves folders missing, which the load reads as empty.
    (void)prepare_library_layout(base::manager_root_directory());
    // Read once and used for both loads, so the two stores are filtered by the same built-in list.
    const std::string workspace = base::active_workspace();
    LocalResourceCategoryStore store = load_category_store_in(base::active_workspace_dir(), true, workspace);
    const LocalResourceCategoryStore shared = load_category_store_in(base::shared_library_dir(), false, workspace);
    for (const auto& [key, names] : shared.subcategories) {
        if (!is_shared_category(category_part_of_key(key))) continue;
        // The workspace names keep their positions and the shared ones follow: a, b merged with b,
        // c gives a, b, c. The list is created when the workspace has none for this key.
        auto& list = store.subcategories[key];
        for (const auto& name : names) {
            if (!contains(list, name)) list.push_back(name);
        }
    }
    store.initialized_subcategory_orders.insert(shared.initialized_subcategory_orders.begin(),
                                                shared.initialized_subcategory_orders.end());
    return store;
}

std::expected<void, std::string> write_category_store(const fs::path& library_dir,
                                                      const LocalResourceCategoryStore& store) {
    const fs::path path = base::resource_categories_path(library_dir);
    std::error_code error;
    // A missing file is not a regular file, so a first save goes straight to the write.
    if (fs::is_regular_file(fs::status(path, error))) {
        // The file about to be replaced is kept when it does not read, so a damaged store never
        // silently takes the user's order, tags and sections with it.
        auto bytes = base::read_file_bytes(path);
        if (!bytes) return std::unexpected(base::error_text(bytes.error()));
        if (!parse_store(*bytes)) {
            // When the copy cannot be kept, its error is returned before anything is written and
            // the old file stays in place.
            if (auto kept = keep_damaged_copy(path, *bytes); !kept) return kept;
        }
    }
    return base::write_json_text_file(path, serialize_local_resource_category_store_pretty(store));
}

// Together with `shared_part_of_store` this divides the merged tag lists by key, so each list
// lands in exactly one of the two files and the next merged load brings them together again.
LocalResourceCategoryStore workspace_part_of_store(const LocalResourceCategoryStore& merged) {
    LocalResourceCategoryStore part;
    part.categories = merged.categories;
    part.sections = merged.sections;
    for (const auto& [key, names] : merged.subcategories) {
        if (!is_shared_category(category_part_of_key(key))) part.subcategories.emplace(key, names);
    }
    for (const auto& key : merged.initialized_subcategory_orders) {
        if (!is_shared_category(category_part_of_key(key))) part.initialized_subcategory_orders.insert(key);
    }
    for (const auto& key : merged.retired_default_material_subcategory_scopes) {
        if (category_part_of_key(key) == base::category_material)
            part.retired_default_material_subcategory_scopes.insert(key);
    }
    return part;
}

// The category list is fixed here, so the user's own order is stored only in the workspace part.
// Sections and retired scopes are left empty for the same reason.
LocalResourceCategoryStore shared_part_of_store(const LocalResourceCategoryStore& merged) {
    LocalResourceCategoryStore part;
    part.categories = name_list({base::category_texture, base::category_hdr, base::category_inspiration});
    for (const auto& [key, names] : merged.subcategories) {
        if (is_shared_category(category_part_of_key(key))) part.subcategories.emplace(key, names);
    }
    for (const auto& key : merged.initialized_subcategory_orders) {
        if (is_shared_category(category_part_of_key(key))) part.initialized_subcategory_orders.insert(key);
    }
    return part;
}

// Shared tag lists are absent from the first file, so only the second write stores them; an error
// from either write is returned.
std::expected<void, std::string> save_category_store_split(const LocalResourceCategoryStore& merged) {
    if (auto written = write_category_store(base::active_workspace_dir(), workspace_part_of_store(merged)); !written)
        return written;
    return write_category_store(base::shared_library_dir(), shared_part_of_store(merged));
}

// Takes the store by value so that the caller gets back the normalised form that was written, not
// its own input.
std::expected<LocalResourceCategoryStore, std::string> save_normalized_category_store(LocalResourceCategoryStore store) {
    store.categories = unique_trimmed_names(store.categories);
    normalize_store_with(store, builtin_categories());
    if (auto saved = save_category_store_split(store); !saved) return std::unexpected(saved.error());
    return store;
}

}  // namespace vantorel::library
