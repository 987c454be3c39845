// Where the 3ds Max material preview scene may be downloaded from: an HTTPS address of the
// maker's web host only, whose name resolves to public internet addresses only (a network proxy in
// TUN mode answers look-ups with its own fake addresses), fetched by a client that can reach
// nothing but the addresses that were checked, with no proxy and no redirects.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "base/host_addresses.hpp"
#include "base/http_clients.hpp"
#include "platform/url.hpp"

namespace vantorel::preview {

using base::IpAddress;

// The vendor's HTTPS site with no user name, password, query or fragment.
bool is_allowed_scene_url(const platform::Url& url);

// 198.18.0.0/15, also inside an IPv4-compatible or IPv4-mapped IPv6 address.
bool is_proxy_tun_address(const IpAddress& address);

// False for this network, private, shared, loopback, link-local, 192.0.0.0/16, 192.88.99.0/24,
// benchmarking and documentation blocks, everything from 224.0.0.0 up, and for IPv6 the
// unspecified and loopback addresses, fc00::/7, fe80::/10, fec0::/10, ff00::/8, 2001:db8::/32
// and IPv4-compatible and IPv4-mapped addresses judged by their IPv4 part.
bool is_public_ip_address(const IpAddress& address);

// Name look-up: the addresses of host and port, or the resolver's error text.
using SceneResolver =
    std::function<std::expected<std::vector<IpAddress>, std::string>(const std::string& host, std::uint16_t port)>;


struct SceneClientOptions {
    SceneResolver resolver = base::resolve_host_addresses;
    // The public-address test of the checks; tests that serve on 127.0.0.1 pass their own.
    std::function<bool(const IpAddress&)> address_admitted = is_public_ip_address;
    std::chrono::milliseconds connect_timeout{15000};
    // Bounds the wait for the reply and each later wait for body data.
    std::chrono::milliseconds read_timeout{15000};
    long buffer_size = 131072;
    // A certificate file to trust instead of the system's store (tests).
    std::string ca_file;
    // Tests only: "host:443:127.0.0.1:port" entries that move the vetted connection to their server.
    std::vector<std::string> connect_to;
};

struct SceneDownloadClient {
    base::HttpClientHandle client;
    std::vector<IpAddress> addresses;  // the vetted addresses, sorted, without duplicates
};

// The address checks, the look-up and the pinned client; the message of the first failed step.
std::expected<SceneDownloadClient, std::string> build_scene_download_client(const platform::Url& url,
                                                                            const SceneClientOptions& options = {});

}  // namespace vantorel::preview
