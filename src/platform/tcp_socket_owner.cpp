#include "platform/tcp_socket_owner.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <vector>

namespace vantorel::platform {

namespace {

// The next white-space separated field of `line` from `pos` on; empty at the end.
std::string_view next_field(std::string_view line, std::size_t& pos) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
    return line.substr(start, pos - start);
}

template <typename Number>
bool parse_number(std::string_view text, int base, Number& value) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90": the address as the kernel prints it (the network-order word as a host
// integer) and the port in hexadecimal.
struct TableEndpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
};

std::optional<TableEndpoint> parse_table_endpoint(std::string_view text) {
    const auto colon = text.find(':');
    if (colon != 8) return std::nullopt;
    TableEndpoint endpoint;
    if (!parse_number(text.substr(0, colon), 16, endpoint.address)) return std::nullopt;
    if (!parse_number(text.substr(colon + 1), 16, endpoint.port)) return std::nullopt;
    return endpoint;
}

std::optional<TableEndpoint> table_form(const Ipv4Endpoint& endpoint) {
    in_addr address{};
    if (::inet_pton(AF_INET, endpoint.address.c_str(), &address) != 1) return std::nullopt;
    return TableEndpoint{address.s_addr, endpoint.port};
}

bool same(const TableEndpoint& a, const TableEndpoint& b) { return a.address == b.address && a.port == b.port; }

}  // namespace

std::optional<uid_t> tcp_socket_owner_in(std::string_view table, const Ipv4Endpoint& local, const Ipv4Endpoint& remote) {
    const auto wanted_local = table_form(local);
    const auto wanted_remote = table_form(remote);
    if (!wanted_local || !wanted_remote) return std::nullopt;
    std::size_t line_start = 0;
    while (line_start < table.size()) {
        std::size_t line_end = table.find('\n', line_start);
        if (line_end == std::string_view::npos) line_end = table.size();
        const std::string_view line = table.substr(line_start, line_end - line_start);
        line_start = line_end + 1;
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
        std::size_t pos = 0;
        std::string_view fields[8];
        for (auto& field : fields) field = next_field(line, pos);
        const auto line_local = parse_table_endpoint(fields[1]);
        const auto line_remote = parse_table_endpoint(fields[2]);
        if (!line_local || !line_remote) continue;  // the heading, or a line of another format
        if (!same(*line_local, *wanted_local) || !same(*line_remote, *wanted_remote)) continue;
        // A socket in TIME_WAIT is listed with uid 0 whoever owned it: not the live connection.
        if (fields[3] == "06") continue;
        uid_t uid = 0;
        if (!parse_number(fields[7], 10, uid)) return std::nullopt;
        return uid;
    }
    return std::nullopt;
}

std::optional<uid_t> tcp_socket_owner(const Ipv4Endpoint& local, const Ipv4Endpoint& remote) {
    std::ifstream in("/proc/net/tcp", std::ios::binary);
    if (!in) return std::nullopt;
    const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return tcp_socket_owner_in(table, local, remote);
}

}  // namespace vantorel::platform
