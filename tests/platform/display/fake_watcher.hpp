// A StatusNotifierWatcher of the test's own on the session bus that the environment names: it
// owns org.kde.StatusNotifierWatcher and records every RegisterStatusNotifierItem call (the
// service it names). It serves on a thread of its own, so that the test thread can run the shell.
#pragma once

#include <gio/gio.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/private_dbus.hpp"

namespace vantorel::test {

class FakeStatusNotifierWatcher {
public:
    FakeStatusNotifierWatcher() {
        static const GDBusInterfaceVTable vtable{&on_call, &on_property, nullptr, {}};
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        service_.emplace(BusService::Offer{address != nullptr ? address : "", "org.kde.StatusNotifierWatcher",
                                          "/StatusNotifierWatcher", introspection, &vtable, this});
    }
    ~FakeStatusNotifierWatcher() { service_.reset(); }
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

    mutable std::mutex mutex_;
    std::vector<std::string> registered_;
    // Last: it stops first.
    std::optional<BusService> service_;
};

}  // namespace vantorel::test
