#include "dcc/bridge_status_list.hpp"

#include <mutex>

#include "dcc/blender_bridge_status.hpp"
#include "dcc/blender_installations.hpp"

namespace vantorel::dcc {

namespace {

std::mutex services_mutex;
std::optional<BridgeStatusServices> test_services;

}  // namespace

BridgeStatusServices default_bridge_status_services() {
    return {dcc::cached_blender_installations, dcc::collect_blender_bridge_status_list};
}

BridgeStatusServices active_bridge_status_services() {
    std::lock_guard lock(services_mutex);
    return test_services ? *test_services : default_bridge_status_services();
}

void set_bridge_status_services_for_test(std::optional<BridgeStatusServices> services) {
    std::lock_guard lock(services_mutex);
    test_services = std::move(services);
}

std::vector<BlenderBridgeStatus> cached_bridge_status_list(const BridgeStatusServices& services) {
    return services.statuses(services.installations(false));
}

}  // namespace vantorel::dcc
