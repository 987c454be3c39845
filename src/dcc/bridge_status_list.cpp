#include "dcc/bridge_status_list.hpp"

#include "dcc/blender_bridge_status.hpp"
#include "dcc/blender_installations.hpp"

namespace vantorel::dcc {

BridgeStatusServices default_bridge_status_services() {
    return {dcc::cached_blender_installations, dcc::collect_blender_bridge_status_list};
}

std::vector<BlenderBridgeStatus> cached_bridge_status_list(const BridgeStatusServices& services) {
    return services.statuses(services.installations(false));
}

}  // namespace vantorel::dcc
