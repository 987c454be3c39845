// Shared steps of the DCC bridge and desktop sync code, and the adapters that turn optional
// values and low-level failures into texts.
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

#include "platform/guarded.hpp"
#include "records/comfyui_records.hpp"
#include "records/json_codec.hpp"
#include "records/render_records.hpp"

namespace vantorel::app {

// ---- DCC bridges -----------------------------------------------------------------------------

// The services behind the bridge status list (the real ones by default).
struct BridgeStatusServices {
    std::function<std::vector<BlenderInstallation>(bool force_refresh)> installations;
    std::function<std::vector<BlenderBridgeStatus>(const std::vector<BlenderInstallation>&)> statuses;
};
BridgeStatusServices default_bridge_status_services();

// The blocking work of `list_bridge_status`: the cached Blender installations (no forced
// detection), one bridge status per installation in their order; [] without installations.
std::vector<BlenderBridgeStatus> cached_bridge_status_list(
    const BridgeStatusServices& services = default_bridge_status_services());

// ---- desktop sync ----------------------------------------------------------------------------

// A member of the "names" object of a workspace's Blender export names file: (the trimmed member
// name cut to 200 characters, the trimmed "commonName" cut to 80 characters) when the value is
// an object whose "commonName" is text that is not blank; else none.
std::optional<std::pair<std::string, std::string>> export_name_entry(std::string_view member_name,
                                                                     const nlohmann::json& member_value);

// ---- optional values and failures ------------------------------------------------------------

std::optional<std::string> owned_text_or_none(std::optional<std::string_view> text);
// The path as text, invalid UTF-8 replaced by U+FFFD.
std::optional<std::string> lossy_string_or_none(const std::optional<std::filesystem::path>& path);
// The bytes as text when present and valid UTF-8.
std::optional<std::string> utf8_text_or_none(const std::optional<std::string>& bytes);
// The text, untrimmed, when it is not blank after trimming.
std::optional<std::string> non_blank_or_none(std::optional<std::string> text);

// The same results with the system error replaced by its display text: an operation without a
// value, one with a one-word value (such as a byte count), and a metadata read.
std::expected<void, std::string> io_error_to_message(const std::expected<void, std::error_code>& result);

template <class T>
std::expected<T, std::string> io_value_error_to_message(std::expected<T, std::error_code> result) {
    if (!result) return std::unexpected(result.error().message());
    return std::move(*result);
}

template <class Metadata>
std::expected<Metadata, std::string> metadata_error_to_message(std::expected<Metadata, std::error_code> result) {
    if (!result) return std::unexpected(result.error().message());
    return std::move(*result);
}

// The record as a JSON value; when writing it fails, a JSON string holding the failure's text.
template <class T>
std::optional<nlohmann::json> to_json_value_or_error_text(const std::optional<T>& record) {
    if (!record) return std::nullopt;
    try {
        return json::to_value(*record);
    } catch (const std::exception& error) {
        return nlohmann::json(error.what());
    }
}

// The library lock's guard, or "本地资源缓存正在更新" when the lock is poisoned.
std::expected<GuardedLock::Lock, std::string> local_resource_cache_lock_error(
    std::expected<GuardedLock::Lock, Poisoned> taken);

}  // namespace vantorel::app
