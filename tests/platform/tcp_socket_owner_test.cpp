// The owner of a TCP connection's far end from the kernel's socket table.
#include "platform/tcp_socket_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/unique_fd.hpp"

namespace vantorel::platform {
namespace {

// Two sockets of one loopback connection (ports 8080 and 50000, after an earlier one in TIME_WAIT) and a listener on 17378; the
// addresses as the kernel prints them on a little-endian machine.
constexpr std::string_view table =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:43E2 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11 1 0 100 0 0 10 0\n"
    "   1: 0100007F:1F90 0100007F:C350 06 00000000:00000000 03:00000F9C 00000000     0        0 0 3 0\n"
    "   2: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1001        0 12 1 0 20 4 30 10 -1\n"
    "   3: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 13 1 0 20 4 30 10 -1\n";

TEST(TcpSocketOwner, FindsTheSocketByBothEnds) {
    EXPECT_EQ(tcp_socket_owner_in(table, {"127.0.0.1", 8080}, {"127.0.0.1", 50000}), 1001u);
    EXPECT_EQ(tcp_socket_owner_in(table, {"127.0.0.1", 50000}, {"127.0.0.1", 8080}), 1000u);
    // The listener has no remote end; other ports and addresses are not found.
    EXPECT_EQ(tcp_socket_owner_in(table, {"127.0.0.1", 17378}, {"127.0.0.1", 50000}), std::nullopt);
    EXPECT_EQ(tcp_socket_owner_in(table, {"127.0.0.2", 8080}, {"127.0.0.1", 50000}), std::nullopt);
    EXPECT_EQ(tcp_socket_owner_in(table, {"::1", 8080}, {"::1", 50000}), std::nullopt);
    EXPECT_EQ(tcp_socket_owner_in(table, {"", 8080}, {"127.0.0.1", 50000}), std::nullopt);
    EXPECT_EQ(tcp_socket_owner_in("garbage\n\n", {"127.0.0.1", 8080}, {"127.0.0.1", 50000}), std::nullopt);
}

TEST(TcpSocketOwner, ALiveLoopbackConnectionBelongsToThisUser) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    sockaddr_in local{};
    length = sizeof local;
    ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&local), &length), 0);

    // The accepted end (still in the listener's queue) is listed with its owner.
    EXPECT_EQ(tcp_socket_owner({"127.0.0.1", ntohs(address.sin_port)}, {"127.0.0.1", ntohs(local.sin_port)}),
              ::getuid());
}

}  // namespace
}  // namespace vantorel::platform
