// The desktop side of the local Blender bridge: plain HTTP to the add-on inside a running
// Blender, on 127.0.0.1 at the bridge port, every request carrying this run's session token in
// the x-vantorel-bridge-token header. GET /health asks whether the bridge runs (and whether that
// Blender renders); POST /command carries "import_asset" and "reload_addon_presets".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/http_clients.hpp"
#include "records/blender_records.hpp"

namespace vantorel::dcc {

inline constexpr std::uint16_t default_bridge_port = 17378;

// VANTOREL_BRIDGE_PORT when it holds a decimal number from 1 to 65535, otherwise 17378. The
// add-on reads the same variable.
std::uint16_t bridge_port();

// "http://127.0.0.1:<port><path>".
std::string bridge_url(std::string_view path);

// The token after the shared native core passed its gate; "Bridge 安全会话尚未初始化，请重启
// Vantorel Manager。" before the token was created.
std::expected<std::string, std::string> current_bridge_session_token();

// "<major>.<minor>" from a health reply's `blenderVersion`: the first two "."-separated pieces,
// each an unsigned 32-bit decimal with an optional "+" and at most 100; none when they are not.
std::optional<std::string> bridge_blender_version_key(std::string_view blender_version);

// The health reply of a connected bridge whose deployed add-on passes its integrity check, or
// the message that tells why not.
std::expected<nlohmann::json, std::string> probe_bridge_health();

// Health first, then the prepared asset command to Blender; the add-on's reply object or a message.
std::expected<nlohmann::json, std::string> import_resource_to_blender(const BridgeAssetCommand& asset);

// Asks the add-on to read its presets file again (no health probe first).
std::expected<void, std::string> notify_blender_addon_presets();

enum class BridgeRenderState { rendering, not_rendering, unknown };

// Whether the Blender behind the bridge renders, from the `rendering` of its health reply (650 ms
// at most); unknown on any failure or a reply without a Boolean `rendering`.
BridgeRenderState probe_bridge_rendering();

// Tests: the command client used in place of the process-wide one while this lives.
class ScopedBridgeCommandClient {
public:
    explicit ScopedBridgeCommandClient(base::HttpClientHandle client);
    ~ScopedBridgeCommandClient();
    ScopedBridgeCommandClient(const ScopedBridgeCommandClient&) = delete;
    ScopedBridgeCommandClient& operator=(const ScopedBridgeCommandClient&) = delete;
};

}  // namespace vantorel::dcc
