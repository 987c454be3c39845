// The pinned download client: built for one address, it connects only to the addresses its host
// name resolved to when it was built, each of them checked to be on the public internet, follows
// no redirect and uses no proxy. Every ComfyUI download from the internet goes through one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_clients.hpp"
#include "comfyui/model_urls.hpp"
#include "platform/url.hpp"

namespace vantorel::comfyui {

inline constexpr std::string_view pinned_download_user_agent = "Vantorel-ComfyUI-Dependency-Downloader/1";
inline constexpr std::chrono::seconds pinned_download_connect_timeout{10};
inline constexpr std::chrono::hours pinned_download_total_timeout{12};

// The addresses a host name resolves to, in the resolver's order, or the resolver's text.
using HostResolver = std::function<std::expected<std::vector<IpAddress>, std::string>(const std::string& host,
                                                                                       std::uint16_t port)>;

// What tests replace: the resolver, the public-address test (loopback admitted for the fake
// servers) and the client's trust and connection mapping (see base::HttpClientSettings).
struct PinnedAgentSeams {
    HostResolver resolve;  // getaddrinfo when empty
    std::function<bool(const IpAddress&)> is_public;  // is_public_ip_address when empty
    std::string ca_file;
    std::vector<std::string> connect_to;
};

// Replaces the seams for its lifetime (tests only).
class ScopedPinnedAgentSeams {
public:
    explicit ScopedPinnedAgentSeams(PinnedAgentSeams seams);
    ~ScopedPinnedAgentSeams();
    ScopedPinnedAgentSeams(const ScopedPinnedAgentSeams&) = delete;
    ScopedPinnedAgentSeams& operator=(const ScopedPinnedAgentSeams&) = delete;

private:
    std::shared_ptr<const PinnedAgentSeams> previous_;
};

// The seams in force; clients that are not pinned take only their trust and connection mapping.
std::shared_ptr<const PinnedAgentSeams> pinned_agent_seams();


// 301, 302, 303, 307 and 308: the redirects a download follows itself, one hop at a time.
inline bool is_download_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// True when every byte of a Location value is visible ASCII (0x20 to 0x7E) or a tab.
inline bool is_visible_ascii_location(std::string_view text) {
    for (unsigned char c : text)
        if ((c < 0x20 || c > 0x7e) && c != '\t') return false;
    return true;
}

// A client for `url` only: its host resolved once (an IP host is taken as it is), every address
// public, the connections pinned to them; User-Agent "Vantorel-ComfyUI-Dependency-Downloader/1",
// no proxy, no redirect, 10 s to connect, 12 h for a whole request. Fails with
// "模型下载地址缺少主机名。", "模型下载地址缺少有效端口。", "模型下载地址指向本机、内网或保留地址。",
// "无法解析模型下载主机：<cause>", "模型下载主机没有可用地址。",
// "模型下载主机解析到了本机、内网或保留地址。" or "无法创建安全下载连接：<cause>".
// `connect` and `total` replace the two time limits when given.
std::expected<base::HttpClientHandle, std::string> build_pinned_model_download_agent(
    const platform::Url& url, std::optional<std::chrono::seconds> connect = std::nullopt,
    std::optional<std::chrono::seconds> total = std::nullopt);

}  // namespace vantorel::comfyui
