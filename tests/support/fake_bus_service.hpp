// Small services of a test's own on a private bus (support/private_dbus.hpp): each owns one name and
// serves one object described by introspection XML on a thread of its own; FakeBusService answers
// every method call through the test's handler.
//
//   FakeBusService login1(bus.address(), "org.freedesktop.login1", "/org/freedesktop/login1", xml,
//                         [](const FakeBusService::Call& call) { return FakeBusService::Reply::value(nullptr); });
//   login1.calls()  ->  every call's method and its arguments printed by g_variant_print
#pragma once

#include <gio/gio.h>

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantorel::test {

// Serves one object (every interface its introspection names) under one well-known name on a bus,
// on a thread of its own with its own main context, so that the test's thread stays free. The
// vtable's callbacks run on that thread; `before_end` runs there too, once the loop has stopped and
// before the connection closes. FakeBusService below answers through a handler instead.
class BusService {
public:
    struct Offer {
        std::string address;
        std::string name;
        std::string path;
        const char* introspection = nullptr;
        const GDBusInterfaceVTable* vtable = nullptr;
        gpointer data = nullptr;
        std::function<void()> before_end{};
    };

    explicit BusService(Offer offer) : offer_(std::move(offer)) {
        std::promise<std::string> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, ready = std::move(ready)]() mutable { serve(ready); });
        const std::string failure = started.get();
        if (!failure.empty()) {
            thread_.join();
            throw std::runtime_error(offer_.name + ": " + failure);
        }
    }
    ~BusService() {
        // Queued on the service's context, so it also ends a loop that has not started running yet.
        g_main_context_invoke(
            context_,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

private:
    void serve(std::promise<std::string>& ready) {
        GMainContext* context = context_ = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            offer_.address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* node = connection ? g_dbus_node_info_new_for_xml(offer_.introspection, &error) : nullptr;
        std::vector<guint> registrations;
        bool registered = node != nullptr;
        for (GDBusInterfaceInfo** i = node ? node->interfaces : nullptr; registered && i && *i; ++i) {
            const guint id = g_dbus_connection_register_object(connection, offer_.path.c_str(), *i, offer_.vtable,
                                                               offer_.data, nullptr, &error);
            if (id == 0) registered = false;
            else registrations.push_back(id);
        }
        bool owned = false;
        if (registered) {
            GVariant* answer = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", offer_.name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
            if (answer != nullptr) {
                guint32 result = 0;
                g_variant_get(answer, "(u)", &result);
                owned = result == 1;  // primary owner
                g_variant_unref(answer);
            }
        }
        std::string failure;
        if (!owned) failure = error != nullptr ? error->message : "the name is taken";
        g_clear_error(&error);
        ready.set_value(failure);
        if (owned) g_main_loop_run(loop_);

        if (offer_.before_end) offer_.before_end();
        for (const guint id : registrations) g_dbus_connection_unregister_object(connection, id);
        if (node != nullptr) g_dbus_node_info_unref(node);
        if (connection != nullptr) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        // Let the last callbacks of the connection run before the context goes.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
        g_main_loop_unref(loop_);
        g_main_context_unref(context);
    }

    Offer offer_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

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
        : introspection_(std::move(introspection)), handler_(std::move(handler)) {
        static const GDBusInterfaceVTable vtable{&FakeBusService::method_call, nullptr, nullptr, {}};
        try {
            service_.emplace(BusService::Offer{address, name, std::move(path), introspection_.c_str(), &vtable, this,
                                               [this] {
                                                   for (auto* invocation : held_)
                                                       g_dbus_method_invocation_return_dbus_error(
                                                           invocation, "org.freedesktop.DBus.Error.Failed", "gone");
                                                   held_.clear();
                                               }});
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(std::string("fake bus service ") + e.what());
        }
    }
    ~FakeBusService() { service_.reset(); }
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

    std::string introspection_;
    Handler handler_;
    std::vector<GDBusMethodInvocation*> held_;  // the service's thread only
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    // Last: it stops first.
    std::optional<BusService> service_;
};

}  // namespace vantorel::test
