#include "comfyui/portable_package.hpp"

#include <string_view>

#include <fmt/format.h>

#include "base/captured_run.hpp"
#include "comfyui/download_checks.hpp"
#include "comfyui/portable_release.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::comfyui {

std::expected<TarRun, std::string> run_tar(const std::filesystem::path& archive,
                                           const std::optional<std::filesystem::path>& destination, TarMode mode) {
    platform::ProcessLaunch launch;
    launch.program = comfyui_portable_endpoints()->archiver;
    if (mode == TarMode::List || mode == TarMode::ListVerbose) {
        launch.arguments = {mode == TarMode::List ? "-tf" : "-tvf", archive.string()};
    } else {
        launch.arguments = {"-xf", archive.string()};
        if (destination) {
            launch.arguments.push_back("-C");
            launch.arguments.push_back(destination->string());
        }
    }
    // A run that meets the time limit is ended and reads as a failed one (exit code -1).
    auto run = base::run_captured(std::move(launch), package_listing_limit + 1,
                                  comfyui_portable_endpoints()->archiver_time_limit);
    if (!run) return std::unexpected(fmt::format("无法解压 ComfyUI 安装包：{}", run.error().message));
    return TarRun{run->exit_code, std::move(run->out), std::move(run->err)};
}

namespace {

// The archiver's listing in `mode`, checked for its exit, size and encoding.
std::expected<std::string, std::string> read_listing(const std::filesystem::path& archive, TarMode mode) {
    auto run = run_tar(archive, std::nullopt, mode);
    if (!run) return std::unexpected(std::move(run.error()));
    if (run->exit_code != 0) return std::unexpected(std::string("无法检查 ComfyUI 安装包。"));
    if (run->out.size() > package_listing_limit) return std::unexpected(std::string("ComfyUI 安装包目录清单过大。"));
    if (!platform::is_valid_utf8(run->out)) return std::unexpected(std::string("ComfyUI 安装包目录清单格式无效。"));
    return std::move(run->out);
}

std::expected<std::vector<PackageEntry>, std::string> list_entries(const std::filesystem::path& archive,
                                                                   bool refuse_absolute) {
    auto listing = read_listing(archive, TarMode::List);
    if (!listing) return std::unexpected(std::move(listing.error()));

    std::vector<PackageEntry> entries;
    const std::string_view text = *listing;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string piece(platform::trim_unicode(text.substr(start, end - start)));
        start = end + 1;
        for (char& c : piece)
            if (c == '\\') c = '/';
        if (refuse_absolute && piece.starts_with('/'))
            return std::unexpected(std::string("ComfyUI 安装包包含不安全路径。"));
        const bool folder = piece.ends_with('/');
        std::string_view rest = piece;
        while (rest.starts_with('/')) rest.remove_prefix(1);
        while (rest.ends_with('/')) rest.remove_suffix(1);
        if (rest.empty()) continue;
        if (!is_safe_relative_path(rest)) return std::unexpected(std::string("ComfyUI 安装包包含不安全路径。"));
        entries.push_back(PackageEntry{std::string(rest), folder});
    }
    return entries;
}

}  // namespace

std::expected<std::vector<PackageEntry>, std::string> list_package_entries(const std::filesystem::path& archive) {
    return list_entries(archive, false);
}

std::expected<std::vector<PackageEntry>, std::string> list_source_package_entries(const std::filesystem::path& archive) {
    return list_entries(archive, true);
}

std::expected<void, std::string> check_source_package_types(const std::filesystem::path& archive) {
    auto listing = read_listing(archive, TarMode::ListVerbose);
    if (!listing) return std::unexpected(std::move(listing.error()));
    const std::string_view text = *listing;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line == "\r") continue;
        // "-rw-r--r-- ..." a file, "drwxr-xr-x ..." a folder; anything else (l, h, p, c, b, s, or
        // a line that a name with a line break began) is refused.
        if (line.front() != '-' && line.front() != 'd')
            return std::unexpected(std::string("ComfyUI 安装包包含链接或特殊文件，已拒绝安装。"));
    }
    return {};
}

std::expected<std::string, std::string> source_package_top_folder(const std::vector<PackageEntry>& entries) {
    const std::string incomplete = "ComfyUI 安装包内容不完整。";
    std::optional<std::string> top;
    bool has_main = false;
    for (const auto& entry : entries) {
        const auto slash = entry.path.find('/');
        const std::string first = entry.path.substr(0, slash);
        // A file at the top level is no folder; "." parts would hide a second top folder.
        if ((slash == std::string::npos && !entry.folder) || first == ".") return std::unexpected(incomplete);
        if (!top) top = first;
        if (*top != first) return std::unexpected(incomplete);
        if (!entry.folder && slash != std::string::npos && entry.path.substr(slash + 1) == "main.py") has_main = true;
    }
    if (!top || !has_main) return std::unexpected(incomplete);
    return *top;
}

std::expected<void, std::string> check_portable_package_entries(const std::vector<PackageEntry>& entries) {
    constexpr std::string_view main_script = "ComfyUI_windows_portable/ComfyUI/main.py";
    constexpr std::string_view pythons[] = {"ComfyUI_windows_portable/python_embeded/python.exe",
                                            "ComfyUI_windows_portable/python_embedded/python.exe"};
    bool has_main = false, has_python = false;
    for (const auto& entry : entries) {
        if (entry.path == main_script) has_main = true;
        if (entry.path == pythons[0] || entry.path == pythons[1]) has_python = true;
    }
    if (!has_main || !has_python) return std::unexpected(std::string("ComfyUI 安装包内容不完整。"));
    return {};
}

std::expected<void, std::string> extract_package(const std::filesystem::path& archive,
                                                 const std::filesystem::path& destination) {
    auto run = run_tar(archive, destination, TarMode::Extract);
    if (!run) return std::unexpected(std::move(run.error()));
    if (run->exit_code != 0) return std::unexpected(std::string("无法解压 ComfyUI 安装包。"));
    return {};
}

}  // namespace vantorel::comfyui
