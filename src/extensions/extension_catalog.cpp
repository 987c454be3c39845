#include "extensions/extension_catalog.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "base/file_utils.hpp"

namespace vantorel::extensions {

VANTOREL_RECORD_TABLE(ExtensionModelSpec,
                      VANTOREL_FIELD(name, "name", Required),
                      VANTOREL_FIELD(label, "label", Defaulted),
                      VANTOREL_FIELD(bytes, "bytes", Defaulted),
                      VANTOREL_FIELD(sha256, "sha256", Defaulted),
                      VANTOREL_FIELD(download_page_url, "downloadPageUrl", Defaulted))

VANTOREL_RECORD_TABLE(ExtensionPackageSpec,
                      VANTOREL_FIELD(kind, "kind", Defaulted),
                      VANTOREL_FIELD(directory, "directory", Required),
                      VANTOREL_FIELD(launch, "launch", Required),
                      VANTOREL_FIELD(cli, "cli", Defaulted),
                      VANTOREL_FIELD(requires_dotnet_desktop, "requiresDotnetDesktop", Defaulted),
                      VANTOREL_FIELD(dotnet_download_page_url, "dotnetDownloadPageUrl", Defaulted),
                      VANTOREL_FIELD(models, "models", Defaulted),
                      VANTOREL_FIELD(web_ui_url, "webUiUrl", Defaulted),
                      VANTOREL_FIELD(requirements, "requirements", Defaulted))

VANTOREL_RECORD_TABLE(ExtensionDownloadEntry,
                      VANTOREL_FIELD(id, "id", Required),
                      VANTOREL_FIELD(kind, "kind", Required),
                      VANTOREL_FIELD(version, "version", Defaulted),
                      VANTOREL_FIELD(source_url, "sourceUrl", Required),
                      VANTOREL_FIELD(asset_name, "assetName", Required),
                      VANTOREL_FIELD(file_name, "fileName", Required),
                      VANTOREL_FIELD(target_relative_dir, "targetRelativeDir", Required),
                      VANTOREL_FIELD(bytes, "bytes", Defaulted),
                      VANTOREL_FIELD(installed_bytes, "installedBytes", Defaulted),
                      VANTOREL_FIELD(sha256, "sha256", Defaulted),
                      VANTOREL_FIELD(dependencies, "dependencies", Defaulted))

VANTOREL_RECORD_TABLE(ExtensionCatalogEntry,
                      VANTOREL_FIELD(id, "id", Required),
                      VANTOREL_FIELD(name, "name", Required),
                      VANTOREL_FIELD(summary, "summary", Required),
                      VANTOREL_FIELD(version, "version", Required),
                      VANTOREL_FIELD(kind, "kind", Required),
                      VANTOREL_FIELD(official_url, "officialUrl", Required),
                      VANTOREL_FIELD(download_page_url, "downloadPageUrl", Defaulted),
                      VANTOREL_FIELD(install, "install", Defaulted),
                      VANTOREL_FIELD(data_directories, "dataDirectories", Defaulted),
                      VANTOREL_FIELD(downloads, "downloads", Defaulted))

VANTOREL_RECORD_TABLE(ExtensionCatalog,
                      VANTOREL_FIELD(version, "version", Required),
                      VANTOREL_FIELD(extensions, "extensions", Required))

namespace {

// One entry per tool, in the order the extension page lists them.
constexpr std::string_view catalog_document = R"json({
  "version": 1,
  "extensions": [
    {
      "id": "comfyui",
      "name": "ComfyUI",
      "summary": "开源的节点式创作环境，可用官方发布的便携版在本机安装和运行。",
      "version": "",
      "kind": "app",
      "officialUrl": "https://github.com/Comfy-Org/ComfyUI",
      "downloadPageUrl": "",
      "install": null,
      "dataDirectories": ["models", "custom_nodes", "input", "output", "workflows"],
      "downloads": [
        {
          "id": "comfyui-portable-nvidia",
          "kind": "app",
          "version": "",
          "sourceUrl": "https://github.com/Comfy-Org/ComfyUI/releases/latest",
          "assetName": "ComfyUI_windows_portable_nvidia.7z",
          "fileName": "ComfyUI_windows_portable_nvidia.7z",
          "targetRelativeDir": "",
          "bytes": 1500000000,
          "installedBytes": 4200000000,
          "sha256": null,
          "dependencies": []
        },
        {
          "id": "comfyui-portable-nvidia-cu126",
          "kind": "app",
          "version": "",
          "sourceUrl": "https://github.com/Comfy-Org/ComfyUI/releases/latest",
          "assetName": "ComfyUI_windows_portable_nvidia_cu126.7z",
          "fileName": "ComfyUI_windows_portable_nvidia_cu126.7z",
          "targetRelativeDir": "",
          "bytes": 1600000000,
          "installedBytes": 4500000000,
          "sha256": null,
          "dependencies": []
        },
        {
          "id": "comfyui-portable-amd",
          "kind": "app",
          "version": "",
          "sourceUrl": "https://github.com/Comfy-Org/ComfyUI/releases/latest",
          "assetName": "ComfyUI_windows_portable_amd.7z",
          "fileName": "ComfyUI_windows_portable_amd.7z",
          "targetRelativeDir": "",
          "bytes": 1400000000,
          "installedBytes": 4000000000,
          "sha256": null,
          "dependencies": []
        },
        {
          "id": "comfyui-portable-intel",
          "kind": "app",
          "version": "",
          "sourceUrl": "https://github.com/Comfy-Org/ComfyUI/releases/latest",
          "assetName": "ComfyUI_windows_portable_intel.7z",
          "fileName": "ComfyUI_windows_portable_intel.7z",
          "targetRelativeDir": "",
          "bytes": 1300000000,
          "installedBytes": 3800000000,
          "sha256": null,
          "dependencies": []
        }
      ]
    }
  ]
}
)json";

// The main code-hosting service's web, API and raw-file hosts, a second code-hosting service's
// web host and the model-hosting service's web host.
constexpr std::array<std::string_view, 5> release_hosts{"github.com", "api.github.com", "raw.githubusercontent.com",
                                                        "gitlab.com", "huggingface.co"};

std::mutex document_mutex;
std::shared_ptr<const std::string>& document_override() {
    static std::shared_ptr<const std::string> slot;
    return slot;
}

bool is_official_source(std::string_view source_url) {
    const std::string_view url = base::trim_unicode_whitespace(source_url);
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme)) return false;
    const std::string_view rest = url.substr(scheme.size());
    for (const auto host : release_hosts) {
        if (rest.starts_with(host) && rest.size() > host.size() && rest[host.size()] == '/') return true;
    }
    return false;
}

bool is_complete_install_spec(const ExtensionPackageSpec& spec) {
    if (base::trim_unicode_whitespace(spec.directory).empty() || base::trim_unicode_whitespace(spec.launch).empty())
        return false;
    if (spec.directory.find_first_of("/\\") != std::string::npos) return false;
    const std::string_view kind = base::trim_unicode_whitespace(spec.kind);
    return kind.empty() || kind == "auto" || kind == "archive" || kind == "single-executable";
}

std::expected<void, std::string> check_catalog(const ExtensionCatalog& catalog) {
    if (catalog.version != 1 || catalog.extensions.empty()) return std::unexpected(std::string("扩展目录缺少可用条目。"));
    std::vector<std::string_view> seen_ids;
    for (const auto& entry : catalog.extensions) {
        const std::string_view id = base::trim_unicode_whitespace(entry.id);
        if (id.empty() || std::find(seen_ids.begin(), seen_ids.end(), id) != seen_ids.end())
            return std::unexpected(std::string("扩展目录包含重复或无效的标识。"));
        seen_ids.push_back(id);
        const bool has_app = std::any_of(entry.downloads.begin(), entry.downloads.end(),
                                         [](const ExtensionDownloadEntry& download) { return download.kind == "app"; });
        if (!has_app) return std::unexpected(std::string("扩展目录缺少本体下载条目。"));
        for (const auto& download : entry.downloads) {
            if (!is_official_source(download.source_url))
                return std::unexpected(std::string("扩展目录包含非官方下载来源。"));
        }
        if (entry.install && !is_complete_install_spec(*entry.install))
            return std::unexpected(std::string("扩展信息不完整，请稍后重试。"));
    }
    return {};
}

}  // namespace

std::span<const std::string_view> allowed_release_hosts() { return release_hosts; }

std::string_view embedded_extension_catalog() { return catalog_document; }

std::expected<ExtensionCatalog, std::string> load_extension_catalog() {
    std::shared_ptr<const std::string> replaced;
    {
        std::lock_guard lock(document_mutex);
        replaced = document_override();
    }
    auto catalog = json::from_text<ExtensionCatalog>(replaced ? std::string_view(*replaced) : catalog_document);
    if (!catalog) return std::unexpected("扩展目录格式无效：" + catalog.error());
    if (auto checked = check_catalog(*catalog); !checked) return std::unexpected(std::move(checked.error()));
    return std::move(*catalog);
}

std::expected<InstallableCatalogEntry, std::string> find_installable_catalog_entry(std::string_view extension_id) {
    auto catalog = load_extension_catalog();
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    const auto found = std::ranges::find(catalog->extensions, extension_id, &ExtensionCatalogEntry::id);
    if (found == catalog->extensions.end()) return std::unexpected(std::string(catalog_entry_missing_message));
    if (!found->install) return std::unexpected(std::string(not_installable_message));
    ExtensionPackageSpec install = *found->install;
    return InstallableCatalogEntry{std::move(*found), std::move(install)};
}

ScopedExtensionCatalogForTest::ScopedExtensionCatalogForTest(std::string document) {
    std::lock_guard lock(document_mutex);
    previous_ = std::exchange(document_override(), std::make_shared<const std::string>(std::move(document)));
}

ScopedExtensionCatalogForTest::~ScopedExtensionCatalogForTest() {
    std::lock_guard lock(document_mutex);
    document_override() = std::move(previous_);
}

}  // namespace vantorel::extensions
