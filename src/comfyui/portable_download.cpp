#include "comfyui/portable_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "comfyui/download_agent.hpp"
#include "comfyui/portable_release.hpp"
#include "platform/errno_text.hpp"
#include "platform/failure_log.hpp"
#include "platform/unique_fd.hpp"

namespace vantorel::comfyui {

namespace {

constexpr int max_package_redirects = 8;

PackageFetchFailure message_failure(std::string message) { return PackageFetchFailure{std::move(message)}; }

}  // namespace

bool is_release_asset_url(const platform::Url& url) {
    return url.scheme == "https" && url.host && url.host_text() == comfyui_portable_endpoints()->release_asset_host &&
           !url.port && url.username.empty() && url.password.empty() && !url.fragment;
}

bool is_package_host_url(const platform::Url& url, PackageHosts hosts) {
    if (is_release_asset_url(url)) return true;
    return hosts == PackageHosts::SourceArchives && url.scheme == "https" && url.host &&
           url.host_text() == comfyui_portable_endpoints()->source_archive_host && !url.port && url.username.empty() &&
           url.password.empty() && !url.fragment;
}

std::expected<PackageResponse, PackageFetchFailure> download_official_package(const platform::Url& url,
                                                                              std::optional<std::string_view> allowed_host,
                                                                              PackageHosts hosts) {
    platform::Url current = url;
    int redirects = 0;
    auto agent = build_pinned_model_download_agent(current);
    if (!agent) return std::unexpected(message_failure(std::move(agent.error())));
    for (;;) {
        base::HttpRequest request;
        request.url = current.href();
        auto response = base::HttpStream::open(std::move(*agent), request);
        if (!response) {
            if (redirects == 0) return std::unexpected(PackageFetchFailure{FirstRequestFailure{response.error()}});
            return std::unexpected(
                message_failure(fmt::format("下载 ComfyUI 官方安装包失败：{}", response.error().message)));
        }
        const auto& head = (*response)->head();
        if (is_download_redirect_status(head.status)) {
            if (redirects >= max_package_redirects)
                return std::unexpected(message_failure("ComfyUI 官方安装包重定向次数过多。"));
            const auto location = head.header("Location");
            if (!location) return std::unexpected(message_failure("ComfyUI 官方安装包重定向缺少地址。"));
            if (!is_visible_ascii_location(*location))
                return std::unexpected(message_failure("ComfyUI 官方安装包重定向地址无效。"));
            auto next = platform::parse_url(*location, current);
            if (!next) return std::unexpected(message_failure("ComfyUI 官方安装包重定向地址无效：invalid URL"));
            if (!is_package_host_url(*next, hosts))
                return std::unexpected(message_failure("ComfyUI 官方安装包重定向地址未通过校验。"));
            response->reset();  // the reply and its client go before the next hop's
            current = std::move(*next);
            agent = build_pinned_model_download_agent(current);
            if (!agent) return std::unexpected(message_failure(std::move(agent.error())));
            ++redirects;
            continue;
        }
        if (head.status < 200 || head.status > 299)
            return std::unexpected(message_failure(fmt::format("ComfyUI 官方安装包服务器返回 {}。", head.status)));
        const bool from_allowed = allowed_host && current.host && current.host_text() == *allowed_host;
        if (!from_allowed && !is_package_host_url(current, hosts))
            return std::unexpected(message_failure("ComfyUI 官方安装包来源未通过校验。"));
        return std::move(*response);
    }
}

std::expected<PackageResponse, std::string> fetch_official_package_with_mirrors(
    const platform::Url& url, const std::optional<std::string>& expected_sha256, PackageHosts hosts) {
    auto direct = download_official_package(url, std::nullopt, hosts);
    if (direct) return std::move(*direct);
    auto* first = std::get_if<FirstRequestFailure>(&direct.error().cause);
    if (!first) return std::unexpected(std::move(std::get<std::string>(direct.error().cause)));
    const std::string direct_message = fmt::format("下载 ComfyUI 官方安装包失败：{}", first->error.message);
    // Mirrors are outside GitHub: only bytes that the published digest can check are taken.
    if (!expected_sha256) return std::unexpected(direct_message);

    const auto endpoints = comfyui_portable_endpoints();
    const std::string official = url.href();
    std::optional<std::string> last_error;
    for (const auto& prefix : endpoints->download_mirror_prefixes) {
        if (prefix.empty() || !prefix.ends_with('/')) continue;
        const auto mirror = platform::parse_url(prefix + official);
        if (!mirror || mirror->scheme != "https" || !mirror->host || mirror->host_text().empty() || mirror->port ||
            !mirror->username.empty() || !mirror->password.empty() || mirror->fragment)
            continue;
        const std::string mirror_host = mirror->host_text();
        auto fetched = download_official_package(*mirror, mirror_host, hosts);
        if (fetched) return std::move(*fetched);
        if (auto* failure = std::get_if<FirstRequestFailure>(&fetched.error().cause))
            last_error = failure->error.message;
        else
            last_error = std::move(std::get<std::string>(fetched.error().cause));
    }
    if (!last_error) return std::unexpected(direct_message);
    return std::unexpected(fmt::format("{}；加速镜像下载也失败：{}", direct_message, *last_error));
}

std::expected<PackageResponse, std::string> fetch_official_package(const platform::Url& url, PackageHosts hosts) {
    auto fetched = download_official_package(url, std::nullopt, hosts);
    if (fetched) return std::move(*fetched);
    if (auto* failure = std::get_if<FirstRequestFailure>(&fetched.error().cause))
        return std::unexpected(fmt::format("无法连接 ComfyUI 官方下载服务：{}", failure->error.message));
    return std::unexpected(std::move(std::get<std::string>(fetched.error().cause)));
}

std::expected<std::uint64_t, std::string> write_package_download(base::HttpStream& response,
                                                                 const std::filesystem::path& temp_path,
                                                                 std::string_view file_name,
                                                                 std::optional<std::uint64_t> declared_total,
                                                                 ComfyUiDownloadReporter* reporter) {
    platform::UniqueFd file(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!file.valid()) return std::unexpected(fmt::format("无法创建 ComfyUI 安装包临时文件：{}", platform::errno_text(errno)));

    const auto fail = [&](std::string message) -> std::expected<std::uint64_t, std::string> {
        file.reset();
        std::error_code ec;
        std::filesystem::remove(temp_path, ec);
        // Best effort: the caller removes its whole staging folder afterwards anyway.
        platform::log_failure(ec ? std::expected<void, std::error_code>(std::unexpected(ec))
                                 : std::expected<void, std::error_code>(),
                              "[comfyui] removing {}", temp_path.string());
        return std::unexpected(std::move(message));
    };

    if (reporter) {
        reporter->item_id.reset();
        reporter->file_index = 1;
        reporter->file_count = 1;
        reporter->last_percent = 255;
        emit_comfyui_download_progress(*reporter, file_name, declared_total, 0, 0);
    }
    const std::uint64_t cap = comfyui_portable_endpoints()->package_size_cap;
    std::vector<char> buffer(package_read_size);
    std::uint64_t written = 0;
    for (;;) {
        auto read = response.read(buffer.data(), buffer.size());
        if (!read) return fail(fmt::format("读取 ComfyUI 安装包失败：{}", read.error().message));
        if (*read == 0) {
            if (::fsync(file.get()) != 0)
                return fail(fmt::format("同步 ComfyUI 安装包失败：{}", platform::errno_text(errno)));
            if (reporter) emit_comfyui_download_progress(*reporter, file_name, declared_total, written, 100);
            return written;
        }
        if (written > std::numeric_limits<std::uint64_t>::max() - *read) return fail("ComfyUI 安装包大小溢出。");
        const std::uint64_t next = written + *read;
        if (next > cap) return fail("ComfyUI 安装包超过安全上限。");
        for (std::size_t done = 0; done < *read;) {
            const ssize_t n = ::write(file.get(), buffer.data() + done, *read - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(fmt::format("写入 ComfyUI 安装包失败：{}", platform::errno_text(errno)));
            }
            done += static_cast<std::size_t>(n);
        }
        written = next;
        if (reporter) {
            report_comfyui_download_progress(*reporter, file_name, written, declared_total);
            if (auto cancelled = check_comfyui_download_cancelled(reporter); !cancelled)
                return fail(std::move(cancelled.error()));
        }
    }
}

}  // namespace vantorel::comfyui
