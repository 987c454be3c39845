// The tray icon as a StatusNotifierItem of the program's own on the session bus.
//
// The item (org.kde.StatusNotifierItem at /StatusNotifierItem, under a bus name of its own)
// registers with the desktop's org.kde.StatusNotifierWatcher and exports its menu through
// libdbusmenu-glib at /MenuBar. It is not a menu-only item (ItemIsMenu is false): the host calls
// Activate on a left click, SecondaryActivate on a middle click and ContextMenu, or shows the
// exported menu, on a right click. The tool tip's title is the configured tooltip, the icon the
// configured image (ARGB32 pixmap). When the watcher restarts, the item registers again.
//
// Everything here runs on the main thread (the default main context), on the process's shared
// session bus connection, which libdbusmenu-glib uses as well.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell_types.hpp"

namespace vantorel::platform::gtk {

struct StatusNotifierHandlers {
    std::function<void(const TrayEvent&)> on_event;            // Activate, SecondaryActivate
    std::function<void(const std::string&)> on_menu_item;      // a chosen item of the exported menu
    std::function<void(std::int32_t, std::int32_t)> on_context_menu;  // ContextMenu (screen position)
};

class StatusNotifierItem {
public:
    // Creates, exports and registers the item. Fails with the reason when there is no session bus
    // or no watcher owns org.kde.StatusNotifierWatcher, or when the registration is refused; the
    // caller then uses another kind of tray icon.
    static std::expected<std::unique_ptr<StatusNotifierItem>, std::string> create(const std::string& id,
                                                                                 const std::string& tooltip,
                                                                                 const std::optional<Image>& icon,
                                                                                 const Menu& menu,
                                                                                 StatusNotifierHandlers handlers);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    // Replaces the exported menu as a whole.
    void set_menu(const Menu& menu);

    // The bus name the item registered with.
    const std::string& bus_name() const;

    struct State;

private:
    explicit StatusNotifierItem(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace vantorel::platform::gtk
