#include "comfyui/portable_release.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "comfyui/download_agent.hpp"
#include "comfyui/download_checks.hpp"
#include "comfyui/local_client.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::comfyui {

VANTOREL_RECORD_TABLE(ComfyUiGithubReleaseAsset,
    VANTOREL_FIELD(name, "name", Required, WriteNever),
    VANTOREL_FIELD(browser_download_url, "browser_download_url", Required, WriteNever),
    VANTOREL_FIELD(size, "size", Required, WriteNever),
    VANTOREL_FIELD(digest, "digest", Optional, WriteNever))

VANTOREL_RECORD_TABLE(ComfyUiGithubRelease,
    VANTOREL_FIELD(tag_name, "tag_name", Required, WriteNever),
    VANTOREL_FIELD(assets, "assets", Required, WriteNever),
    VANTOREL_FIELD(tarball_url, "tarball_url", Optional, WriteNever))

namespace {

std::mutex endpoints_mutex;

std::shared_ptr<const ComfyUiPortableEndpoints>& endpoints_slot() {
    static std::shared_ptr<const ComfyUiPortableEndpoints> endpoints =
        std::make_shared<const ComfyUiPortableEndpoints>();
    return endpoints;
}

struct VariantRow {
    ComfyUiPortableVariant variant;
    std::string_view wire;
    std::string_view asset;
};

constexpr VariantRow variant_rows[] = {
    {ComfyUiPortableVariant::Nvidia, "nvidia", "ComfyUI_windows_portable_nvidia.7z"},
    {ComfyUiPortableVariant::NvidiaCu126, "nvidiaCu126", "ComfyUI_windows_portable_nvidia_cu126.7z"},
    {ComfyUiPortableVariant::Amd, "amd", "ComfyUI_windows_portable_amd.7z"},
    {ComfyUiPortableVariant::Intel, "intel", "ComfyUI_windows_portable_intel.7z"},
    {ComfyUiPortableVariant::Cpu, "cpu", ""},
};

const VariantRow& row_of(ComfyUiPortableVariant variant) { return variant_rows[static_cast<std::size_t>(variant)]; }

bool is_valid_tag(std::string_view tag) {
    if (tag.empty() || tag.size() > 128) return false;
    for (char c : tag) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::shared_ptr<const ComfyUiPortableEndpoints> comfyui_portable_endpoints() {
    std::lock_guard lock(endpoints_mutex);
    return endpoints_slot();
}

ScopedComfyUiPortableEndpoints::ScopedComfyUiPortableEndpoints(ComfyUiPortableEndpoints endpoints) {
    std::lock_guard lock(endpoints_mutex);
    previous_ = std::exchange(endpoints_slot(), std::make_shared<const ComfyUiPortableEndpoints>(std::move(endpoints)));
}

ScopedComfyUiPortableEndpoints::~ScopedComfyUiPortableEndpoints() {
    std::lock_guard lock(endpoints_mutex);
    endpoints_slot() = std::move(previous_);
}

std::string_view portable_variant_wire_name(ComfyUiPortableVariant variant) { return row_of(variant).wire; }
std::string_view portable_variant_asset_name(ComfyUiPortableVariant variant) { return row_of(variant).asset; }

std::expected<ComfyUiPortableVariant, std::string> parse_portable_variant(std::string_view text) {
    const std::string_view trimmed = platform::trim_unicode(text);
    for (const auto& row : variant_rows)
        if (row.wire == trimmed) return row.variant;
    return std::unexpected(std::string("请选择支持的 ComfyUI 显卡版本。"));
}

std::expected<ComfyUiPortableAsset, std::string> choose_portable_asset(ComfyUiGithubRelease release,
                                                                       ComfyUiPortableVariant variant) {
    const std::string tag(platform::trim_unicode(release.tag_name));
    if (!is_valid_tag(tag)) return std::unexpected(std::string("ComfyUI 官方发布版本信息无效。"));
    const std::string_view asset_name = portable_variant_asset_name(variant);
    ComfyUiGithubReleaseAsset* chosen = nullptr;
    for (auto& asset : release.assets) {
        if (!asset_name.empty() && asset.name == asset_name) {
            chosen = &asset;
            break;
        }
    }
    if (!chosen) return std::unexpected(std::string("未找到所选显卡的 ComfyUI 官方便携版安装包。"));
    if (chosen->size == 0 || chosen->size > 8'589'934'592ULL)
        return std::unexpected(std::string("ComfyUI 官方安装包大小无效。"));
    const std::string expected_path = fmt::format("/Comfy-Org/ComfyUI/releases/download/{}/{}", tag, asset_name);
    auto url = platform::parse_url(platform::trim_unicode(chosen->browser_download_url));
    if (!url) return std::unexpected(std::string("ComfyUI 官方安装包地址无效：invalid URL"));
    const auto endpoints = comfyui_portable_endpoints();
    const bool official = url->scheme == "https" && url->host && url->host_text() == endpoints->download_host &&
                          !url->port && url->username.empty() && url->password.empty() && !url->query &&
                          !url->fragment && !url->has_opaque_path && url->path_text() == expected_path;
    if (!official) return std::unexpected(std::string("ComfyUI 官方安装包地址未通过校验。"));
    std::optional<std::string> sha256;
    if (chosen->digest) {
        auto normal = normalize_expected_sha256(*chosen->digest, "sha256");
        if (normal) sha256 = std::move(*normal);
    }
    return ComfyUiPortableAsset{std::move(*url), std::move(sha256), chosen->size};
}

namespace {

// The latest release as GitHub's REST API describes it.
std::expected<ComfyUiGithubRelease, std::string> fetch_latest_release() {
    const auto endpoints = comfyui_portable_endpoints();
    const std::string address = "https://" + endpoints->api_host + "/repos/Comfy-Org/ComfyUI/releases/latest";
    const auto url = platform::parse_url(address);
    if (!url) return std::unexpected(std::string("ComfyUI 官方发布地址无效：invalid URL"));
    auto agent = build_pinned_model_download_agent(*url);
    if (!agent) return std::unexpected(std::move(agent.error()));
    base::HttpRequest request;
    request.url = url->href();
    request.headers.push_back({"Accept", "application/vnd.github+json"});
    auto reply = read_comfyui_response_limited(**agent, std::move(request), comfyui_response_limit);
    if (!reply) return std::unexpected(fmt::format("无法读取 ComfyUI 官方发布信息：{}", reply.error().message));
    if (reply->status < 200 || reply->status > 299)
        return std::unexpected(fmt::format("ComfyUI 官方发布信息返回 {}。", reply->status));
    if (!reply->body) return std::unexpected(std::move(reply->body.error()));
    auto release = json::from_text<ComfyUiGithubRelease>(*reply->body);
    if (!release) return std::unexpected(fmt::format("ComfyUI 官方发布信息格式无效：{}", release.error()));
    return std::move(*release);
}

bool is_plain_https_on(const platform::Url& url, std::string_view host) {
    return url.scheme == "https" && url.host && url.host_text() == host && !url.port && url.username.empty() &&
           url.password.empty() && !url.query && !url.fragment && !url.has_opaque_path;
}

}  // namespace

std::expected<ComfyUiPortableAsset, std::string> lookup_portable_asset(ComfyUiPortableVariant variant) {
    auto release = fetch_latest_release();
    if (!release) return std::unexpected(std::move(release.error()));
    return choose_portable_asset(std::move(*release), variant);
}

std::expected<ComfyUiSourceArchive, std::string> choose_source_archive(ComfyUiGithubRelease release) {
    const std::string tag(platform::trim_unicode(release.tag_name));
    if (!is_valid_tag(tag)) return std::unexpected(std::string("ComfyUI 官方发布版本信息无效。"));
    const auto endpoints = comfyui_portable_endpoints();
    ComfyUiSourceArchive archive;
    archive.tag = tag;
    archive.file_name = "ComfyUI-" + tag + ".tar.gz";
    if (release.tarball_url) {
        auto url = platform::parse_url(platform::trim_unicode(*release.tarball_url));
        if (!url) return std::unexpected(std::string("ComfyUI 官方安装包地址无效：invalid URL"));
        if (!is_plain_https_on(*url, endpoints->api_host) ||
            url->path_text() != "/repos/Comfy-Org/ComfyUI/tarball/" + tag)
            return std::unexpected(std::string("ComfyUI 官方安装包地址未通过校验。"));
        archive.download_url = std::move(*url);
        return archive;
    }
    for (auto& asset : release.assets) {
        if (!asset.name.ends_with(".tar.gz")) continue;
        if (asset.size == 0 || asset.size > 8'589'934'592ULL)
            return std::unexpected(std::string("ComfyUI 官方安装包大小无效。"));
        auto url = platform::parse_url(platform::trim_unicode(asset.browser_download_url));
        if (!url) return std::unexpected(std::string("ComfyUI 官方安装包地址无效：invalid URL"));
        if (!is_plain_https_on(*url, endpoints->download_host) ||
            url->path_text() != fmt::format("/Comfy-Org/ComfyUI/releases/download/{}/{}", tag, asset.name))
            return std::unexpected(std::string("ComfyUI 官方安装包地址未通过校验。"));
        archive.download_url = std::move(*url);
        archive.size = asset.size;
        if (asset.digest)
            if (auto normal = normalize_expected_sha256(*asset.digest, "sha256")) archive.sha256 = std::move(*normal);
        return archive;
    }
    return std::unexpected(std::string("未找到 ComfyUI 官方源码包。"));
}

std::expected<ComfyUiSourceArchive, std::string> lookup_source_archive() {
    auto release = fetch_latest_release();
    if (!release) return std::unexpected(std::move(release.error()));
    return choose_source_archive(std::move(*release));
}

}  // namespace vantorel::comfyui
