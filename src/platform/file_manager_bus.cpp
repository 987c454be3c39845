#include "platform/file_manager_bus.hpp"

#include <algorithm>
#include <chrono>

#include "platform/bus_connection.hpp"

namespace vantorel::platform {

bool file_manager_show_item(const std::string& uri, const FileManagerBus& bus) {
    const auto started = std::chrono::steady_clock::now();
    const auto address = bus.address.empty() ? BusConnection::session_bus_address() : std::optional(bus.address);
    if (!address) return false;
    const auto connection = BusConnection::open(*address, bus.timeout);
    if (!connection) return false;
    // The call gets what is left of the time-out.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const auto left = std::max(bus.timeout - spent, std::chrono::milliseconds(1));
    const gchar* uris[] = {uri.c_str(), nullptr};
    return connection
        ->call("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
               "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, left)
        .has_value();
}

}  // namespace vantorel::platform
