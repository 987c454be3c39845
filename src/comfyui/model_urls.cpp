#include "comfyui/model_urls.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/unicode_text.hpp"

namespace vantorel::comfyui {

namespace {

constexpr std::string_view credentials_message = "模型下载地址包含凭证或访问令牌，不能自动使用。";
constexpr std::string_view private_host_message = "模型下载地址指向本机、内网或保留地址。";
constexpr std::string_view not_public_name_message = "模型下载地址不是可公开解析的互联网主机。";

struct Ipv4Block {
    std::uint32_t base;
    int prefix;
};

constexpr std::uint32_t ipv4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

constexpr std::array<Ipv4Block, 13> non_public_ipv4_blocks{{
    {ipv4(0, 0, 0, 0), 8},
    {ipv4(10, 0, 0, 0), 8},
    {ipv4(100, 64, 0, 0), 10},
    {ipv4(127, 0, 0, 0), 8},
    {ipv4(169, 254, 0, 0), 16},
    {ipv4(172, 16, 0, 0), 12},
    {ipv4(192, 0, 0, 0), 24},
    {ipv4(192, 0, 2, 0), 24},
    {ipv4(192, 168, 0, 0), 16},
    {ipv4(198, 18, 0, 0), 15},
    {ipv4(198, 51, 100, 0), 24},
    {ipv4(203, 0, 113, 0), 24},
    {ipv4(224, 0, 0, 0), 3},
}};

bool is_credential_query_name(std::string_view raw_name) {
    std::string name(raw_name);
    std::ranges::replace(name, '+', ' ');
    name = platform::ascii_lowercase(platform::percent_decode(name));
    if (name.find("token") != std::string::npos || name.find("credential") != std::string::npos ||
        name.find("signature") != std::string::npos) {
        return true;
    }
    if (name.starts_with("x-amz-") || name.starts_with("x-goog-")) return true;
    static constexpr std::array<std::string_view, 9> exact{
        "key", "sig", "auth", "apikey", "policy", "api_key", "key-pair-id", "access_token",
        "authorization"};
    return std::ranges::find(exact, name) != exact.end();
}

bool query_carries_credentials(std::string_view query) {
    while (true) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (!pair.empty() && is_credential_query_name(pair.substr(0, pair.find('=')))) return true;
        if (amp == std::string_view::npos) return false;
        query.remove_prefix(amp + 1);
    }
}

}  // namespace

bool is_public_ipv4_address(std::uint32_t address) {
    return std::ranges::none_of(non_public_ipv4_blocks, [address](const Ipv4Block& block) {
        const std::uint32_t mask = ~std::uint32_t{0} << (32 - block.prefix);
        return (address & mask) == block.base;
    });
}

bool is_public_ip_address(const IpAddress& address) {
    if (const auto* v4 = std::get_if<platform::Url::Ipv4>(&address)) {
        return is_public_ipv4_address(v4->address);
    }
    const auto& p = std::get<platform::Url::Ipv6>(address).pieces;
    if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0 && p[5] == 0xFFFF) {
        return is_public_ipv4_address((std::uint32_t{p[6]} << 16) | p[7]);
    }
    const bool leading_zero = std::all_of(p, p + 7, [](std::uint16_t piece) { return piece == 0; });
    if (leading_zero && (p[7] == 0 || p[7] == 1)) return false;  // :: and ::1
    if ((p[0] & 0xFE00) == 0xFC00) return false;                 // unique local
    if ((p[0] & 0xFF80) == 0xFE80) return false;                 // link-local, former site-local
    if ((p[0] & 0xFF00) == 0xFF00) return false;                 // multicast
    if (p[0] == 0x2001 && p[1] == 0x0DB8) return false;          // documentation
    return true;
}

std::expected<platform::Url, std::string> validate_model_download_url(std::string_view text) {
    auto url = platform::parse_url(text);
    if (!url) return std::unexpected(fmt::format("模型下载地址无效：{}", "invalid URL"));
    if (url->scheme != "https") return std::unexpected(std::string("模型自动下载只接受 HTTPS 直链。"));
    if (!url->username.empty() || !url->password.empty() || url->fragment.has_value()) {
        return std::unexpected(std::string(credentials_message));
    }
    if (url->query && query_carries_credentials(*url->query)) {
        return std::unexpected(std::string(credentials_message));
    }
    if (!url->host) return std::unexpected(std::string("模型下载地址缺少主机名。"));
    if (const auto* v4 = std::get_if<platform::Url::Ipv4>(&*url->host)) {
        if (!is_public_ipv4_address(v4->address)) return std::unexpected(std::string(private_host_message));
        return std::move(*url);
    }
    // A bracketed IPv6 host is no IP text here and fails the name test for want of a dot.
    std::string name = url->host_text();
    while (name.ends_with('.')) name.pop_back();
    name = platform::ascii_lowercase(name);
    static constexpr std::array<std::string_view, 5> local_suffixes{".localhost", ".local", ".lan",
                                                                    ".internal", ".home"};
    const bool local = name == "localhost" || std::ranges::any_of(local_suffixes, [&](std::string_view s) {
                           return name.ends_with(s);
                       });
    if (name.find('.') == std::string::npos || local) {
        return std::unexpected(std::string(not_public_name_message));
    }
    return std::move(*url);
}

}  // namespace vantorel::comfyui
