// A D-Bus connection of our own to one message bus, and synchronous method calls on it, for the
// services this program asks over D-Bus (logind on the system bus, the input-method frameworks on
// the session bus). The connection is private (not GIO's shared one), so closing it never touches
// another user of the bus, and each call has its own time-out.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace vantorel::platform {

// An owned reference to a reply (or any GVariant); empty for a call without a reply body.
class VariantRef {
public:
    VariantRef() = default;
    explicit VariantRef(GVariant* value) : value_(value, &g_variant_unref) {}
    GVariant* get() const { return value_.get(); }
    explicit operator bool() const { return value_ != nullptr; }

private:
    std::shared_ptr<GVariant> value_;
};

// Why a call brought no answer: `unanswered` when nobody answered (no bus, nobody owns the name,
// the object or method does not exist there, no reply in time), otherwise the service answered
// with an error, whose text (without the D-Bus error name) is `message`.
struct BusFailure {
    bool unanswered = true;
    std::string message;
};

struct BusCallOptions {
    bool interactive = false;  // a polkit prompt may come up
    bool auto_start = true;    // the bus may start the service (false: an absent one stays absent)
};

class BusConnection {
public:
    // Connects to the bus at `address` (a D-Bus address text) within `timeout`.
    static std::expected<BusConnection, BusFailure> open(const std::string& address, std::chrono::milliseconds timeout);
    // The address of the session or the system bus as the environment gives it
    // (DBUS_SESSION_BUS_ADDRESS, DBUS_SYSTEM_BUS_ADDRESS, or the standard places); none when it has none.
    static std::optional<std::string> session_bus_address();
    static std::optional<std::string> system_bus_address();

    // Calls the method with `arguments` (a floating GVariant tuple, or nullptr) and waits up to
    // `timeout` for the reply, which must have `reply_type` (nullptr: any).
    std::expected<VariantRef, BusFailure> call(const char* destination, const char* path, const char* interface,
                                               const char* method, GVariant* arguments, const char* reply_type,
                                               std::chrono::milliseconds timeout, BusCallOptions options = {}) const;

    bool closed() const;
    GDBusConnection* get() const { return connection_.get(); }

private:
    explicit BusConnection(GDBusConnection* connection);
    std::shared_ptr<GDBusConnection> connection_;
};

}  // namespace vantorel::platform
