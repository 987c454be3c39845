// A StatusNotifierWatcher of the test's own on the session bus that the environment names: it
// owns org.kde.StatusNotifierWatcher and records every RegisterStatusNotifierItem call (the
// service it names). It serves on a thread of its own, so that the test thread can run the shell.
#pragma once

#include <gio/gio.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantorel::test {

class FakeStatusNotifierWatcher {
public:
    FakeStatusNotifierWatcher() {
        std::promise<std::string> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, ready = std::move(ready)]() mutable { serve(ready); });
        const std::string failure = started.get();
        if (!failure.empty()) {
            thread_.join();
            throw std::runtime_error("fake watcher: " + failure);
        }
    }
    ~FakeStatusNotifierWatcher() {
        g_main_context_invoke(
            context_,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }
    FakeStatusNotifierWatcher(const FakeStatusNotifierWatcher&) = delete;
    FakeStatusNotifierWatcher& operator=(const FakeStatusNotifierWatcher&) = delete;

    std::vector<std::string> registered() const {
        std::lock_guard lock(mutex_);
        return registered_;
    }

private:
    static constexpr const char* introspection = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeStatusNotifierWatcher*>(data);
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            std::lock_guard lock(self->mutex_);
            self->registered_.emplace_back(service);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                 GError**, gpointer data) {
        auto* self = static_cast<FakeStatusNotifierWatcher*>(data);
        const std::string_view p = property;
        if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (p == "ProtocolVersion") return g_variant_new_int32(0);
        std::lock_guard lock(self->mutex_);
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
        for (const auto& s : self->registered_) g_variant_builder_add(&list, "s", s.c_str());
        return g_variant_builder_end(&list);
    }

    void serve(std::promise<std::string>& ready) {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        std::string failure;
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        GDBusConnection* bus = address == nullptr ? nullptr
                                                  : g_dbus_connection_new_for_address_sync(
                                                        address,
                                                        static_cast<GDBusConnectionFlags>(
                                                            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                        nullptr, nullptr, &error);
        g_free(address);
        GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(introspection, &error) : nullptr;
        static const GDBusInterfaceVTable vtable{&on_call, &on_property, nullptr, {}};
        const guint object = node ? g_dbus_connection_register_object(bus, "/StatusNotifierWatcher",
                                                                       node->interfaces[0], &vtable, this, nullptr,
                                                                       &error)
                                  : 0;
        if (object != 0) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
            guint32 outcome = 0;
            if (reply != nullptr) {
                g_variant_get(reply, "(u)", &outcome);
                g_variant_unref(reply);
            }
            if (outcome != 1) failure = "cannot own org.kde.StatusNotifierWatcher";
        } else {
            failure = error != nullptr ? error->message : "no session bus";
        }
        g_clear_error(&error);
        ready.set_value(failure);
        if (failure.empty()) g_main_loop_run(loop_);
        if (object != 0) g_dbus_connection_unregister_object(bus, object);
        if (node != nullptr) g_dbus_node_info_unref(node);
        if (bus != nullptr) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<std::string> registered_;
};

}  // namespace vantorel::test
