#include "comfyui/download_agent.hpp"

#include <mutex>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace vantorel::comfyui {

namespace {

std::shared_ptr<const PinnedAgentSeams>& seams_slot() {
    static std::shared_ptr<const PinnedAgentSeams> seams = std::make_shared<const PinnedAgentSeams>();
    return seams;
}

std::mutex seams_mutex;

std::shared_ptr<const PinnedAgentSeams> current_seams() {
    std::lock_guard lock(seams_mutex);
    return seams_slot();
}


}  // namespace

ScopedPinnedAgentSeams::ScopedPinnedAgentSeams(PinnedAgentSeams seams) {
    std::lock_guard lock(seams_mutex);
    previous_ = std::exchange(seams_slot(), std::make_shared<const PinnedAgentSeams>(std::move(seams)));
}

ScopedPinnedAgentSeams::~ScopedPinnedAgentSeams() {
    std::lock_guard lock(seams_mutex);
    seams_slot() = std::move(previous_);
}

std::shared_ptr<const PinnedAgentSeams> pinned_agent_seams() { return current_seams(); }

std::expected<base::HttpClientHandle, std::string> build_pinned_model_download_agent(
    const platform::Url& url, std::optional<std::chrono::seconds> connect, std::optional<std::chrono::seconds> total) {
    const auto seams = current_seams();
    const auto is_public = [&](const IpAddress& address) {
        return seams->is_public ? seams->is_public(address) : is_public_ip_address(address);
    };
    if (!url.host || url.host_text().empty()) return std::unexpected(std::string("模型下载地址缺少主机名。"));
    const auto port = url.port ? url.port : platform::default_port(url.scheme);
    if (!port) return std::unexpected(std::string("模型下载地址缺少有效端口。"));

    base::HttpClientSettings settings;
    settings.timeout = total ? std::chrono::milliseconds(*total) : std::chrono::milliseconds(pinned_download_total_timeout);
    settings.timeout_scope = base::TimeoutScope::whole_request;
    settings.connect_timeout = connect ? *connect : pinned_download_connect_timeout;
    settings.max_redirects = 0;
    settings.no_proxy = true;
    settings.user_agent = std::string(pinned_download_user_agent);
    settings.ca_file = seams->ca_file;
    settings.connect_to = seams->connect_to;

    if (const auto* v4 = std::get_if<platform::Url::Ipv4>(&*url.host)) {
        if (!is_public(*v4)) return std::unexpected(std::string("模型下载地址指向本机、内网或保留地址。"));
    } else if (const auto* v6 = std::get_if<platform::Url::Ipv6>(&*url.host)) {
        if (!is_public(*v6)) return std::unexpected(std::string("模型下载地址指向本机、内网或保留地址。"));
    } else {
        const std::string& name = std::get<std::string>(*url.host);
        auto resolved = seams->resolve ? seams->resolve(name, *port) : base::resolve_host_addresses(name, *port);
        if (!resolved) return std::unexpected(fmt::format("无法解析模型下载主机：{}", resolved.error()));
        if (resolved->empty()) return std::unexpected(std::string("模型下载主机没有可用地址。"));
        std::string pin = fmt::format("{}:{}:", name, *port);
        for (std::size_t i = 0; i < resolved->size(); ++i) {
            if (!is_public((*resolved)[i]))
                return std::unexpected(std::string("模型下载主机解析到了本机、内网或保留地址。"));
            if (i > 0) pin += ",";
            pin += base::ip_address_text((*resolved)[i], true);
        }
        settings.resolve.push_back(std::move(pin));
    }
    auto client = base::HttpClient::build(settings);
    if (!client) return std::unexpected(fmt::format("无法创建安全下载连接：{}", client.error()));
    return std::move(*client);
}

}  // namespace vantorel::comfyui
