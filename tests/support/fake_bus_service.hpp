// A small service of a test's own on a private bus (support/private_dbus.hpp): it owns one name,
// serves one object described by introspection XML and answers every method call through the
// test's handler, on a thread of its own.
//
//   FakeBusService login1(bus.address(), "org.freedesktop.login1", "/org/freedesktop/login1", xml,
//                         [](const FakeBusService::Call& call) { return FakeBusService::Reply::value(nullptr); });
//   login1.calls()  ->  every call's method and its arguments printed by g_variant_print
#pragma once

#include <gio/gio.h>

#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantorel::test {

class FakeBusService {
public:
    struct Call {
        std::string interface;
        std::string method;
        std::string arguments;  // g_variant_print of the argument tuple
    };
    struct Reply {
        GVariant* value = nullptr;  // floating tuple, or nullptr for an empty reply
        std::string error_name;     // non-empty: answer this D-Bus error instead
        std::string error_message;
        bool never = false;  // answer nothing until the service goes (then an error)
        static Reply of(GVariant* value) { return Reply{value, {}, {}, false}; }
        static Reply error(std::string name, std::string message) {
            return Reply{nullptr, std::move(name), std::move(message), false};
        }
        static Reply no_answer() { return Reply{nullptr, {}, {}, true}; }
    };
    // Runs on the service's thread for every call, after the call was recorded.
    using Handler = std::function<Reply(const Call&)>;

    FakeBusService(const std::string& address, std::string name, std::string path, std::string introspection,
                   Handler handler)
        : name_(std::move(name)), path_(std::move(path)), introspection_(std::move(introspection)),
          handler_(std::move(handler)) {
        std::promise<std::string> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, address, ready = std::move(ready)]() mutable { serve(address, ready); });
        const std::string failure = started.get();
        if (!failure.empty()) {
            thread_.join();
            throw std::runtime_error("fake bus service " + name_ + ": " + failure);
        }
    }
    ~FakeBusService() {
        g_main_context_invoke(
            context_,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }
    FakeBusService(const FakeBusService&) = delete;
    FakeBusService& operator=(const FakeBusService&) = delete;

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The methods called so far, in order.
    std::vector<std::string> methods() const {
        std::vector<std::string> names;
        for (const auto& call : calls()) names.push_back(call.method);
        return names;
    }

private:
    static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeBusService*>(data);
        gchar* printed = g_variant_print(parameters, FALSE);
        Call call{interface, method, printed};
        g_free(printed);
        {
            std::lock_guard lock(self->mutex_);
            self->calls_.push_back(call);
        }
        Reply reply = self->handler_(call);
        if (reply.never) {
            self->held_.push_back(invocation);  // answered when the service goes
            return;
        }
        if (!reply.error_name.empty()) {
            if (reply.value != nullptr) g_variant_unref(g_variant_ref_sink(reply.value));
            g_dbus_method_invocation_return_dbus_error(invocation, reply.error_name.c_str(), reply.error_message.c_str());
            return;
        }
        g_dbus_method_invocation_return_value(invocation, reply.value);
    }

    void serve(const std::string& address, std::promise<std::string>& ready) {
        GMainContext* context = context_ = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* node = connection ? g_dbus_node_info_new_for_xml(introspection_.c_str(), &error) : nullptr;
        static const GDBusInterfaceVTable vtable{&FakeBusService::method_call, nullptr, nullptr, {}};
        std::vector<guint> registrations;
        bool registered = node != nullptr;
        for (GDBusInterfaceInfo** i = node ? node->interfaces : nullptr; registered && i && *i; ++i) {
            const guint id = g_dbus_connection_register_object(connection, path_.c_str(), *i, &vtable, this, nullptr, &error);
            if (id == 0) registered = false;
            else registrations.push_back(id);
        }
        bool owned = false;
        if (registered) {
            GVariant* answer = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", name_.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
            if (answer != nullptr) {
                guint32 result = 0;
                g_variant_get(answer, "(u)", &result);
                owned = result == 1;
                g_variant_unref(answer);
            }
        }
        std::string failure;
        if (!owned) failure = error != nullptr ? error->message : "the name is taken";
        g_clear_error(&error);
        ready.set_value(failure);
        if (owned) g_main_loop_run(loop_);

        for (auto* invocation : held_)
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "gone");
        held_.clear();
        for (const guint id : registrations) g_dbus_connection_unregister_object(connection, id);
        if (node != nullptr) g_dbus_node_info_unref(node);
        if (connection != nullptr) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
        g_main_loop_unref(loop_);
        g_main_context_unref(context);
    }

    std::string name_;
    std::string path_;
    std::string introspection_;
    Handler handler_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::vector<GDBusMethodInvocation*> held_;  // the service's thread only
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::thread thread_;
};

}  // namespace vantorel::test
