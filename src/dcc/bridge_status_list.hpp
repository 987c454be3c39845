// The bridge status of every detected Blender installation.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/comfyui_records.hpp"
#include "records/render_records.hpp"

namespace vantorel::dcc {

// ---- DCC bridges -----------------------------------------------------------------------------

// The services behind the bridge status list (the real ones by default).
struct BridgeStatusServices {
    std::function<std::vector<BlenderInstallation>(bool force_refresh)> installations;
    std::function<std::vector<BlenderBridgeStatus>(const std::vector<BlenderInstallation>&)> statuses;
};

BridgeStatusServices default_bridge_status_services();

// The services `list_bridge_status` uses: those a test set, else the default ones.
BridgeStatusServices active_bridge_status_services();
void set_bridge_status_services_for_test(std::optional<BridgeStatusServices> services);

// The blocking work of `list_bridge_status`: the cached Blender installations (no forced
// detection), one bridge status per installation in their order; [] without installations.
std::vector<BlenderBridgeStatus> cached_bridge_status_list(
    const BridgeStatusServices& services = default_bridge_status_services());

}  // namespace vantorel::dcc
