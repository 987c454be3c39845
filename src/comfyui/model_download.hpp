// Fetching a model or resource address that passed the download address checks: every hop is
// checked again and sent through its own pinned client, redirects are followed here (at most
// eight), the user's vendor credentials go only with the first request to the vendor's own
// resource download link, and an error status or a declared length above the ceiling is refused
// before any body byte reaches the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_clients.hpp"
#include "platform/url.hpp"

namespace vantorel::comfyui {

// 128 GiB: the largest declared length a model download may have.
inline constexpr std::uint64_t model_download_size_ceiling = 137'438'953'472;
inline constexpr int max_model_download_redirects = 8;

// The signed-in user's vendor access token and this installation's device id.
struct ModelDownloadCredentials {
    std::string access_token;
    std::string device_id;
};

// True for https://{vendor site host}/api/v1/resources/{id}/download on port 443: no query, no
// trailing slash, exactly those five path segments with a non-empty id.
bool is_vendor_resource_download_url(const platform::Url& url);

// An accepted (2xx) reply whose body has not been handed out yet. It holds its pinned client and
// the transfer open until it is stopped or dropped; either ends the transfer and closes the
// connection. Used on one thread at a time.
class ModelDownloadResponse {
public:
    ModelDownloadResponse(std::unique_ptr<base::HttpStream> stream, platform::Url final_url);

    long status() const { return head_.status; }
    const std::vector<base::HttpHeader>& headers() const { return head_.headers; }
    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const { return head_.header(name); }
    // The exact length the reply declares; none without Content-Length or with a chunked body.
    std::optional<std::uint64_t> declared_length() const;
    // The address the reply came from, after the redirects.
    const platform::Url& final_url() const { return final_url_; }

    // The next piece of the body, up to `size` bytes, into `buffer`; 0 at its end; the transfer's
    // error when it failed, `aborted` once stopped.
    std::expected<std::size_t, base::HttpError> read(char* buffer, std::size_t size);
    // Ends the transfer between pieces and closes its connection.
    void stop();
    bool stopped() const { return !stream_; }

private:
    base::HttpResponseHead head_;
    std::unique_ptr<base::HttpStream> stream_;
    platform::Url final_url_;
};

// GET `url` (checked again with validate_model_download_url), a new pinned client per hop,
// redirects 301/302/303/307/308 followed with their Location resolved against the current
// address and checked like the first. `credentials` are sent as "Authorization: Bearer {token}"
// and "x-vantorel-device-id" on the first request only, and only when `url` is the vendor's
// resource download link. Fails with the address check's and the pinned client's messages,
// "下载模型失败：<cause>", "模型下载重定向次数过多。", "模型下载重定向缺少 Location。",
// "模型下载重定向地址不是有效文本。", "模型下载重定向地址无效：<cause>",
// "模型下载服务器返回 {code} {reason}。" or "模型文件超过 128 GiB 安全上限。".
std::expected<ModelDownloadResponse, std::string> request_model_download(
    const platform::Url& url, const std::optional<ModelDownloadCredentials>& credentials = std::nullopt);

}  // namespace vantorel::comfyui
