// The download of the official portable package: redirects followed one hop at a time and only
// to GitHub's release-asset host over HTTPS, the download mirrors as a fallback when the official
// host cannot be reached, and the streaming write into a temporary file with a size cap,
// progress events and cancellation.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/http_clients.hpp"
#include "comfyui/download_runs.hpp"
#include "platform/url.hpp"

namespace vantorel::comfyui {

inline constexpr std::size_t package_read_size = 262'144;  // 256 KiB

// https on the release-asset host, no port, no user information, no fragment (a query is fine).
bool is_release_asset_url(const platform::Url& url);

// Where a download may be redirected to: the release-asset host only (the portable packages),
// or also the host that serves a release's source archive (the Linux install).
enum class PackageHosts { ReleaseAssets, SourceArchives };
// is_release_asset_url, or with SourceArchives the same rules on the source-archive host.
bool is_package_host_url(const platform::Url& url, PackageHosts hosts);

// An accepted reply whose body is not read yet.
using PackageResponse = std::unique_ptr<base::HttpStream>;

// The very first request failed on the network: the caller may try elsewhere.
struct FirstRequestFailure {
    base::HttpError error;
};

// What a fetch gives: the reply, the first request's network failure, or a message.
struct PackageFetchFailure {
    std::variant<FirstRequestFailure, std::string> cause;
};

// Sends GET to `url` through a pinned client and follows up to eight redirects, each to the
// release-asset host only, each hop with a new client. A 2xx is accepted from `allowed_host`
// (exact host) or from a release-asset address, else "ComfyUI 官方安装包来源未通过校验。".
std::expected<PackageResponse, PackageFetchFailure> download_official_package(
    const platform::Url& url, std::optional<std::string_view> allowed_host,
    PackageHosts hosts = PackageHosts::ReleaseAssets);

// The official address, and on a network failure of its first request the download mirrors in
// turn, for a package with a published digest only (a mirror's bytes can be checked against it;
// without one no mirror is asked). Fails with "{direct}；加速镜像下载也失败：{last}" or the
// direct message when no mirror was tried.
std::expected<PackageResponse, std::string> fetch_official_package_with_mirrors(
    const platform::Url& url, const std::optional<std::string>& expected_sha256,
    PackageHosts hosts = PackageHosts::ReleaseAssets);

// The official address only: a network failure of the first request is
// "无法连接 ComfyUI 官方下载服务：<cause>".
std::expected<PackageResponse, std::string> fetch_official_package(const platform::Url& url,
                                                                  PackageHosts hosts = PackageHosts::ReleaseAssets);

// Streams the body into `temp_path` (created new: an existing file fails) in 256 KiB pieces:
// the size cap (8 GiB; a seam in the endpoints) is checked before each piece is written,
// progress is reported after it and the run's cancellation polled. The file is flushed to disk
// at the end and removed on any failure. The bytes written.
std::expected<std::uint64_t, std::string> write_package_download(base::HttpStream& response,
                                                                 const std::filesystem::path& temp_path,
                                                                 std::string_view file_name,
                                                                 std::optional<std::uint64_t> declared_total,
                                                                 ComfyUiDownloadReporter* reporter);

}  // namespace vantorel::comfyui
