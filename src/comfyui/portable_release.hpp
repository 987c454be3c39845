// The official Windows portable ComfyUI: the graphics-card variants, the latest release of the
// official repository as GitHub's REST API describes it, and the choice of the one archive that
// belongs to a variant, whose address must be a release download of that repository.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url.hpp"
#include "records/json_codec.hpp"

namespace vantorel::comfyui {

// The hosts and mirrors of the official package (also those of the custom-node archives), with
// the archiver's path and the package cap; the program uses the defaults, tests point them at
// their own servers and programs.
struct ComfyUiPortableEndpoints {
    std::string api_host = "api.github.com";               // GitHub's REST API (https)
    std::string download_host = "github.com";             // release downloads and branch archives
    std::string release_asset_host = "release-assets.githubusercontent.com";  // where they redirect to
    std::string source_archive_host = "codeload.github.com";  // where a release's source archive redirects to
    // Each an https prefix ending in "/"; the mirror address is the prefix followed by the full
    // official download address.
    std::array<std::string, 3> download_mirror_prefixes{"https://ghfast.top/", "https://gh-proxy.com/",
                                                        "https://ghproxy.net/"};
    std::string archiver = "/usr/bin/bsdtar";  // the archiver that lists and unpacks 7z archives
    // How long one run of the archiver may take; generous, so that only a hung one meets it.
    std::chrono::milliseconds archiver_time_limit{1'800'000};
    std::uint64_t package_size_cap = 8'589'934'592;  // 8 GiB
};

std::shared_ptr<const ComfyUiPortableEndpoints> comfyui_portable_endpoints();

// Replaces the endpoints for its lifetime (tests and benchmarks).
class ScopedComfyUiPortableEndpoints {
public:
    explicit ScopedComfyUiPortableEndpoints(ComfyUiPortableEndpoints endpoints);
    ~ScopedComfyUiPortableEndpoints();
    ScopedComfyUiPortableEndpoints(const ScopedComfyUiPortableEndpoints&) = delete;
    ScopedComfyUiPortableEndpoints& operator=(const ScopedComfyUiPortableEndpoints&) = delete;

private:
    std::shared_ptr<const ComfyUiPortableEndpoints> previous_;
};

// The graphics-card flavour. Cpu exists on Linux only, where the flavour picks the PyTorch build
// installed into the environment; it has no Windows portable package.
enum class ComfyUiPortableVariant : std::uint8_t { Nvidia, NvidiaCu126, Amd, Intel, Cpu };

// "nvidia", "nvidiaCu126", "amd", "intel", "cpu".
std::string_view portable_variant_wire_name(ComfyUiPortableVariant variant);
// "ComfyUI_windows_portable_<...>.7z"; empty for Cpu.
std::string_view portable_variant_asset_name(ComfyUiPortableVariant variant);
// The text trimmed and compared exactly with the wire names; else "请选择支持的 ComfyUI 显卡版本。".
std::expected<ComfyUiPortableVariant, std::string> parse_portable_variant(std::string_view text);

struct ComfyUiGithubReleaseAsset {
    std::string name;
    std::string browser_download_url;
    std::uint64_t size = 0;
    std::optional<std::string> digest;  // absent or null: none
};
VANTOREL_RECORD(ComfyUiGithubReleaseAsset);

struct ComfyUiGithubRelease {
    std::string tag_name;
    std::vector<ComfyUiGithubReleaseAsset> assets;
    std::optional<std::string> tarball_url{};  // the release's source archive, on the API host
};
VANTOREL_RECORD(ComfyUiGithubRelease);

struct ComfyUiPortableAsset {
    platform::Url download_url;
    std::optional<std::string> sha256;  // 64 lower-case hexadecimal digits
    std::uint64_t size = 0;             // 1 byte to 8 GiB
};

// The asset of the variant in the release, its address proven to be
// https://<download host>/Comfy-Org/ComfyUI/releases/download/<tag>/<asset name>. Checks, in
// this order: tag ("ComfyUI 官方发布版本信息无效。"), asset name
// ("未找到所选显卡的 ComfyUI 官方便携版安装包。"), size ("ComfyUI 官方安装包大小无效。"), address
// parse ("ComfyUI 官方安装包地址无效：<cause>"), address ("ComfyUI 官方安装包地址未通过校验。").
// A digest that is not a SHA-256 gives none.
std::expected<ComfyUiPortableAsset, std::string> choose_portable_asset(ComfyUiGithubRelease release,
                                                                       ComfyUiPortableVariant variant);

// Asks GitHub for the latest release through a pinned client and chooses the variant's asset.
std::expected<ComfyUiPortableAsset, std::string> lookup_portable_asset(ComfyUiPortableVariant variant);

// The release's source archive, what Linux installs: its `tarball_url`, proven to be
// https://<API host>/repos/Comfy-Org/ComfyUI/tarball/<tag>, or else the first asset whose name ends
// in ".tar.gz", proven like a portable asset. The size is the asset's (0: not known). Checks, in
// this order: tag, archive present ("未找到 ComfyUI 官方源码包。"), size of an asset, address
// parse, address ("ComfyUI 官方安装包地址未通过校验。").
struct ComfyUiSourceArchive {
    platform::Url download_url;
    std::optional<std::string> sha256;
    std::uint64_t size = 0;  // 0: not declared
    std::string tag;
    std::string file_name;  // shown in the progress: "ComfyUI-<tag>.tar.gz"
};
std::expected<ComfyUiSourceArchive, std::string> choose_source_archive(ComfyUiGithubRelease release);
std::expected<ComfyUiSourceArchive, std::string> lookup_source_archive();

}  // namespace vantorel::comfyui
