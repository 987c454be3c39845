// The one way this program talks to the local ComfyUI server: a client built for one operation
// (no proxy, 0.5 s to connect, the operation's total time-out, no redirect followed) and a reader
// that never holds more of an answer than the operation's byte limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/http_clients.hpp"

namespace vantorel::comfyui {

// The limit of every ordinary answer: 1 MiB.
inline constexpr std::uint64_t comfyui_response_limit = 1'048'576;

inline constexpr std::chrono::milliseconds comfyui_connect_timeout{500};

// "http://127.0.0.1:<port>", the base address of the local server, without a trailing slash.
std::string comfyui_server_url(std::uint16_t port);

// The settings of the local client with the given total time-out.
base::HttpClientSettings comfyui_local_client_settings(std::chrono::milliseconds total_timeout);

// A fresh client for one operation; "无法创建 ComfyUI 本地连接：<cause>" when it cannot be built.
std::expected<base::HttpClientHandle, std::string> build_comfyui_local_client(std::chrono::milliseconds total_timeout);

// A reply whose body was read under a limit. `body` is the whole body, or the reason it is not
// there: "ComfyUI 本地响应过大。" or "读取 ComfyUI 本地响应失败：<cause>".
struct LimitedResponse {
    long status = 0;
    std::expected<std::string, std::string> body;
};

// Sends the request and reads the reply's body under `limit` bytes: a reply that declares a
// length above the limit is refused before any of its body is read, otherwise at most limit + 1
// bytes are read and more than `limit` is refused. A failure before a reply arrived (no
// connection, time-out) is the client's error; any failure after it is the body's. A reply whose
// status is `unread_status` stops at its head: its body is never read and answers empty.
std::expected<LimitedResponse, base::HttpError> read_comfyui_response_limited(
    const base::HttpClient& client, base::HttpRequest request, std::uint64_t limit,
    std::optional<long> unread_status = std::nullopt);

}  // namespace vantorel::comfyui
