// The node definitions of the running ComfyUI server (GET /object_info): an object keyed by node
// class name, answered as the server sent it. The conversion, submission, application inputs and
// missing-node checks read it; this fetch does not interpret it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "records/comfyui_installation_records.hpp"

namespace vantorel::comfyui {

inline constexpr std::chrono::milliseconds node_definitions_timeout{4000};
// Installations with many custom nodes answer tens of megabytes; more than 32 MiB is refused.
inline constexpr std::uint64_t node_definitions_response_limit = 33'554'432;

// GET `url` (every trailing "/" removed) + "/object_info" with a fresh local client (0.5 s to
// connect, 4 s in all) and a 32 MiB limit. Fails with the client's build message, "无法读取 ComfyUI
// 节点参数定义：<cause>" (no answer), "ComfyUI 节点参数定义返回 HTTP <code reason>。" (a status outside
// 200-299), the limited reader's messages, or "ComfyUI 节点参数定义不是有效 JSON：<cause>".
std::expected<nlohmann::json, std::string> fetch_comfyui_node_definitions(const ComfyUiInstallation& installation);

}  // namespace vantorel::comfyui
