// The gate for download addresses that are fetched without asking the user again: HTTPS only,
// no credentials or token-bearing query names, and hosts on the public internet only.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "base/host_addresses.hpp"
#include "platform/url.hpp"

namespace vantorel::comfyui {

using base::IpAddress;

// False for this-network, private, shared, loopback, link-local, protocol-assignment,
// documentation and benchmarking blocks and everything from 224.0.0.0 up.
bool is_public_ipv4_address(std::uint32_t address);
// IPv4 by the rule above; IPv4-mapped IPv6 by its IPv4 part; ::, ::1, fc00::/7, fe80::/9,
// ff00::/8 and 2001:db8::/32 are not public.
bool is_public_ip_address(const IpAddress& address);

// The parsed address, or the message that tells why it may not be fetched automatically.
// Pure: no name resolution.
std::expected<platform::Url, std::string> validate_model_download_url(std::string_view text);

}  // namespace vantorel::comfyui
