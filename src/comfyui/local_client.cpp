#include "comfyui/local_client.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vantorel::comfyui {

namespace {

constexpr std::string_view response_too_large = "ComfyUI 本地响应过大。";

}  // namespace

std::string comfyui_server_url(std::uint16_t port) { return fmt::format("http://{}:{}", "127.0.0.1", port); }

base::HttpClientSettings comfyui_local_client_settings(std::chrono::milliseconds total_timeout) {
    base::HttpClientSettings settings;
    settings.timeout = total_timeout;
    settings.timeout_scope = base::TimeoutScope::whole_request;
    settings.connect_timeout = comfyui_connect_timeout;
    settings.no_proxy = true;
    settings.max_redirects = 0;
    return settings;
}

std::expected<base::HttpClientHandle, std::string> build_comfyui_local_client(std::chrono::milliseconds total_timeout) {
    auto client = base::HttpClient::build(comfyui_local_client_settings(total_timeout));
    if (!client) return std::unexpected(fmt::format("无法创建 ComfyUI 本地连接：{}", client.error()));
    return std::move(*client);
}

std::expected<LimitedResponse, base::HttpError> read_comfyui_response_limited(const base::HttpClient& client,
                                                                              base::HttpRequest request,
                                                                              std::uint64_t limit,
                                                                              std::optional<long> unread_status) {
    std::optional<long> status;  // set once a reply's head has arrived
    bool too_large = false;
    bool left_unread = false;
    std::string body;
    request.on_head = [&](const base::HttpResponseHead& head) {
        status = head.status;
        body.clear();
        if (unread_status && head.status == *unread_status) {
            left_unread = true;
            return false;
        }
        const auto length = head.content_length();
        if (length && *length > limit) {
            too_large = true;
            return false;
        }
        return true;
    };
    const base::HttpBodyReader reader = [&](const base::HttpResponseHead&, std::string_view piece) {
        if (piece.size() > limit - body.size()) {
            too_large = true;  // limit + 1 bytes at most were taken in
            return false;
        }
        body.append(piece);
        return true;
    };
    auto head = client.send_streaming(request, reader);
    if (head) return LimitedResponse{head->status, std::move(body)};
    if (left_unread) return LimitedResponse{*status, std::string()};
    if (too_large) return LimitedResponse{status.value_or(0), std::unexpected(std::string(response_too_large))};
    if (status)
        return LimitedResponse{*status,
                               std::unexpected(fmt::format("读取 ComfyUI 本地响应失败：{}", head.error().message))};
    return std::unexpected(std::move(head.error()));
}

}  // namespace vantorel::comfyui
