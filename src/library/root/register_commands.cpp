/*
 * Binds command names to the library functions that carry them out, in three groups that one
 * public function adds to the registry. Each entry gives the command's name, the names of its
 * arguments, the pool as the place to run, and a lambda that passes the decoded arguments on and
 * returns the callee's result unchanged. No state is kept here, and checking the values is left to
 * the callees.
 */
#include "library/root/register_commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_registry.hpp"
#include "library/root/category_commands.hpp"
#include "library/root/desktop_sync.hpp"
#include "library/root/root_change.hpp"
#include "library/root/root_choice.hpp"
#include "library/root/section_commands.hpp"
#include "library/root/settings_save.hpp"
#include "library/root/subcategory_commands.hpp"
#include "library/root/subcategory_moves.hpp"
#include "library/root/workspace_commands.hpp"
#include "library/store/resource_adoption.hpp"

namespace vantorel::library {

namespace {

// The argument names pair with the lambda's parameters by position, since C++ gives the registry
// no access to parameter names. An AppHandle parameter stands last and has no name in the list,
// because it does not come from the caller.
void register_root_and_workspace_commands(commands::CommandRegistry& registry) {
    // A root change copies the whole library before it answers.
    registry.sync("set_manager_root_directory", {"rootDirectory", "migrationMode", "previewCacheProfile"},
                  commands::sync_on_pool,
                  [](std::string root, std::optional<std::string> mode, std::optional<std::string> profile,
                     platform::AppHandle& app) -> commands::Result<ManagerStorageInfo> {
                      // Mode and profile may be empty optionals and are handed on as they are; no
                      // default is chosen here.
                      return change_library_root(app, root, std::move(mode), std::move(profile));
                  });
    // Parent folder and folder name arrive as two texts and stay apart; joining and checking them
    // is the callee's work. Both are strings, so swapping them would still compile.
    registry.sync("set_manager_root_from_parent",
                  {"parentDirectory", "folderName", "migrationMode", "previewCacheProfile"}, commands::sync_on_pool,
                  [](std::string parent, std::string folder, std::optional<std::string> mode,
                     std::optional<std::string> profile, platform::AppHandle& app) -> commands::Result<ManagerStorageInfo> {
                      return change_library_root_from_parent(app, parent, folder, std::move(mode), std::move(profile));
                  });
    registry.sync("list_manager_root_candidates", {}, commands::sync_on_pool,
                  []() -> commands::Result<std::vector<ManagerRootCandidate>> {
                      return list_manager_root_candidates();
                  });
    // The picker blocks its thread until the user closes it.
    registry.sync("select_manager_root_directory", {}, commands::sync_on_pool,
                  [](platform::AppHandle& app) -> commands::Result<std::optional<std::string>> {
                      // The optional inside the result lets the command answer without a folder
                      // and without reporting an error.
                      return select_manager_root_directory(app);
                  });
    // Both read the library records and write settings files.
    registry.sync("collect_desktop_sync_settings", {"syncTypes"}, commands::sync_on_pool,
                  [](std::vector<std::string> sync_types, platform::AppHandle& app) -> commands::Result<DesktopSyncSettings> {
                      return collect_desktop_sync_settings(app, sync_types);
                  });
    // Answers the same storage information as the root and workspace commands, so a caller handles
    // one reply type after any of these changes.
    registry.sync("apply_desktop_sync_settings", {"settings"}, commands::sync_on_pool,
                  [](DesktopSyncSettings settings, platform::AppHandle& app) -> commands::Result<ManagerStorageInfo> {
                      return apply_desktop_sync_settings(app, settings);
                  });
    registry.sync("get_manager_storage_info", {}, commands::sync_on_pool,
                  []() -> commands::Result<ManagerStorageInfo> { return get_manager_storage_info(); });
    // The workspace commands prepare the layout and write the settings.
    registry.sync("set_manager_workspace", {"workspace"}, commands::sync_on_pool,
                  [](std::string workspace) -> commands::Result<ManagerStorageInfo> {
                      return set_manager_workspace(workspace);
                  });
    registry.sync("set_enabled_workspaces", {"workspaces"}, commands::sync_on_pool,
                  [](std::vector<std::string> workspaces) -> commands::Result<ManagerStorageInfo> {
                      return set_enabled_workspaces(workspaces);
                  });
    // Renderers are passed on as plain text here, while the section command below parses its
    // renderer before the call.
    registry.sync("set_enabled_renderers", {"workspace", "renderers"}, commands::sync_on_pool,
                  [](std::string workspace, std::vector<std::string> renderers) -> commands::Result<ManagerStorageInfo> {
                      return set_enabled_renderers(workspace, renderers);
                  });
}

// The category commands answer a CategoryList and the section commands a ResourceSections, whether
// they list or change something, so a caller can take the new state from the reply to a change.
void register_category_commands(commands::CommandRegistry& registry) {
    registry.sync("list_local_resource_categories", {}, commands::sync_on_pool,
                  []() -> commands::Result<CategoryList> { return list_local_resource_categories(); });
    // A single name is wrapped into a list of one and takes the same path as the plural command
    // below, so both follow the same rules for blank or duplicate names.
    registry.sync("create_local_resource_category", {"name"}, commands::sync_on_pool,
                  [](std::string name) -> commands::Result<CategoryList> { return add_categories({std::move(name)}); });
    registry.sync("create_local_resource_categories", {"names"}, commands::sync_on_pool,
                  [](std::vector<std::string> names) -> commands::Result<CategoryList> { return add_categories(names); });
    // Old name first, then new name, in the list, the lambda and the call alike. Both are strings,
    // so the compiler would not notice a swap in one of the three.
    registry.sync("rename_local_resource_category", {"oldName", "newName"}, commands::sync_on_pool,
                  [](std::string old_name, std::string new_name) -> commands::Result<CategoryList> {
                      return rename_local_resource_category(old_name, new_name);
                  });
    registry.sync("delete_local_resource_category", {"name"}, commands::sync_on_pool,
                  [](std::string name) -> commands::Result<CategoryList> { return delete_local_resource_category(name); });
    // The list is passed on exactly as received; missing, unknown or repeated names are for the
    // callee to deal with.
    registry.sync("reorder_local_resource_categories", {"categories"}, commands::sync_on_pool,
                  [](std::vector<std::string> categories) -> commands::Result<CategoryList> {
                      return reorder_local_resource_categories(categories);
                  });
    registry.sync("list_local_resource_sections", {}, commands::sync_on_pool,
                  []() -> commands::Result<ResourceSections> { return list_local_resource_sections(); });
    registry.sync("create_local_resource_section", {"category", "name", "renderer"}, commands::sync_on_pool,
                  [](std::string category, std::string name,
                     std::optional<std::string> renderer) -> commands::Result<ResourceSections> {
                      // An absent renderer is turned into an empty text first, so "not given" and
                      // "given as empty" reach the parser as the same input.
                      return create_local_resource_section(category, name,
                                                          base::RendererId::parse(renderer.value_or("")));
                  });
}

// Adoption and moves copy and move files; the tag commands create, rename and remove folders.
void register_adoption_and_subcategory_commands(commands::CommandRegistry& registry) {
    using Outcome = commands::Result<LocalResourceMoveOutcome>;
    using Lists = commands::Result<SubcategoryLists>;
    using Section = std::optional<std::string>;
    using Names = std::vector<std::string>;
    // Unlike the migration mode of a root change, the mode here is a plain string and not an
    // optional; only the section may be left open.
    registry.sync("adopt_local_resources_to_workspace", {"resourceIds", "subcategory", "section", "mode"},
                  commands::sync_on_pool,
                  [](Names ids, std::string subcategory, Section section, std::string mode) -> Outcome {
                      return adopt_local_resources_to_workspace(ids, subcategory, section, mode);
                  });
    // No undo record is kept on this side: what gets reverted is exactly the list of items the
    // caller sends back.
    registry.sync("revert_local_resource_adoption", {"undoItems"}, commands::sync_on_pool,
                  [](std::vector<LocalResourceMoveUndoItem> items) -> Outcome {
                      return revert_local_resource_adoption(items);
                  });
    // Shares its result type with adoption and its reversal, so the three replies can be handled
    // alike.
    registry.sync("move_local_resources_to_subcategory", {"resourceIds", "subcategory", "section"},
                  commands::sync_on_pool, [](Names ids, std::string subcategory, Section section) -> Outcome {
                      return move_resources_to_subcategory(ids, subcategory, section);
                  });
    registry.sync("list_local_resource_subcategories", {}, commands::sync_on_pool,
                  []() -> Lists { return list_local_resource_subcategories(); });
    // As with categories, one name becomes a list of one, so the single and the plural command
    // share add_subcategories.
    registry.sync("create_local_resource_subcategory", {"category", "name", "section"}, commands::sync_on_pool,
                  [](std::string category, std::string name, Section section) -> Lists {
                      return add_subcategories(category, {std::move(name)}, section);
                  });
    registry.sync("create_local_resource_subcategories", {"category", "names", "section"}, commands::sync_on_pool,
                  [](std::string category, Names names, Section section) -> Lists {
                      return add_subcategories(category, names, section);
                  });
    // Three strings in a row precede the section, so their order must match in the name list, the
    // lambda and the call.
    registry.sync("rename_local_resource_subcategory", {"category", "oldName", "newName", "section"},
                  commands::sync_on_pool,
                  [](std::string category, std::string old_name, std::string new_name, Section section) -> Lists {
                      return rename_local_resource_subcategory(category, old_name, new_name, section);
                  });
    // The caller's name for the list is "subcategories" while the parameter is called names; this
    // works because the binding goes by position.
    registry.sync("reorder_local_resource_subcategories", {"category", "subcategories", "section"},
                  commands::sync_on_pool, [](std::string category, Names names, Section section) -> Lists {
                      return reorder_local_resource_subcategories(category, names, section);
                  });
    // Takes the same category, name and section as the delete command below, so a caller can ask
    // about the very subcategory it is about to delete.
    registry.sync("get_local_resource_subcategory_delete_info", {"category", "name", "section"},
                  commands::sync_on_pool,
                  [](std::string category, std::string name,
                     Section section) -> commands::Result<LocalResourceSubcategoryDeleteInfo> {
                      return get_local_resource_subcategory_delete_info(category, name, section);
                  });
    // The flag sits between name and section, in the name list as well as in the call. It is a
    // plain bool, so the callee has no third state for a caller that did not decide.
    registry.sync("delete_local_resource_subcategory", {"category", "name", "deleteContents", "section"},
                  commands::sync_on_pool,
                  [](std::string category, std::string name, bool delete_contents, Section section) -> Lists {
                      return delete_local_resource_subcategory(category, name, delete_contents, section);
                  });
}

}  // namespace

// The three groups register different names, so their order does not decide which body a command
// gets.
void register_root_commands(commands::CommandRegistry& registry) {
    register_root_and_workspace_commands(registry);
    register_category_commands(registry);
    register_adoption_and_subcategory_commands(registry);
}

}  // namespace vantorel::library
