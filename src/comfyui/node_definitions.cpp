/*
 * Asks the local ComfyUI server for its object_info document over HTTP and parses the reply as
 * JSON, with failures handed back as messages.
 */
#include "comfyui/node_definitions.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/http_status_text.hpp"
#include "comfyui/local_client.hpp"

namespace vantorel::comfyui {

std::expected<nlohmann::json, std::string> fetch_comfyui_node_definitions(const ComfyUiInstallation& installation) {
    const auto client = build_comfyui_local_client(node_definitions_timeout);
    if (!client) return std::unexpected(client.error());

    std::string_view base_url = installation.url;
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    base::HttpRequest request;
    request.url = fmt::format("{}/object_info", base_url);

    auto reply = read_comfyui_response_limited(**client, std::move(request), node_definitions_response_limit);
    if (!reply) return std::unexpected(fmt::format("无法读取 ComfyUI 节点参数定义：{}", reply.error().message));
    if (reply->status < 200 || reply->status > 299)
        return std::unexpected(fmt::format("ComfyUI 节点参数定义返回 HTTP {}。", base::http_status_text(reply->status)));
    // The body carries an error of its own, because reading it can fail after a good status. The
    // status goes first, so a 404 is reported as a 404.
    if (!reply->body) return std::unexpected(std::move(reply->body.error()));
    try {
        return nlohmann::json::parse(*reply->body);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(fmt::format("ComfyUI 节点参数定义不是有效 JSON：{}", error.what()));
    }
}

}  // namespace vantorel::comfyui
