#include "platform/bus_connection.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

namespace vantorel::platform {

namespace {

// Cancels the request once the time-out has passed, unless it finished first.
class CancelAfter {
public:
    CancelAfter(GCancellable* cancellable, std::chrono::milliseconds timeout)
        : thread_([this, cancellable, timeout] {
              std::unique_lock lock(mutex_);
              if (!finished_changed_.wait_for(lock, timeout, [&] { return finished_; }))
                  g_cancellable_cancel(cancellable);
          }) {}
    ~CancelAfter() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        finished_changed_.notify_all();
        thread_.join();
    }
    CancelAfter(const CancelAfter&) = delete;
    CancelAfter& operator=(const CancelAfter&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable finished_changed_;
    bool finished_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

gint timeout_ms(std::chrono::milliseconds timeout) {
    return static_cast<gint>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 1, G_MAXINT));
}

// The remote errors that mean nobody is there to answer.
bool is_unanswered(const GError* error) {
    if (!g_dbus_error_is_remote_error(error)) return true;  // a local failure: no bus, closed, timed out
    gchar* name = g_dbus_error_get_remote_error(error);
    constexpr std::array<std::string_view, 10> absent{
        "org.freedesktop.DBus.Error.ServiceUnknown",   "org.freedesktop.DBus.Error.NameHasNoOwner",
        "org.freedesktop.DBus.Error.NoReply",          "org.freedesktop.DBus.Error.Timeout",
        "org.freedesktop.DBus.Error.TimedOut",         "org.freedesktop.DBus.Error.Disconnected",
        "org.freedesktop.DBus.Error.NoServer",         "org.freedesktop.DBus.Error.UnknownMethod",
        "org.freedesktop.DBus.Error.UnknownObject",    "org.freedesktop.DBus.Error.UnknownInterface",
    };
    const bool unanswered = name != nullptr && std::find(absent.begin(), absent.end(), std::string_view(name)) != absent.end();
    g_free(name);
    return unanswered;
}

BusFailure failure_of(GError* error) {
    BusFailure failure;
    if (error == nullptr) return failure;
    failure.unanswered = is_unanswered(error);
    g_dbus_error_strip_remote_error(error);
    failure.message = error->message != nullptr ? error->message : "";
    g_error_free(error);
    return failure;
}

std::optional<std::string> bus_address(GBusType type) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(type, nullptr, &error);
    g_clear_error(&error);
    if (address == nullptr) return std::nullopt;
    std::string text(address);
    g_free(address);
    return text;
}

}  // namespace

BusConnection::BusConnection(GDBusConnection* connection)
    : connection_(connection, [](GDBusConnection* c) {
          g_dbus_connection_close_sync(c, nullptr, nullptr);
          g_object_unref(c);
      }) {}

std::expected<BusConnection, BusFailure> BusConnection::open(const std::string& address, std::chrono::milliseconds timeout) {
    GCancellable* cancellable = g_cancellable_new();
    GError* error = nullptr;
    GDBusConnection* connection = nullptr;
    {
        // Connecting has no time-out of its own.
        CancelAfter deadline(cancellable, timeout);
        connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable, &error);
    }
    g_object_unref(cancellable);
    if (connection == nullptr) return std::unexpected(failure_of(error));
    return BusConnection(connection);
}

std::optional<std::string> BusConnection::session_bus_address() { return bus_address(G_BUS_TYPE_SESSION); }
std::optional<std::string> BusConnection::system_bus_address() { return bus_address(G_BUS_TYPE_SYSTEM); }

std::expected<VariantRef, BusFailure> BusConnection::call(const char* destination, const char* path,
                                                          const char* interface, const char* method,
                                                          GVariant* arguments, const char* reply_type,
                                                          std::chrono::milliseconds timeout, BusCallOptions options) const {
    int flags = G_DBUS_CALL_FLAGS_NONE;
    if (options.interactive) flags |= G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION;
    if (!options.auto_start) flags |= G_DBUS_CALL_FLAGS_NO_AUTO_START;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_.get(), destination, path, interface, method, arguments,
                                                  reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  static_cast<GDBusCallFlags>(flags), timeout_ms(timeout), nullptr, &error);
    if (reply == nullptr) return std::unexpected(failure_of(error));
    return VariantRef(reply);
}

bool BusConnection::closed() const { return g_dbus_connection_is_closed(connection_.get()); }

}  // namespace vantorel::platform
