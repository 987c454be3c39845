// The custom-node archive download: the repository lookup, the candidate addresses and the
// attempt at each candidate.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/http_clients.hpp"
#include "comfyui/custom_node_install.hpp"
#include "comfyui/download_agent.hpp"
#include "comfyui/local_client.hpp"
#include "comfyui/portable_release.hpp"
#include "platform/errno_text.hpp"
#include "platform/failure_log.hpp"
#include "platform/unique_fd.hpp"
#include "platform/url.hpp"

namespace vantorel::comfyui {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A client without proxy, with the test seams' trust and connection mapping.
base::HttpClientSettings github_client_settings(std::chrono::seconds connect, std::chrono::seconds total,
                                                long redirects) {
    base::HttpClientSettings settings;
    settings.timeout = total;
    settings.timeout_scope = base::TimeoutScope::whole_request;
    settings.connect_timeout = connect;
    settings.max_redirects = redirects;
    settings.redirect_protocols = "https";  // never from HTTPS down to plain HTTP
    settings.no_proxy = true;
    const auto seams = pinned_agent_seams();
    settings.ca_file = seams->ca_file;
    settings.connect_to = seams->connect_to;
    return settings;
}

// The repository's default branch from GitHub's API: a value when known, the missing-repository
// message on 404, none otherwise.
std::expected<std::optional<std::string>, std::string> lookup_default_branch(const base::HttpClient& client,
                                                                             std::string_view repo) {
    base::HttpRequest request;
    request.url = fmt::format("https://{}/repos/{}", comfyui_portable_endpoints()->api_host, repo);
    request.headers.push_back({"User-Agent", std::string(custom_node_lookup_user_agent)});
    auto reply = read_comfyui_response_limited(client, std::move(request), comfyui_response_limit);
    if (!reply) return std::optional<std::string>();
    if (reply->status == 404) return std::unexpected(std::string(custom_node_repository_missing_message));
    if (reply->status < 200 || reply->status > 299 || !reply->body) return std::optional<std::string>();
    const auto record = nlohmann::json::parse(*reply->body, nullptr, false);
    if (!record.is_object()) return std::optional<std::string>();
    const auto found = record.find("default_branch");
    if (found == record.end() || !found->is_string()) return std::optional<std::string>();
    std::string branch = found->get<std::string>();
    // A name that could change the address it goes into counts as unknown.
    if (!is_valid_branch_name(branch)) return std::optional<std::string>();
    return std::optional<std::string>(std::move(branch));
}

// The hosts the archive addresses are built on: GitHub's and the mirrors'.
bool is_configured_host(const platform::Url& url) {
    if (!url.host) return false;
    const auto endpoints = comfyui_portable_endpoints();
    const std::string host = url.host_text();
    if (host == endpoints->download_host || host == endpoints->api_host) return true;
    for (const auto& prefix : endpoints->download_mirror_prefixes) {
        const auto mirror = platform::parse_url(prefix);
        if (mirror && mirror->host && mirror->host_text() == host) return true;
    }
    return false;
}

// Sends GET and follows the redirects one hop at a time: each must stay on HTTPS, and a hop to a
// host other than the configured ones goes through a pinned client, which refuses a name that
// resolves to this machine, a private or a reserved address.
std::expected<std::unique_ptr<base::HttpStream>, std::string> open_following_redirects(
    const base::HttpClientHandle& client, const std::string& address) {
    auto current = platform::parse_url(address);
    if (!current) return std::unexpected(std::string("请求失败：下载地址无效"));
    base::HttpClientHandle hop_client = client;
    for (long redirects = 0;; ++redirects) {
        base::HttpRequest request;
        request.url = current->href();
        auto stream = base::HttpStream::open(hop_client, request);
        if (!stream) return std::unexpected(fmt::format("请求失败：{}", stream.error().message));
        const auto& head = (*stream)->head();
        if (!is_download_redirect_status(head.status)) return std::move(*stream);
        if (redirects >= custom_node_download_redirects)
            return std::unexpected(std::string("请求失败：重定向次数过多"));
        const auto location = head.header("Location");
        if (!location || !is_visible_ascii_location(*location))
            return std::unexpected(std::string("请求失败：重定向地址无效"));
        auto next = platform::parse_url(*location, *current);
        if (!next) return std::unexpected(std::string("请求失败：重定向地址无效"));
        if (next->scheme != "https")
            return std::unexpected(fmt::format("请求失败：重定向到了非 HTTPS 地址 {}", next->href()));
        stream->reset();
        if (is_configured_host(*next)) {
            hop_client = client;
        } else {
            auto pinned = build_pinned_model_download_agent(*next, custom_node_download_connect_timeout,
                                                            custom_node_download_total_timeout);
            if (!pinned) return std::unexpected(fmt::format("请求失败：重定向目标未通过校验（{}）", pinned.error()));
            hop_client = std::move(*pinned);
        }
        current = std::move(next);
    }
}

// One candidate: the archive file (created or truncated) holds the whole body, or the reason.
std::expected<void, std::string> try_custom_node_candidate(const base::HttpClientHandle& client,
                                                           const std::string& address,
                                                           const std::filesystem::path& archive) {
    auto stream = open_following_redirects(client, address);
    if (!stream) return std::unexpected(std::move(stream.error()));
    const long status = (*stream)->head().status;
    if (status < 200 || status > 299) return std::unexpected(fmt::format("HTTP {}", status));
    platform::UniqueFd file(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!file.valid()) return std::unexpected(fmt::format("无法创建临时文件：{}", platform::errno_text(errno)));
    std::vector<char> buffer(custom_node_read_size);
    std::uint64_t received = 0;
    for (;;) {
        auto n = (*stream)->read(buffer.data(), buffer.size());
        if (!n) return std::unexpected(fmt::format("下载中断：{}", n.error().message));
        if (*n == 0) break;
        received += *n;
        if (received > custom_node_archive_limit) return std::unexpected(std::string("节点包超过 500 MB 安全上限"));
        if (auto written = base::write_all(file.get(), archive, std::string_view(buffer.data(), *n)); !written)
            return std::unexpected(fmt::format("写入临时文件失败：{}", written.error().message()));
    }
    if (received < custom_node_archive_minimum)
        return std::unexpected(fmt::format("下载内容过小（{} 字节），可能不是有效 ZIP", received));
    return {};
}

}  // namespace

bool is_sound_github_repository(std::string_view repo) {
    const auto slash = repo.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view owner = repo.substr(0, slash);
    const std::string_view name = repo.substr(slash + 1);
    if (owner.empty() || name.empty() || owner == "." || owner == ".." || name == "." || name == "..") return false;
    for (char c : owner)
        if (!is_ascii_alnum(c) && c != '-') return false;
    for (char c : name)
        if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
    return true;
}

bool is_valid_branch_name(std::string_view branch) {
    if (branch.empty() || branch.find("..") != std::string_view::npos) return false;
    for (unsigned char c : branch)
        if (c < 0x20 || c == 0x7f || c == ' ' || std::string_view("~^:?*[\\").find(static_cast<char>(c)) !=
                                                    std::string_view::npos)
            return false;
    if (branch.front() == '/' || branch.front() == '-' || branch.back() == '/') return false;
    return !branch.ends_with(".lock");
}

std::vector<std::string> custom_node_archive_candidates(std::string_view repo,
                                                        const std::optional<std::string>& default_branch) {
    const auto endpoints = comfyui_portable_endpoints();
    std::vector<std::string> branches;
    if (default_branch)
        branches.push_back(*default_branch);
    else
        branches = {"main", "master"};
    std::vector<std::string> candidates;
    for (const auto& branch : branches) {
        std::string encoded;
        std::size_t start = 0;
        for (;;) {
            const auto slash = branch.find('/', start);
            encoded += platform::percent_encode(std::string_view(branch).substr(start, slash - start),
                                                platform::PercentEncodeSet::Component);
            if (slash == std::string::npos) break;
            encoded += '/';
            start = slash + 1;
        }
        const std::string direct =
            fmt::format("https://{}/{}/archive/refs/heads/{}.zip", endpoints->download_host, repo, encoded);
        for (const auto& prefix : endpoints->download_mirror_prefixes) candidates.push_back(prefix + direct);
        candidates.push_back(direct);
    }
    return candidates;
}

std::expected<std::filesystem::path, std::string> fetch_custom_node_archive(std::string_view repo,
                                                                            std::string_view package_name,
                                                                            const std::filesystem::path& work_folder) {
    // The repository goes into request paths: anything but the plain form is refused unasked.
    if (!is_sound_github_repository(repo)) return std::unexpected(std::string(custom_node_repository_missing_message));
    auto lookup = base::HttpClient::build(github_client_settings(
        custom_node_lookup_connect_timeout, custom_node_lookup_total_timeout, custom_node_lookup_redirects));
    if (!lookup) return std::unexpected(fmt::format("无法创建探测客户端：{}", lookup.error()));
    auto branch = lookup_default_branch(**lookup, repo);
    if (!branch) return std::unexpected(std::move(branch.error()));
    const auto candidates = custom_node_archive_candidates(repo, *branch);

    // Redirects are followed hop by hop (open_following_redirects), never by the client.
    auto download = base::HttpClient::build(
        github_client_settings(custom_node_download_connect_timeout, custom_node_download_total_timeout, 0));
    if (!download) return std::unexpected(fmt::format("无法创建下载客户端：{}", download.error()));
    const std::filesystem::path archive = work_folder / (std::string(package_name) + ".zip");
    std::string last_error;
    for (const auto& address : candidates) {
        auto attempt = try_custom_node_candidate(*download, address, archive);
        if (attempt) return archive;
        last_error = fmt::format("{}：{}", address, attempt.error());
    }
    platform::log_failure(base::remove_path_if_exists(archive), "[comfyui] removing the failed node archive {}",
                          archive.string());
    return std::unexpected(fmt::format("所有下载源均失败：{}", last_error));
}

}  // namespace vantorel::comfyui
