/*
 * Binds the library's command names to the functions that carry them out, and installs the
 * callbacks through which the Blender install and the preview cache reach the library. One entry
 * point sets the callbacks, calls the grouped registrations and then adds the preview, section and
 * import commands itself. An entry gives a command name, the names of its arguments, usually the
 * pool it runs on, and a small lambda that forwards the typed arguments and returns the result or
 * the error text. The lambdas capture nothing, so no state is kept here between calls.
 */
#include "library/register_commands.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/library_context.hpp"
#include "commands/command_registry.hpp"
#include "dcc/blender_release_install.hpp"
#include "library/blender_reorganization.hpp"
#include "library/blender_reorganization_commands.hpp"
#include "library/category_commands.hpp"
#include "library/category_sections.hpp"
#include "library/desktop_sync.hpp"
#include "library/library_access.hpp"
#include "library/library_database.hpp"
#include "library/import_analysis.hpp"
#include "library/import_rules.hpp"
#include "library/installed_plugin_listing.hpp"
#include "library/library_query_commands.hpp"
#include "library/linked_change_watch.hpp"
#include "library/linked_resource_commands.hpp"
#include "library/local_import.hpp"
#include "library/model_archive_conversion.hpp"
#include "library/plugin_favorites.hpp"
#include "library/plugin_package_commands.hpp"
#include "library/root_change.hpp"
#include "library/root_choice.hpp"
#include "library/resource_adoption.hpp"
#include "library/resource_record_changes.hpp"
#include "library/resource_records.hpp"
#include "library/settings_save.hpp"
#include "library/subcategory_commands.hpp"
#include "library/subcategory_moves.hpp"
#include "library/texture_previews.hpp"
#include "library/workspace_commands.hpp"
#include "preview/preview_cache.hpp"

namespace vantorel::library {

namespace {

// In this group and the ones below, the names in braces stand in the order of the lambda's
// parameters, so the two must change together: here the third name, previewCacheProfile, fills the
// third parameter, profile. The app handle comes after them and has no name in the list, because
// it is not one of the caller's arguments.
void register_root_and_workspace_commands(commands::CommandRegistry& registry) {
    // A root change copies the whole library before it answers.
    registry.sync("set_manager_root_directory", {"rootDirectory", "migrationMode", "previewCacheProfile"},
                  commands::sync_on_pool,
                  [](std::string root, std::optional<std::string> mode, std::optional<std::string> profile,
                     platform::AppHandle& app) -> commands::Result<ManagerStorageInfo> {
                      // An optional without a value is passed on as such, which leaves the called
                      // function to tell a missing mode or profile from an empty one and to choose
                      // what applies then.
                      return change_library_root(app, root, std::move(mode), std::move(profile));
                  });
    // The parent and the folder name stay two arguments all the way into the library function; no
    // path is joined or checked here.
    registry.sync("set_manager_root_from_parent",
                  {"parentDirectory", "folderName", "migrationMode", "previewCacheProfile"}, commands::sync_on_pool,
                  [](std::string parent, std::string folder, std::optional<std::string> mode,
                     std::optional<std::string> profile, platform::AppHandle& app) -> commands::Result<ManagerStorageInfo> {
                      return change_library_root_from_parent(app, parent, folder, std::move(mode), std::move(profile));
                  });
    // The empty braces mean that the caller sends nothing. The lambda takes no app handle either:
    // a handler lists the handle only when it needs it, as the picker below does.
    registry.sync("list_manager_root_candidates", {}, commands::sync_on_pool,
                  []() -> commands::Result<std::vector<ManagerRootCandidate>> {
                      return list_manager_root_candidates();
                  });
    // The picker blocks its thread until the user closes it.
    registry.sync("select_manager_root_directory", {}, commands::sync_on_pool,
                  [](platform::AppHandle& app) -> commands::Result<std::optional<std::string>> {
                      // The return type keeps three outcomes apart: a path, no path without an
                      // error, and an error text. Code that handles the answer must not take the
                      // empty optional for a failure.
                      return select_manager_root_directory(app);
                  });
    // Both read the library records and write settings files.
    registry.sync("collect_desktop_sync_settings", {"syncTypes"}, commands::sync_on_pool,
                  [](std::vector<std::string> sync_types, platform::AppHandle& app) -> commands::Result<DesktopSyncSettings> {
                      return collect_desktop_sync_settings(app, sync_types);
                  });
    // Takes the same type that collect_desktop_sync_settings answers, so a change to
    // DesktopSyncSettings alters what one command sends and what the other accepts. The answer is
    // the storage information and not the settings.
    registry.sync("apply_desktop_sync_settings", {"settings"}, commands::sync_on_pool,
                  [](DesktopSyncSettings settings, platform::AppHandle& app) -> commands::Result<ManagerStorageInfo> {
                      return apply_desktop_sync_settings(app, settings);
                  });
    // Answers the same type as the commands that change the root, the workspaces or the renderers,
    // so a page can treat a fresh read and the answer to a change alike.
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
    registry.sync("set_enabled_renderers", {"workspace", "renderers"}, commands::sync_on_pool,
                  [](std::string workspace, std::vector<std::string> renderers) -> commands::Result<ManagerStorageInfo> {
                      return set_enabled_renderers(workspace, renderers);
                  });
}

// Each command of this group answers the whole category list and not just the entry it touched, so
// a page can replace its own list with the answer instead of patching it.
void register_category_commands(commands::CommandRegistry& registry) {
    registry.sync("list_local_resource_categories", {}, commands::sync_on_pool,
                  []() -> commands::Result<CategoryList> { return list_local_resource_categories(); });
    // Wraps the one name in a list so that both create commands share add_categories and its
    // duplicate check. With A already stored, creating A answers 分类「A」已经存在 and saves nothing.
    registry.sync("create_local_resource_category", {"name"}, commands::sync_on_pool,
                  [](std::string name) -> commands::Result<CategoryList> { return add_categories({std::move(name)}); });
    registry.sync("create_local_resource_categories", {"names"}, commands::sync_on_pool,
                  [](std::vector<std::string> names) -> commands::Result<CategoryList> { return add_categories(names); });
    // Both names have the same type, so the compiler cannot catch a swap. The name list, the
    // lambda and the call below all keep the old name before the new one.
    registry.sync("rename_local_resource_category", {"oldName", "newName"}, commands::sync_on_pool,
                  [](std::string old_name, std::string new_name) -> commands::Result<CategoryList> {
                      return rename_local_resource_category(old_name, new_name);
                  });
    registry.sync("delete_local_resource_category", {"name"}, commands::sync_on_pool,
                  [](std::string name) -> commands::Result<CategoryList> { return delete_local_resource_category(name); });
    // The names sent here are merged with the stored list by the called function; they are not
    // simply written in its place.
    registry.sync("reorder_local_resource_categories", {"categories"}, commands::sync_on_pool,
                  [](std::vector<std::string> categories) -> commands::Result<CategoryList> {
                      return reorder_local_resource_categories(categories);
                  });
}

// Adoption and moves copy and move files; the tag commands create, rename and remove folders.
void register_adoption_and_subcategory_commands(commands::CommandRegistry& registry) {
    using Outcome = commands::Result<LocalResourceMoveOutcome>;
    using Lists = commands::Result<SubcategoryLists>;
    using Section = std::optional<std::string>;
    using Names = std::vector<std::string>;
    // Of the four arguments only the section may be without a value. The mode is passed on as
    // plain text and is not checked here, so an unknown word is for the called function to answer.
    registry.sync("adopt_local_resources_to_workspace", {"resourceIds", "subcategory", "section", "mode"},
                  commands::sync_on_pool,
                  [](Names ids, std::string subcategory, Section section, std::string mode) -> Outcome {
                      return adopt_local_resources_to_workspace(ids, subcategory, section, mode);
                  });
    // What to undo is told entirely by the items the caller sends; this layer remembers no earlier
    // adoption. The items therefore have to be kept by the caller for as long as an undo is
    // offered.
    registry.sync("revert_local_resource_adoption", {"undoItems"}, commands::sync_on_pool,
                  [](std::vector<LocalResourceMoveUndoItem> items) -> Outcome {
                      return revert_local_resource_adoption(items);
                  });
    // Unlike the tag commands below, this one names no category: the target is given by the
    // subcategory and the optional section alone.
    registry.sync("move_local_resources_to_subcategory", {"resourceIds", "subcategory", "section"},
                  commands::sync_on_pool, [](Names ids, std::string subcategory, Section section) -> Outcome {
                      return move_resources_to_subcategory(ids, subcategory, section);
                  });
    registry.sync("list_local_resource_subcategories", {}, commands::sync_on_pool,
                  []() -> Lists { return list_local_resource_subcategories(); });
    registry.sync("create_local_resource_subcategory", {"category", "name", "section"}, commands::sync_on_pool,
                  [](std::string category, std::string name, Section section) -> Lists {
                      // The single name becomes a one-element list, so this command and the plural
                      // one below go through the same function and follow the same rules.
                      return add_subcategories(category, {std::move(name)}, section);
                  });
    registry.sync("create_local_resource_subcategories", {"category", "names", "section"}, commands::sync_on_pool,
                  [](std::string category, Names names, Section section) -> Lists {
                      return add_subcategories(category, names, section);
                  });
    registry.sync("rename_local_resource_subcategory", {"category", "oldName", "newName", "section"},
                  commands::sync_on_pool,
                  [](std::string category, std::string old_name, std::string new_name, Section section) -> Lists {
                      // The first three arguments are all plain strings and would compile in any
                      // order, so keep category, old name, new name here and in the name list
                      // above.
                      return rename_local_resource_subcategory(category, old_name, new_name, section);
                  });
    registry.sync("reorder_local_resource_subcategories", {"category", "subcategories", "section"},
                  commands::sync_on_pool, [](std::string category, Names names, Section section) -> Lists {
                      return reorder_local_resource_subcategories(category, names, section);
                  });
    // Takes the same category, name and section as the delete command below, but answers
    // information in a type of its own. Nothing is held between the two calls, so the folder can
    // change after the information was read and before the delete runs.
    registry.sync("get_local_resource_subcategory_delete_info", {"category", "name", "section"},
                  commands::sync_on_pool,
                  [](std::string category, std::string name,
                     Section section) -> commands::Result<LocalResourceSubcategoryDeleteInfo> {
                      return get_local_resource_subcategory_delete_info(category, name, section);
                  });
    registry.sync("delete_local_resource_subcategory", {"category", "name", "deleteContents", "section"},
                  commands::sync_on_pool,
                  [](std::string category, std::string name, bool delete_contents, Section section) -> Lists {
                      // The flag sits between the name and the optional section, in the call as in
                      // the name list; it has no default, so the caller has to decide about the
                      // contents each time.
                      return delete_local_resource_subcategory(category, name, delete_contents, section);
                  });
}

// Record changes and linked resources read the library databases and rename or delete files.
void register_record_change_and_linked_commands(commands::CommandRegistry& registry) {
    using Record = commands::Result<LocalResourceFile>;
    using Records = commands::Result<std::vector<LocalResourceFile>>;
    registry.sync("rename_local_resource", {"resourceId", "title"}, commands::sync_on_pool,
                  [](std::string id, std::string title) -> Record { return rename_local_resource(id, title); });
    // One prefix serves all the ids; no title is sent per resource, so the single titles have to
    // be formed in the called function. The ids reach it in the order the caller sent them.
    registry.sync("rename_local_resources_batch", {"resourceIds", "prefix"}, commands::sync_on_pool,
                  [](std::vector<std::string> ids, std::string prefix) -> Records {
                      return rename_local_resources_batch(ids, prefix);
                  });
    // The flag is the wanted state and not a toggle, so sending the same value twice asks for the
    // same state.
    registry.sync("set_local_resource_common", {"resourceId", "favorite"}, commands::sync_on_pool,
                  [](std::string id, bool favorite) -> Record { return set_local_resource_common(id, favorite); });
    // The empty result type means that success carries no value: after a deletion there is no
    // record left to answer, and only a failure brings a text.
    registry.sync("delete_local_resource_file", {"resourceId"}, commands::sync_on_pool,
                  [](std::string id) -> commands::Result<> { return delete_local_resource_file(id); });
    registry.sync("list_linked_resource_files", {}, commands::sync_on_pool,
                  []() -> Records { return list_linked_resource_files(); });
    registry.sync("delete_linked_resource_file", {"resourceId"}, commands::sync_on_pool,
                  [](std::string id) -> commands::Result<> { return delete_linked_resource_file(id); });
    registry.sync("unlink_local_resources", {"resourceIds"}, commands::sync_on_pool,
                  [](std::vector<std::string> ids) -> commands::Result<LocalResourceUnlinkResult> {
                      return unlink_local_resources(ids);
                  });
    // The function given to on_blocking_pool is used when the blocking task itself fails, and
    // makes the text of that failure the command's error. An error returned by the lambda is a
    // separate way to fail. The optional in the answer allows success without a snapshot.
    registry.async("refresh_changed_linked_resources", {},
                   base::on_blocking_pool([](const std::string& cause) { return std::unexpected(cause); }),
                   []() -> commands::Result<std::optional<LocalResourceSnapshot>> {
                       // The context is read when the command runs and not at registration, so a
                       // change of library between two calls is seen. Both folders come from this
                       // one read and so belong to the same context.
                       const auto context = base::current_library_context();
                       return refresh_changed_linked_records(context.workspace_dir, context.shared_dir);
                   });
}

// The plug-in pages: installed plug-ins, Blender add-ons and favourites. They read the library
// databases and installed.json and delete plug-in folders, so none runs on the window's thread.
void register_plugin_commands(commands::CommandRegistry& registry) {
    using Plugins = std::vector<InstalledPlugin>;
    registry.sync("list_installed_plugins", {}, commands::sync_on_pool,
                  []() -> commands::Result<Plugins> { return list_installed_plugins(); });
    // Differs from the other async commands here: a failed blocking task answers an empty list and
    // no error, so the page gets no add-ons instead of a message. The listing can still return an
    // error of its own.
    registry.async("list_blender_installed_plugins", {}, base::on_blocking_pool([](const std::string&) {
                       return Plugins{};
                   }),
                   []() -> commands::Result<Plugins> { return list_blender_installed_plugins(); });
    registry.sync("set_plugin_resource_favorite", {"resourceId", "favorite"}, commands::sync_on_pool,
                  [](std::string resource_id, bool favorite) -> commands::Result<LocalResourceFile> {
                      return set_plugin_resource_favorite(resource_id, favorite);
                  });
    registry.sync("list_favorite_plugins", {}, commands::sync_on_pool,
                  []() -> commands::Result<std::vector<LocalResourceFile>> { return list_favorite_plugins(); });
    // A plug-in of this kind is described by its own fields, where the command above takes a
    // resource id. The version id may be absent. The answer is a resource record, the same type
    // that the favourites listing returns.
    registry.sync("set_legacy_plugin_favorite",
                  {"pluginId", "versionId", "slug", "title", "category", "fileType", "favorite"},
                  commands::sync_on_pool,
                  [](std::string plugin_id, std::optional<std::string> version_id, std::string slug, std::string title,
                     std::string category, std::string file_type, bool favorite) -> commands::Result<LocalResourceFile> {
                      // The braces fill one parameter object by position. Five of the seven values
                      // are plain strings, so a swapped pair such as slug and title would compile
                      // and store the wrong text; the order has to match the members of that
                      // object.
                      return set_legacy_plugin_favorite({std::move(plugin_id), std::move(version_id), std::move(slug),
                                                         std::move(title), std::move(category), std::move(file_type),
                                                         favorite});
                  });
    // Deletes add-on folders.
    registry.sync("uninstall_plugin", {"installDirectory"}, commands::sync_on_pool,
                  [](std::string install_directory) -> commands::Result<> { return uninstall_plugin(install_directory); });
    // Answers the installed plug-in in the same type as the entries of the plug-in listings, so a
    // page can add it to its list without reading the whole list again.
    registry.async("install_local_plugin_package", {"path", "blenderVersion"},
                   base::on_blocking_pool([](const std::string& cause) { return std::unexpected(cause); }),
                   [](std::string path, std::string blender_version) -> commands::Result<InstalledPlugin> {
                       return install_local_plugin_package(path, blender_version);
                   });
    // Uses the same pair of ids as set_legacy_plugin_favorite, again with a version id that may be
    // absent; both are passed on unchanged.
    registry.sync("remove_legacy_plugin_package_and_record", {"pluginId", "versionId"}, commands::sync_on_pool,
                  [](std::string plugin_id, std::optional<std::string> version_id) -> commands::Result<> {
                      return remove_legacy_plugin_package_and_record(plugin_id, version_id);
                  });
}

// The Blender asset reorganisation, its history and its undo.
void register_blender_reorganization_commands(commands::CommandRegistry& registry) {
    // Reads every history file and the library's records.
    registry.sync("blender_asset_reorganization_history", {}, commands::sync_on_pool,
                  []() -> commands::Result<nlohmann::json> { return blender_asset_reorganization_history(); });
    // Runs Blender; a failed blocking task answers its own text.
    registry.async("reorganize_blender_assets", {"resourceIds", "name", "mode", "runId", "outputDirectory"},
                   base::on_blocking_pool([](const std::string& cause) { return std::unexpected(cause); }),
                   [](std::vector<std::string> ids, std::string name, std::string mode, std::string run_id,
                      std::optional<std::string> output_directory,
                      std::shared_ptr<platform::AppHandle> app) -> commands::Result<BlenderAssetReorganizationResult> {
                       // The request is filled by position: ids, name, mode, run id, output
                       // directory. The handle goes along as a raw pointer, valid during the call
                       // because the lambda's shared pointer owns it. Code that kept this pointer
                       // after the call returned would need an owner of its own.
                       return start_blender_reorganization({std::move(ids), std::move(name), std::move(mode),
                                                            std::move(run_id), std::move(output_directory)},
                                                           app.get());
                   });
    // Reads the library records and canonicalises their files.
    registry.sync("preview_blender_asset_selection", {"resourceIds"}, commands::sync_on_pool,
                  [](std::vector<std::string> ids) -> commands::Result<nlohmann::json> {
                      // The answer is free-form JSON, so its field names are set by the called
                      // function alone. The compiler does not notice when one of them changes and
                      // the page still reads the old name.
                      return preview_blender_asset_selection(ids);
                  });
    // Only sets the running reorganisation's flag: answers at once.
    registry.sync("cancel_blender_library_operation", {"runId"}, [](std::string run_id) -> commands::Result<> {
        // The id is the one the caller gave to reorganize_blender_assets as runId. No pool is
        // asked for here, so a cancel does not have to wait for a free pool thread while long work
        // occupies them.
        return cancel_blender_library_operation(run_id);
    });
    // The picker blocks until it closes.
    registry.sync("select_blender_asset_output_directory", {}, commands::sync_on_pool,
                  [](platform::AppHandle& app) -> commands::Result<std::optional<std::string>> {
                      return select_blender_asset_output_directory(app);
                  });
    // Moves files back and rewrites the library records.
    registry.sync("undo_blender_asset_reorganization", {"id"}, commands::sync_on_pool,
                  [](std::string id) -> commands::Result<> { return undo_blender_asset_reorganization(id); });
}

}  // namespace

// The gate and the hooks are set before the registrations, so no command registered here can run
// without them. Keep them first when adding commands.
void register_commands(commands::CommandRegistry& registry) {
    // The Blender install (below this layer) holds the root-migration gate while it runs.
    dcc::set_library_access_gate([]() -> std::expected<dcc::LibraryAccessHold, std::string> {
        auto access = try_enter_library_access();
        // A refused entry is handed on as its text, so the install learns the reason instead of
        // receiving a hold.
        if (!access) return std::unexpected(std::move(access.error()));
        // The guard is moved into shared ownership and lives until the last copy of the hold is
        // dropped. The install can thus keep the library entered for its whole run without knowing
        // the guard's type.
        return std::make_shared<LibraryAccessGuard>(std::move(*access));
    });
    // The preview cache commands write the settings and drop a disabled workspace's caches.
    preview::set_preview_cache_library_hooks({
        .save_settings = save_manager_settings,
        .forget_workspace_library =
            [](const std::filesystem::path& workspace_dir) {
                // Caches and the note of a prepared database are two separate things kept for a
                // workspace folder, so both calls are needed; one alone would leave the other
                // behind for that folder.
                invalidate_library_caches(workspace_dir);
                forget_prepared_database(workspace_dir);
            },
    });
    // The query commands are defined outside this file, while the six groups after them are the
    // local functions above. The groups share nothing but the registry, so none relies on another
    // having run first.
    register_library_query_commands(registry);
    register_root_and_workspace_commands(registry);
    register_category_commands(registry);
    register_adoption_and_subcategory_commands(registry);
    register_record_change_and_linked_commands(registry);
    register_blender_reorganization_commands(registry);
    register_plugin_commands(registry);
    // The library pages' missing previews are made at once, on the blocking pool.
    registry.async("ensure_local_resource_previews", {"resourceIds", "thumbnailOnly"},
                   base::on_blocking_pool([](const std::string& cause) { return std::unexpected(cause); }),
                   [](std::vector<std::string> ids, bool thumbnail_only) -> commands::Result<std::vector<LocalResourceFile>> {
                       // The answer consists of records and not of image data, so a page takes the
                       // previews from the records it gets back. The thumbnail flag is passed on
                       // as it came.
                       return ensure_local_resource_previews(ids, thumbnail_only);
                   });
    registry.sync("list_local_resource_sections", {}, commands::sync_on_pool,
                  []() -> commands::Result<ResourceSections> { return list_local_resource_sections(); });
    registry.sync("create_local_resource_section", {"category", "name", "renderer"}, commands::sync_on_pool,
                  [](std::string category, std::string name,
                     std::optional<std::string> renderer) -> commands::Result<ResourceSections> {
                      // Only the renderer may be without a value. The answer is the complete set
                      // of sections, as in the listing above, and can replace the page's copy.
                      return create_local_resource_section(category, name, renderer);
                  });
    // Canonical keys of the dropped paths read the file system.
    registry.sync("filter_external_import_paths", {"paths"}, commands::sync_on_pool,
                  [](std::vector<std::string> paths) -> commands::Result<std::vector<std::string>> {
                      return filter_external_import_paths(paths);
                  });
    // Takes no arguments, so a page cannot limit the conversion to a selection of resources. The
    // result type reports on the run as a whole.
    registry.async("convert_non_zip_model_archives_to_zip", {},
                   base::on_blocking_pool([](const std::string& cause) { return std::unexpected(cause); }),
                   []() -> commands::Result<ModelArchiveConversionResult> {
                       return convert_all_non_zip_model_archives();
                   });
    // The analysis reads the file system and may run a Blender scan.
    // A run id from the page asks for one progress event per file analysed.
    registry.async("analyze_local_import_paths", {"paths", "category", "section", "runId"},
                   base::on_blocking_pool([](const std::string& cause) { return std::unexpected(cause); }),
                   [](std::vector<std::string> paths, std::optional<std::string> category,
                      std::optional<std::string> section, std::optional<std::string> run_id,
                      std::shared_ptr<platform::AppHandle> app) -> commands::Result<std::vector<LocalImportCandidate>> {
                       // The handle is dereferenced without a check, so the registry has to supply
                       // one. The lambda's own shared pointer keeps it alive until the analysis
                       // returns, however long that takes.
                       return analyze_local_import_paths_for_run(paths, category, section, run_id, *app);
                   });
    // The picker blocks until it closes.
    registry.sync("select_max_external_material_files", {}, commands::sync_on_pool,
                  [](platform::AppHandle& app) -> commands::Result<std::vector<std::string>> {
                      return select_max_external_material_files(app);
                  });
    // The run id is a plain string here, whereas the analysis above takes an optional one: an
    // import has to be given an id, and only the context may be left without a value.
    registry.async("import_local_items", {"items", "runId", "context"},
                   base::on_blocking_pool([](const std::string& cause) { return std::unexpected(cause); }),
                   [](std::vector<LocalImportRequest> items, std::string run_id,
                      std::optional<ResourceTaskContext> context,
                      std::shared_ptr<platform::AppHandle> app) -> commands::Result<LocalImportResult> {
                       return run_local_import(items, run_id, context, *app);
                   });
}

}  // namespace vantorel::library
