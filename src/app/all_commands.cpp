#include "app/all_commands.hpp"

#include "account/register_commands.hpp"
#include "account/session_tokens.hpp"
#include "app/asset_protocol_scope.hpp"
#include "app/desktop_icon_window.hpp"
#include "app/register_commands.hpp"
#include "app/tray.hpp"
#include "app/window_enumeration.hpp"
#include "comfyui/online_resource_download.hpp"
#include "comfyui/register_commands.hpp"
#include "dcc/blender_asset_command.hpp"
#include "dcc/blender_library/register_commands.hpp"
#include "dcc/max_material_drag.hpp"
#include "dcc/outbound_drag.hpp"
#include "dcc/register_commands.hpp"
#include "extensions/plugins/register_commands.hpp"
#include "extensions/register_commands.hpp"
#include "import/register_commands.hpp"
#include "library/root/library_layout.hpp"
#include "library/root/register_commands.hpp"
#include "library/root/root_change.hpp"
#include "library/store/library_access.hpp"
#include "library/store/library_file_utils.hpp"
#include "library/store/register_commands.hpp"
#include "library/store/resource_rows.hpp"
#include "preview/local_preview_worker.hpp"
#include "preview/max_batch_session.hpp"
#include "preview/max_material_job.hpp"
#include "preview/register_commands.hpp"
#include "preview/render_record_update.hpp"
#include "search/register_commands.hpp"
#include "system/input_method_guard.hpp"
#include "system/register_commands.hpp"
#include "update/native_core_migration.hpp"
#include "update/register_commands.hpp"
#include "update/update_download.hpp"
#include "update/update_launch.hpp"

namespace vantorel::app {

namespace {

// A library root laid out for the first time gets the shared native component migrated into it;
// the library, below the component integrity, reaches the migration through this hook, filled
// before the program's entry runs.
[[maybe_unused]] const bool native_core_migrated_with_the_layout = [] {
    library::set_native_core_migration(update::migrate_shared_native_core);
    return true;
}();

// The library store's listings and the installed plug-in list prepare the root's layout first;
// the layout is the root's work, above the store, which reaches it through this hook, filled
// before the program's entry runs as well.
[[maybe_unused]] const bool layout_prepared_before_listings = [] {
    library::install_library_layout_preparation();
    return true;
}();

}  // namespace

void register_all_commands(commands::CommandRegistry& registry) {
    // The Blender render (preview) reads and updates records through the library above it.
    preview::install_render_record_access();
    // The local preview queue (preview) starts the worker, which writes records, from the library.
    preview::install_local_preview_worker();
    // The 3ds Max batch session places its window found by the window enumeration here.
    preview::install_max_window_finder([](platform::AppHandle& app, std::uint32_t process_id) {
        VisibleProcessWindowContext context{std::nullopt, process_id};
        const auto visited = enumerate_top_level_windows(
            app, [&context](const platform::TopLevelWindow& window) { return find_visible_process_window(window, context); });
        return visited ? context.window : std::nullopt;
    });
    // The desktop sync commands of the library reach the desktop-icon window through this hook.
    install_desktop_icon_sync_hook();
    // The drag commands reach the window behaviour, the single-screen flag and the icon window's
    // drag pollers through this hook.
    install_drag_window_hooks();
    // Commands for Blender take the datablock kind of an asset from the library's record.
    dcc::set_bridge_resource_lookup(library::find_resource_record);
    // Texture drags accept the files the library's texture check accepts.
    dcc::set_texture_drag_file_check(library::check_max_texture_files);
    // Material drags pack the materials the preview loads, with the library's texture folders.
    dcc::set_max_material_drag_services(
        {preview::is_max_material_file_extension, library::material_texture_dirs, preview::max_material_loader_template});
    // A root change opens the new library to the asset protocol as the start-up does.
    library::set_library_asset_scope_hook(allow_library_assets_in_scope);
    // The update download holds the library access guard and opens the library to the asset
    // protocol again after a save.
    update::install_update_download_hooks(
        {[]() -> std::expected<update::LibraryAccessHold, std::string> {
             auto guard = library::try_enter_library_access();
             if (!guard) return std::unexpected(std::move(guard.error()));
             return std::make_shared<library::LibraryAccessGuard>(std::move(*guard));
         },
         allow_library_assets_in_scope});
    // Ending for an update restores the user's input state first, as every other exit does.
    update::set_update_exit_hook([](platform::AppHandle& app) {
        // The status it answers is for the settings page; nobody reads it on the way out.
        (void)system::pause_input_method_guard(app, system::GuardPauseOrigin::Automatic);
    });
    // The input-method guard refreshes the tray and opens its settings through the shell.
    system::install_input_method_guard_shell({&refresh_tray_menu, &show_main_window_and_emit_menu_action});
    // The ComfyUI online batch takes the signed-in account's token and the device id from here.
    comfyui::install_online_resource_account_services(
        {&account::cached_client_access_token, &account::load_or_create_client_device_id});
    app::register_commands(registry);
    library::register_store_commands(registry);
    library::register_root_commands(registry);
    library::register_import_commands(registry);
    preview::register_commands(registry);
    dcc::register_commands(registry);
    dcc::register_blender_library_commands(registry);
    search::register_commands(registry);
    comfyui::register_commands(registry);
    extensions::register_commands(registry);
    extensions::register_plugin_commands(registry);
    account::register_commands(registry);
    update::register_commands(registry);
    system::register_commands(registry);
}

std::expected<std::shared_ptr<const commands::Dispatcher>, std::string> build_desktop_dispatcher() {
    commands::CommandRegistry registry;
    register_all_commands(registry);
    auto dispatcher = commands::Dispatcher::build(std::move(registry));
    if (!dispatcher) return dispatcher;
    if (auto checked = commands::check_table_copy(**dispatcher, commands::embedded_command_table()); !checked)
        return std::unexpected(checked.error());
    return dispatcher;
}

}  // namespace vantorel::app
