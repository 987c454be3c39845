// Internet addresses of a host name: the system's look-up and the text libcurl's address lists
// take.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "platform/url.hpp"

namespace vantorel::base {

using IpAddress = std::variant<platform::Url::Ipv4, platform::Url::Ipv6>;

// The addresses the system's resolver gives for host and port (IPv4 and IPv6, in its order), or
// the resolver's error text.
std::expected<std::vector<IpAddress>, std::string> resolve_host_addresses(const std::string& host, std::uint16_t port);

// "a.b.c.d", or the compressed IPv6 text, in brackets when `bracket_ipv6` (as a libcurl address
// list wants it).
std::string ip_address_text(const IpAddress& address, bool bracket_ipv6);

}  // namespace vantorel::base
