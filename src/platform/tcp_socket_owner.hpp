// Who owns a local TCP connection's far end: the kernel's socket table (/proc/net/tcp) lists
// every IPv4 TCP socket of this network namespace with its owner's uid, so a client can tell
// whether the process that accepted its loopback connection runs as the same user.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::platform {

struct Ipv4Endpoint {
    std::string address;  // dotted decimal, such as "127.0.0.1"
    std::uint16_t port = 0;
};

// The uid of the socket whose local end is `local` and whose remote end is `remote`, read from
// text in the format of /proc/net/tcp; none when no such socket is listed or an address is not
// IPv4.
std::optional<uid_t> tcp_socket_owner_in(std::string_view table, const Ipv4Endpoint& local, const Ipv4Endpoint& remote);

// The same, read from /proc/net/tcp now.
std::optional<uid_t> tcp_socket_owner(const Ipv4Endpoint& local, const Ipv4Endpoint& remote);

}  // namespace vantorel::platform
