#include "platform/file_manager_bus.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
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

template <class T>
struct GObjectRef {
    T* object = nullptr;
    ~GObjectRef() {
        if (object != nullptr) g_object_unref(object);
    }
};

}  // namespace

bool file_manager_show_item(const std::string& uri, const FileManagerBus& bus) {
    GObjectRef<GCancellable> cancellable{g_cancellable_new()};
    CancelAfter deadline(cancellable.object, bus.timeout);
    GError* error = nullptr;

    gchar* address = bus.address.empty()
                         ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable.object, &error)
                         : g_strdup(bus.address.c_str());
    if (address == nullptr) {
        g_clear_error(&error);
        return false;
    }
    GObjectRef<GDBusConnection> connection{g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable.object, &error)};
    g_free(address);
    if (connection.object == nullptr) {
        g_clear_error(&error);
        return false;
    }

    const gchar* uris[] = {uri.c_str(), nullptr};
    const auto timeout_ms = static_cast<gint>(std::min<std::chrono::milliseconds::rep>(bus.timeout.count(), G_MAXINT));
    GVariant* reply = g_dbus_connection_call_sync(
        connection.object, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, timeout_ms, cancellable.object, &error);
    const bool shown = reply != nullptr;
    if (reply != nullptr) g_variant_unref(reply);
    g_clear_error(&error);
    g_dbus_connection_close_sync(connection.object, nullptr, nullptr);
    return shown;
}

}  // namespace vantorel::platform
