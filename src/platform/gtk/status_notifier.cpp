#include "platform/gtk/status_notifier.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vantorel::platform::gtk {

namespace {

constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr int bus_timeout_ms = 5000;

constexpr const char* item_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

std::string error_text(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

}  // namespace

struct StatusNotifierItem::State {
    std::string id;
    std::string tooltip;
    std::optional<Image> icon;
    StatusNotifierHandlers handlers;
    GDBusConnection* bus = nullptr;
    guint object_id = 0;
    guint watch_id = 0;
    std::string name;
    DbusmenuServer* menu_server = nullptr;

    ~State() {
        if (menu_server != nullptr) g_object_unref(menu_server);
        if (watch_id != 0) g_bus_unwatch_name(watch_id);
        if (bus != nullptr) {
            if (object_id != 0) g_dbus_connection_unregister_object(bus, object_id);
            if (!name.empty()) {
                GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                              "org.freedesktop.DBus", "ReleaseName",
                                                              g_variant_new("(s)", name.c_str()), nullptr,
                                                              G_DBUS_CALL_FLAGS_NONE, bus_timeout_ms, nullptr, nullptr);
                if (reply != nullptr) g_variant_unref(reply);
            }
            g_object_unref(bus);
        }
    }

    // The image as the pixmaps that tray hosts read: ARGB32 in network byte order.
    GVariant* pixmaps() const {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
        if (icon && icon->width > 0 && icon->height > 0 &&
            icon->rgba.size() == std::size_t{icon->width} * icon->height * 4) {
            std::vector<std::uint8_t> argb(icon->rgba.size());
            for (std::size_t i = 0; i + 3 < icon->rgba.size(); i += 4) {
                argb[i] = icon->rgba[i + 3];
                argb[i + 1] = icon->rgba[i];
                argb[i + 2] = icon->rgba[i + 1];
                argb[i + 3] = icon->rgba[i + 2];
            }
            GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
            g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(icon->width),
                                  static_cast<gint32>(icon->height), bytes);
        }
        return g_variant_builder_end(&list);
    }

    GVariant* property(const char* property) const {
        const std::string_view p = property;
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string(id.c_str());
        if (p == "Title") return g_variant_new_string(tooltip.c_str());
        if (p == "Status") return g_variant_new_string("Active");
        if (p == "WindowId") return g_variant_new_int32(0);
        if (p == "IconPixmap") return pixmaps();
        if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap")
            return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
        if (p == "ToolTip") {
            return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                                 tooltip.c_str(), "");
        }
        if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (p == "Menu") return g_variant_new_object_path(menu_path);
        // IconThemePath, IconName, OverlayIconName, AttentionIconName, AttentionMovieName
        return g_variant_new_string("");
    }

    void call(const char* method, GVariant* parameters) const {
        const std::string_view m = method;
        if (m == "Scroll") return;
        gint32 x = 0, y = 0;
        g_variant_get(parameters, "(ii)", &x, &y);
        if (m == "ContextMenu") {
            if (handlers.on_context_menu) handlers.on_context_menu(x, y);
            return;
        }
        TrayEvent event;
        event.kind = TrayEvent::Kind::Click;
        event.button = m == "Activate" ? MouseButton::Left : MouseButton::Middle;
        event.state = ButtonState::Up;
        event.position = PhysicalPosition{x, y};
        if (handlers.on_event) handlers.on_event(event);
    }

    std::expected<void, std::string> register_with_watcher() const {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
            g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, bus_timeout_ms, nullptr,
            &error);
        if (reply == nullptr) return std::unexpected(error_text(error));
        g_variant_unref(reply);
        return {};
    }
};

namespace {

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    const auto* state = static_cast<const StatusNotifierItem::State*>(data);
    // Answered first: a handler may run a nested loop (a menu) or take a while.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    try {
        state->call(method, parameters);
    } catch (...) {
        // A handler's failure stays with it.
    }
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer data) {
    return static_cast<const StatusNotifierItem::State*>(data)->property(property);
}

// A restarted watcher learns of the item again.
void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    const auto* state = static_cast<const StatusNotifierItem::State*>(data);
    g_dbus_connection_call(state->bus, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", state->name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           bus_timeout_ms, nullptr, nullptr, nullptr);
}

struct ActivatedItem {
    const StatusNotifierItem::State* state;
    std::string id;
};

void on_item_activated(DbusmenuMenuitem*, guint, gpointer data) {
    const auto* item = static_cast<const ActivatedItem*>(data);
    if (!item->state->handlers.on_menu_item) return;
    try {
        item->state->handlers.on_menu_item(item->id);
    } catch (...) {
        // A menu handler's failure stays with it.
    }
}

void free_activated_item(gpointer data, GClosure*) { delete static_cast<ActivatedItem*>(data); }

DbusmenuMenuitem* menu_root(const StatusNotifierItem::State& state, const Menu& menu) {
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    for (const auto& entry : menu.items) {
        DbusmenuMenuitem* item = dbusmenu_menuitem_new();
        if (entry.kind == MenuItem::Kind::Separator) {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
        } else {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
            dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
            if (entry.kind == MenuItem::Kind::Check) {
                dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
                dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                                   entry.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                                 : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
            }
            g_signal_connect_data(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&on_item_activated),
                                  new ActivatedItem{&state, entry.id}, &free_activated_item, GConnectFlags{});
        }
        dbusmenu_menuitem_child_append(root, item);
        g_object_unref(item);
    }
    return root;
}

std::atomic<unsigned> items_made{0};

}  // namespace

StatusNotifierItem::StatusNotifierItem(std::unique_ptr<State> state) : state_(std::move(state)) {}

StatusNotifierItem::~StatusNotifierItem() = default;

std::expected<std::unique_ptr<StatusNotifierItem>, std::string> StatusNotifierItem::create(
    const std::string& id, const std::string& tooltip, const std::optional<Image>& icon, const Menu& menu,
    StatusNotifierHandlers handlers) {
    auto state = std::make_unique<State>();
    state->id = id;
    state->tooltip = tooltip;
    state->icon = icon;
    state->handlers = std::move(handlers);

    GError* error = nullptr;
    state->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (state->bus == nullptr) return std::unexpected("no session bus: " + error_text(error));

    // Without a watcher nobody would show the item.
    GVariant* owner = g_dbus_connection_call_sync(state->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", watcher_name), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, bus_timeout_ms, nullptr, &error);
    if (owner == nullptr) return std::unexpected("the session bus does not answer: " + error_text(error));
    gboolean watched = FALSE;
    g_variant_get(owner, "(b)", &watched);
    g_variant_unref(owner);
    if (!watched) return std::unexpected(std::string("no StatusNotifierWatcher on the session bus"));

    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(item_xml, &error);
    if (node == nullptr) return std::unexpected(error_text(error));
    static const GDBusInterfaceVTable vtable{&on_method_call, &on_get_property, nullptr, {}};
    state->object_id = g_dbus_connection_register_object(state->bus, item_path,
                                                         g_dbus_node_info_lookup_interface(node, item_interface),
                                                         &vtable, state.get(), nullptr, &error);
    g_dbus_node_info_unref(node);
    if (state->object_id == 0) return std::unexpected("cannot export the tray item: " + error_text(error));

    const std::string name =
        fmt::format("org.kde.StatusNotifierItem-{}-{}", static_cast<long>(::getpid()), ++items_made);
    GVariant* requested = g_dbus_connection_call_sync(state->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", name.c_str(), 4u /* do not queue */),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, bus_timeout_ms,
                                                      nullptr, &error);
    if (requested == nullptr) return std::unexpected("cannot take the tray item's bus name: " + error_text(error));
    guint32 outcome = 0;
    g_variant_get(requested, "(u)", &outcome);
    g_variant_unref(requested);
    if (outcome != 1) return std::unexpected("the tray item's bus name " + name + " is taken");
    state->name = name;

    state->menu_server = dbusmenu_server_new(menu_path);
    DbusmenuMenuitem* root = menu_root(*state, menu);
    dbusmenu_server_set_root(state->menu_server, root);
    g_object_unref(root);

    if (auto registered = state->register_with_watcher(); !registered)
        return std::unexpected("the StatusNotifierWatcher refused the tray item: " + registered.error());
    state->watch_id = g_bus_watch_name_on_connection(state->bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                     &on_watcher_appeared, nullptr, state.get(), nullptr);
    return std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(state)));
}

void StatusNotifierItem::set_menu(const Menu& menu) {
    DbusmenuMenuitem* root = menu_root(*state_, menu);
    dbusmenu_server_set_root(state_->menu_server, root);
    g_object_unref(root);
}

const std::string& StatusNotifierItem::bus_name() const { return state_->name; }

}  // namespace vantorel::platform::gtk
