/*
 * Vets the download address of the preview scene and builds an HTTP client tied to the result. The
 * URL is checked first, then its host is looked up once, and the sorted addresses are judged as a
 * group: one unsuitable address refuses the whole download. The client is then given exactly those
 * addresses, so the connection does not depend on a second look-up that could answer differently.
 * The first failing step ends the work with its own message.
 */
#include "preview/scene_address_policy.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/vendor_site.hpp"

namespace vantorel::preview {
namespace {

constexpr const char* not_vendor_message = "3ds Max 高质量材质预览场景只允许从 Vantorel 官网 HTTPS 地址下载。";
constexpr const char* no_host_message = "3ds Max 高质量材质预览场景下载地址缺少主机名。";
constexpr const char* bad_port_message = "3ds Max 高质量材质预览场景下载地址端口无效。";
constexpr const char* tun_message =
    "3ds Max 高质量材质预览场景下载地址解析到了网络代理的 TUN 地址。请关闭网络代理的 TUN 模式后重试。";
constexpr const char* non_public_message = "3ds Max 高质量材质预览场景下载地址解析到了非公网地址，已停止下载。";

constexpr bool in_block(std::uint32_t address, std::uint32_t block, int prefix) {
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (address & mask) == block;
}

constexpr std::uint32_t v4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

bool is_public_ipv4(std::uint32_t address) {
    struct Block {
        std::uint32_t block;
        int prefix;
    };
    static constexpr Block non_public[] = {
        {v4(0, 0, 0, 0), 8},      {v4(10, 0, 0, 0), 8},     {v4(100, 64, 0, 0), 10}, {v4(127, 0, 0, 0), 8},
        {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12},  {v4(192, 0, 0, 0), 16},  {v4(192, 88, 99, 0), 24},
        {v4(192, 168, 0, 0), 16}, {v4(198, 18, 0, 0), 15},  {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
        {v4(224, 0, 0, 0), 3},
    };
    return std::none_of(std::begin(non_public), std::end(non_public),
                        [&](const Block& b) { return in_block(address, b.block, b.prefix); });
}

// The IPv4 address inside an IPv4-compatible (six zero groups) or IPv4-mapped (five zero groups,
// then 0xffff) IPv6 address.
std::optional<std::uint32_t> embedded_ipv4(const platform::Url::Ipv6& address) {
    const auto* p = address.pieces;
    if (p[0] != 0 || p[1] != 0 || p[2] != 0 || p[3] != 0 || p[4] != 0) return std::nullopt;
    if (p[5] != 0 && p[5] != 0xffff) return std::nullopt;
    return std::uint32_t{p[6]} << 16 | p[7];
}

}  // namespace

bool is_allowed_scene_url(const platform::Url& url) {
    return base::is_vendor_https_url(url) && url.username.empty() && url.password.empty() && !url.query &&
           !url.fragment;
}

bool is_proxy_tun_address(const IpAddress& address) {
    std::uint32_t ipv4 = 0;
    if (const auto* a = std::get_if<platform::Url::Ipv4>(&address)) {
        ipv4 = a->address;
    } else {
        const auto embedded = embedded_ipv4(std::get<platform::Url::Ipv6>(address));
        if (!embedded) return false;
        ipv4 = *embedded;
    }
    return in_block(ipv4, v4(198, 18, 0, 0), 15);
}

bool is_public_ip_address(const IpAddress& address) {
    if (const auto* a = std::get_if<platform::Url::Ipv4>(&address)) return is_public_ipv4(a->address);
    const auto& six = std::get<platform::Url::Ipv6>(address);
    // Has to come before the prefix tests, which look at the first pieces only; these are zero in
    // an embedded address, so it would pass as public.
    if (const auto embedded = embedded_ipv4(six)) return is_public_ipv4(*embedded);
    // "::" and "::1" have six zero groups: they were judged above as 0.0.0.0 and 0.0.0.1.
    const std::uint16_t first = six.pieces[0];
    // The mask drops the lowest bit of the first byte, so fc00 and fd00 both match.
    if ((first & 0xfe00) == 0xfc00) return false;                   // fc00::/7
    // The mask keeps ten bits: febf reduces to fe80 and feff to fec0.
    if ((first & 0xffc0) == 0xfe80 || (first & 0xffc0) == 0xfec0) return false;  // fe80::/10, fec0::/10
    if ((first & 0xff00) == 0xff00) return false;                   // ff00::/8
    if (first == 0x2001 && six.pieces[1] == 0x0db8) return false;   // 2001:db8::/32
    return true;
}

std::expected<SceneDownloadClient, std::string> build_scene_download_client(const platform::Url& url,
                                                                            const SceneClientOptions& options) {
    if (!is_allowed_scene_url(url)) return std::unexpected(std::string(not_vendor_message));
    // An https address always has both; the two checks stay for addresses of other schemes.
    if (!url.host || url.host_text().empty()) return std::unexpected(std::string(no_host_message));
    // An explicit port wins; otherwise https gives 443. The same number goes into the look-up and
    // the pinned entry.
    const auto port = url.port ? url.port : platform::default_port(url.scheme);
    if (!port) return std::unexpected(std::string(bad_port_message));
    const std::string host = url.host_text();

    auto resolved = options.resolver(host, *port);
    if (!resolved) return std::unexpected("无法解析 3ds Max 高质量材质预览场景下载地址：" + resolved.error());
    std::vector<IpAddress> addresses = std::move(*resolved);
    // Slot 0 holds the family, 0 or 1. IPv4 uses slot 1 and leaves the rest zero, IPv6 fills slots
    // 1 to 8, so comparing the arrays yields the order.
    const auto key = [](const IpAddress& a) {
        // IPv4 before IPv6, each in numeric order.
        std::array<std::uint32_t, 9> k{};
        if (const auto* four = std::get_if<platform::Url::Ipv4>(&a)) {
            k[1] = four->address;
        } else {
            k[0] = 1;
            for (int i = 0; i < 8; ++i) k[i + 1] = std::get<platform::Url::Ipv6>(a).pieces[i];
        }
        return k;
    };
    // `unique` removes only neighbouring duplicates, so the sort has to come first; it also makes
    // the pinned order independent of the resolver's.
    std::sort(addresses.begin(), addresses.end(), [&](const IpAddress& a, const IpAddress& b) { return key(a) < key(b); });
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());

    // These addresses are non-public as well, so this test must precede the general one for the
    // user to get the advice about TUN mode. It also applies when `address_admitted` is replaced.
    if (std::any_of(addresses.begin(), addresses.end(), is_proxy_tun_address))
        return std::unexpected(std::string(tun_message));
    // `all_of` is true for an empty list, hence the separate test for a look-up that returned
    // nothing.
    if (addresses.empty() || !std::all_of(addresses.begin(), addresses.end(), options.address_admitted))
        return std::unexpected(std::string(non_public_message));

    base::HttpClientSettings settings;
    settings.timeout = options.read_timeout;
    settings.timeout_scope = base::TimeoutScope::each_wait;
    // A redirect could lead to a host whose addresses were not checked.
    settings.max_redirects = 0;
    settings.connect_timeout = options.connect_timeout;
    // A proxy would make the connection itself, and the pinned addresses would no longer decide
    // where it goes.
    settings.no_proxy = true;
    settings.ca_file = options.ca_file;
    settings.buffer_size = options.buffer_size;
    settings.connect_to = options.connect_to;
    // Builds one entry of the form "host:443:a,b", with the vetted addresses separated by commas.
    std::string pinned = fmt::format("{}:{}:", host, *port);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i > 0) pinned += ',';
        pinned += base::ip_address_text(addresses[i], true);
    }
    settings.resolve = {std::move(pinned)};
    auto client = base::HttpClient::build(settings);
    if (!client) return std::unexpected("初始化 3ds Max 高质量材质预览场景下载器失败：" + client.error());
    return SceneDownloadClient{std::move(*client), std::move(addresses)};
}

}  // namespace vantorel::preview
