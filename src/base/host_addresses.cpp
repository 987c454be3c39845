#include "base/host_addresses.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include <fmt/format.h>

namespace vantorel::base {

namespace {

struct AddrInfoFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

std::expected<std::vector<IpAddress>, std::string> resolve_host_addresses(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        return std::unexpected(std::string(gai_strerror(rc)));
    const std::unique_ptr<addrinfo, AddrInfoFree> list(found);
    std::vector<IpAddress> addresses;
    for (const addrinfo* a = list.get(); a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            addresses.push_back(platform::Url::Ipv4{ntohl(in->sin_addr.s_addr)});
        } else if (a->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            platform::Url::Ipv6 six;
            for (int i = 0; i < 8; ++i)
                six.pieces[i] = static_cast<std::uint16_t>(in6->sin6_addr.s6_addr[2 * i] << 8 |
                                                           in6->sin6_addr.s6_addr[2 * i + 1]);
            addresses.push_back(six);
        }
    }
    return addresses;
}

std::string ip_address_text(const IpAddress& address, bool bracket_ipv6) {
    if (const auto* a = std::get_if<platform::Url::Ipv4>(&address)) {
        const std::uint32_t x = a->address;
        return fmt::format("{}.{}.{}.{}", x >> 24, (x >> 16) & 0xff, (x >> 8) & 0xff, x & 0xff);
    }
    platform::Url url;
    url.scheme = "https";
    url.host = std::get<platform::Url::Ipv6>(address);
    std::string text = url.host_text();  // compressed, in brackets
    if (!bracket_ipv6 && text.size() >= 2) text = text.substr(1, text.size() - 2);
    return text;
}

}  // namespace vantorel::base
