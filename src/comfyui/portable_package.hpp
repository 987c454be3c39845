// The portable package's archive: listed and checked before anything is unpacked (every entry a
// safe relative path, the portable layout present), then unpacked by the system's archiver.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::comfyui {

inline constexpr std::size_t package_listing_limit = 8'388'608;  // 8 MiB of listing

enum class TarMode { List, ListVerbose, Extract };

struct TarRun {
    int exit_code = 0;
    std::string out;  // standard output, at most one byte past the listing limit
    std::string err;
};

// Runs the archiver: "-tf <archive>", "-tvf <archive>" or "-xf <archive> [-C <destination>]", waiting for it with
// both outputs captured, within the endpoints' archiver time limit (a run ended there has exit
// code -1). "无法解压 ComfyUI 安装包：<cause>" when it cannot be started.
std::expected<TarRun, std::string> run_tar(const std::filesystem::path& archive,
                                           const std::optional<std::filesystem::path>& destination, TarMode mode);

struct PackageEntry {
    std::string path;  // "/"-separated, no leading or trailing "/", a safe relative path
    bool folder = false;
    bool operator==(const PackageEntry&) const = default;
};

// The archive's entries in listing order (duplicates kept). Fails with "无法检查 ComfyUI 安装包。"
// (non-zero exit), "ComfyUI 安装包目录清单过大。" (more than 8 MiB), "ComfyUI 安装包目录清单格式无效。"
// (not UTF-8) or "ComfyUI 安装包包含不安全路径。".
std::expected<std::vector<PackageEntry>, std::string> list_package_entries(const std::filesystem::path& archive);

// The listing holds "ComfyUI_windows_portable/ComfyUI/main.py" and the embedded Python under
// "python_embeded" or "python_embedded", in exact case; else "ComfyUI 安装包内容不完整。".
std::expected<void, std::string> check_portable_package_entries(const std::vector<PackageEntry>& entries);

// The source archive that Linux installs: listed like a portable package, except that an
// absolute name ("/" first) is refused as unsafe ("ComfyUI 安装包包含不安全路径。") instead of
// being made relative.
std::expected<std::vector<PackageEntry>, std::string> list_source_package_entries(const std::filesystem::path& archive);

// Every entry of the archive is a plain file or a folder (the type letter of the archiver's long
// listing); a link (symbolic or hard), device, pipe or socket fails with
// "ComfyUI 安装包包含链接或特殊文件，已拒绝安装。". Its listing failures as list_package_entries.
std::expected<void, std::string> check_source_package_types(const std::filesystem::path& archive);

// The single top folder of a source archive, of any name (GitHub names it after the repository
// and commit), holding main.py as a file; else "ComfyUI 安装包内容不完整。".
std::expected<std::string, std::string> source_package_top_folder(const std::vector<PackageEntry>& entries);

// Unpacks into `destination`; "无法解压 ComfyUI 安装包。" on a non-zero exit.
std::expected<void, std::string> extract_package(const std::filesystem::path& archive,
                                                 const std::filesystem::path& destination);

}  // namespace vantorel::comfyui
