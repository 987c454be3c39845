// Installing a tool extension of the catalogue from a package the user downloaded by hand: an
// archive, or a single program that Linux runs (an ELF program, an AppImage or a "#!" script). The package is checked against the catalogue (size,
// SHA-256, kind), the location against what is already there, and the files go through a
// staging folder into a new folder named by the catalogue, recorded by an install receipt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/package_install_result.hpp"

namespace vantorel::comfyui {

inline constexpr std::uint64_t minimum_extension_package_bytes = 65'536;
inline constexpr std::size_t installed_files_cap = 30'000;

// Everything the unpacking needs from the checks before it.
struct ExtensionInstallContext {
    std::filesystem::path staging;  // the fresh staging folder in the canonical location
    std::filesystem::path package;
    bool archive = false;
    std::string extension_id;     // trimmed
    std::string launch;           // trimmed, "\" turned into "/"
    std::filesystem::path target; // canonical location / directory
    std::string chosen_location;  // the location as picked
    std::uint64_t package_bytes = 0;
    bool verified = false;        // a digest was compared (and matched)
};

// The whole install; the first failing check answers, in this order: a receipt for the id
// ("该扩展已经安装，如需更换位置请先卸载。"), the catalogue's install spec, the package's file
// information ("无法读取所选安装包：<cause>", "所选路径不是文件。"), its size
// ("所选文件太小，不像是完整的安装包。"), its digest against the catalogue's, or else against
// the checksum file the project publishes in the same release (its download failures, then
// "安装包校验不通过，请重新下载。期望 <expected>，实际 <actual>。"), the location
// ("无法读取所选安装位置：<cause>", "所选安装位置不是文件夹。"), anything already named like the
// extension's folder ("所选位置已有 <directory> 文件夹，未覆盖已有内容。", "无法检查安装位置：<cause>"),
// the kind against the package's name ("该扩展需要可执行文件，请选择下载得到的程序文件。",
// "该扩展需要压缩包，请选择下载得到的 .tar.xz、.tar.gz 或 .zip。"). Then the staging folder, the unpacking,
// the staging folder removed and, when the unpacking failed, the id's receipt deleted.
std::expected<extensions::ExtensionPackageInstallResult, std::string> install_extension_package(
    std::string_view extension_id, const std::filesystem::path& package, std::string_view chosen_location);

// Unpacks or copies the package into "payload" of the staging folder (a single file only when
// Linux runs it, installed with mode 0755; an archive's launch file gets its execute bits back;
// a Windows program is refused with its own message), moves the content into
// the target (never replacing anything there), writes the receipt and creates the catalogue's
// data folders. A receipt write failure leaves the moved files in the target.
std::expected<extensions::ExtensionPackageInstallResult, std::string> unpack_extension_package(
    const ExtensionInstallContext& context);

// SHA-256 of the file, read in 1 MiB pieces, as 64 lower-case hexadecimal digits;
// "无法读取安装包：<cause>" (open) or "读取安装包失败：<cause>".
std::expected<std::string, std::string> hash_extension_package(const std::filesystem::path& package);

// Every file below `root`, relative to it with "/" separators, depth first. A real folder is
// walked; anything else, a link to a folder included, is one entry: removing it later removes
// the link only, never what it points at. The walk stops before reading a folder once `cap`
// files are collected, so the last folder read may take the list past the cap. An unreadable
// folder is skipped.
std::vector<std::string> collect_installed_files(const std::filesystem::path& root,
                                                 std::size_t cap = installed_files_cap);

// The catalogue entry's `dataDirectories`, kept only when safe relative entries; empty when the
// catalogue fails, has no such id or the entry none.
std::vector<std::string> extension_data_directories(std::string_view extension_id);

// The trimmed `sha256` of the entry's first download of kind "app"; empty when it has none.
// Fails with the catalogue's message or "扩展目录中没有该条目。".
std::expected<std::string, std::string> expected_extension_package_sha256(std::string_view extension_id);

// The digest that the checksum file of the entry's first "app" download gives for its asset
// (fetched from the same release, see published_asset_sha256); empty when that download names no
// checksum file. Consulted only when the catalogue holds no digest itself.
std::expected<std::string, std::string> published_extension_package_sha256(std::string_view extension_id);

// The file name ends in ".zip", ".tar", ".bz2", ".7z", ".gz" or ".xz", ASCII case ignored.
bool has_archive_extension(const std::filesystem::path& package);

}  // namespace vantorel::comfyui
