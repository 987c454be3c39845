// The tool-extension catalogue: the fixed list of outside tools the program can install, link,
// launch and uninstall, compiled into the program as one JSON document. Every reader loads and
// checks the document anew; nothing is cached.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_codec.hpp"
#include "records/system_records.hpp"  // DotnetDesktopRuntimeStatus

namespace vantorel::extensions {

// A model file the user places into the tool's `models` folder by hand.
struct ExtensionModelSpec {
    std::string name;
    std::string label;
    std::uint64_t bytes = 0;
    std::string sha256;
    std::string download_page_url;
    bool operator==(const ExtensionModelSpec&) const = default;
};
VANTOREL_RECORD(ExtensionModelSpec);

// How an installed tool is laid out and started.
struct ExtensionPackageSpec {
    std::string kind;       // "", "auto", "archive" or "single-executable"
    std::string directory;  // one folder name inside the install location
    std::string launch;     // relative to that folder, "\" or "/" separated
    bool cli = false;
    std::string requires_dotnet_desktop;
    std::string dotnet_download_page_url;
    std::vector<ExtensionModelSpec> models;
    std::string web_ui_url;
    std::vector<std::string> requirements;
    bool operator==(const ExtensionPackageSpec&) const = default;
};
VANTOREL_RECORD(ExtensionPackageSpec);

// One official package of an entry.
struct ExtensionDownloadEntry {
    std::string id;
    std::string kind;  // "app" for the tool itself
    std::string version;
    std::string source_url;
    std::string asset_name;
    std::string file_name;
    std::string target_relative_dir;
    std::uint64_t bytes = 0;
    std::uint64_t installed_bytes = 0;
    std::optional<std::string> sha256;
    std::vector<std::string> dependencies;
    // The checksum file the project publishes in the same release ("SHA2-256SUMS", or
    // "<asset>.sha256"), by its address; empty when it publishes none.
    std::string checksum_url;
    bool operator==(const ExtensionDownloadEntry&) const = default;
};
VANTOREL_RECORD(ExtensionDownloadEntry);

// The Linux build of an entry, as the tool's project publishes it for x86-64: how it is laid out
// and started and where it is downloaded. `available` false: the project publishes none.
struct ExtensionLinuxBuild {
    bool available = true;
    std::string kind;    // as ExtensionPackageSpec::kind
    std::string launch;  // the program inside the tool's folder
    std::vector<ExtensionDownloadEntry> downloads;
    bool operator==(const ExtensionLinuxBuild&) const = default;
};
VANTOREL_RECORD(ExtensionLinuxBuild);

struct ExtensionCatalogEntry {
    std::string id;
    std::string name;
    std::string summary;
    std::string version;
    std::string kind;
    std::string official_url;
    std::string download_page_url;
    std::optional<ExtensionPackageSpec> install;  // none: neither installed from a package nor launched
    std::vector<std::string> data_directories;
    std::vector<ExtensionDownloadEntry> downloads;
    // Read from the document only: the entry's Linux column (none: the entry is the same on
    // every system). Never written out; the loaded catalogue already holds its choice.
    std::optional<ExtensionLinuxBuild> linux_build;
    // Whether this system can install and run the entry (false: no Linux build exists).
    bool available = true;
    bool operator==(const ExtensionCatalogEntry&) const = default;
};
VANTOREL_RECORD(ExtensionCatalogEntry);

struct ExtensionCatalog {
    std::uint8_t version = 0;
    std::vector<ExtensionCatalogEntry> extensions;  // in catalogue order
    bool operator==(const ExtensionCatalog&) const = default;
};
VANTOREL_RECORD(ExtensionCatalog);

inline constexpr std::string_view catalog_entry_missing_message = "扩展目录中没有该条目。";
inline constexpr std::string_view not_installable_message = "该扩展暂不支持从本地安装包安装。";
inline constexpr std::string_view no_linux_build_message = "该工具暂不提供 Linux 版本。";

// The hosts a download's `sourceUrl` may name: "https://<host>/…" for one of them, byte for byte.
std::span<const std::string_view> allowed_release_hosts();

// Parses the compiled-in document (or a test's, see below) and checks it, the first failure
// answering:
// 1. not an `ExtensionCatalog`: "扩展目录格式无效：<reader's description>";
// 2. a version other than 1 or no entries: "扩展目录缺少可用条目。";
// 3. per entry, in order: an id blank once trimmed, or equal to an earlier entry's trimmed id:
//    "扩展目录包含重复或无效的标识。"; no download of kind "app": "扩展目录缺少本体下载条目。"; a
//    download whose trimmed `sourceUrl` does not start with "https://" + an allowed host + "/":
//    "扩展目录包含非官方下载来源。"; an install spec with a blank directory or launch, a directory
//    holding "/" or "\", or a trimmed kind outside "", "auto", "archive", "single-executable":
//    "扩展信息不完整，请稍后重试。".
// Before the checks, every entry takes its Linux build (choose_linux_builds); the checks then
// apply to what this system uses. The catalogue is answered so, texts untrimmed.
std::expected<ExtensionCatalog, std::string> load_extension_catalog();

// The one place where the Linux column is chosen: an entry with a Linux build takes its kind,
// launch and downloads in place of the Windows ones; one whose column says no Linux build is
// kept as listed and marked unavailable; an entry without a column (or without an install spec,
// like ComfyUI, which its own commands install and link) stays as it is.
void choose_linux_builds(ExtensionCatalog& catalog);

// Test seam: while an instance lives, load_extension_catalog reads `document` instead of the
// compiled-in one.
class ScopedExtensionCatalogForTest {
public:
    explicit ScopedExtensionCatalogForTest(std::string document);
    ~ScopedExtensionCatalogForTest();
    ScopedExtensionCatalogForTest(const ScopedExtensionCatalogForTest&) = delete;
    ScopedExtensionCatalogForTest& operator=(const ScopedExtensionCatalogForTest&) = delete;

private:
    std::shared_ptr<const std::string> previous_;
};

// An entry that can be installed from a package, with its install spec.
struct InstallableCatalogEntry {
    ExtensionCatalogEntry entry;
    ExtensionPackageSpec install;
};

// Loads the catalogue (its message passed on) and takes the first entry whose `id` equals
// `extension_id` byte for byte: none is "扩展目录中没有该条目。", an entry without `install`
// "该扩展暂不支持从本地安装包安装。", an entry without a Linux build "该工具暂不提供 Linux 版本。".
std::expected<InstallableCatalogEntry, std::string> find_installable_catalog_entry(std::string_view extension_id);

// The compiled-in document itself.
std::string_view embedded_extension_catalog();

}  // namespace vantorel::extensions
