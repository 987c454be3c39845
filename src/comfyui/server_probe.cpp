#include "comfyui/server_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "comfyui/local_client.hpp"
#include "platform/unique_fd.hpp"

namespace vantorel::comfyui {

bool probe_comfyui_api(std::uint16_t port) {
    const auto client = build_comfyui_local_client(comfyui_probe_timeout);
    if (!client) return false;
    base::HttpRequest request;
    request.url = comfyui_server_url(port) + "/system_stats";
    const auto reply = read_comfyui_response_limited(**client, std::move(request), comfyui_response_limit);
    if (!reply || reply->status < 200 || reply->status > 299 || !reply->body) return false;
    const auto body = nlohmann::json::parse(*reply->body, nullptr, false);
    return body.is_object() && (body.contains("system") || body.contains("devices"));
}

bool is_local_port_available(std::uint16_t port) {
    const platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return false;
    const int reuse = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
    return ::listen(socket.get(), 1) == 0;
}

}  // namespace vantorel::comfyui
