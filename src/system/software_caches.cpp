#include "system/software_caches.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/folder_layout.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::system {

namespace fs = std::filesystem;

namespace {

void add_saturating(std::uint64_t& sum, std::uint64_t value) {
    sum = value > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max() : sum + value;
}

std::optional<fs::path> absolute_env(const char* name) {
    const char* value = ::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    fs::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

// An XDG base, else $HOME/<fallback>; none when neither is usable.
std::optional<fs::path> xdg_base(const char* variable, const char* fallback) {
    if (auto base = absolute_env(variable)) return base;
    if (auto home = absolute_env("HOME")) return *home / fallback;
    return std::nullopt;
}

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The folders directly inside `parent` (links to folders count), in listing order.
std::vector<fs::path> subfolders(const fs::path& parent) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(parent, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec)) out.push_back(it->path());
    }
    return out;
}

bool is_profile_name(std::string_view name) {
    if (name == "Default" || name == "Guest Profile") return true;
    constexpr std::string_view prefix = "Profile ";
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
    return std::ranges::all_of(name.substr(prefix.size()), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<fs::path> comfyui_temp_folders() {
    std::error_code ec;
    const fs::path settings = base::manager_config_dir() / "comfyui.json";
    if (!fs::is_regular_file(settings, ec)) return {};
    std::ifstream in(settings, std::ios::binary);
    const auto document = nlohmann::json::parse(in, nullptr, false);
    if (!document.is_object()) return {};
    const auto root = document.find("rootDirectory");
    if (root == document.end() || !root->is_string()) return {};
    const std::string_view trimmed = platform::trim_unicode(root->get_ref<const std::string&>());
    if (trimmed.empty()) return {};
    return {fs::path(trimmed) / "temp"};
}

// TMPDIR when it is the user's own private folder: absolute, an existing folder owned by this
// user and writable by nobody else, and not one of the shared temporary folders. Emptying the
// shared folder would delete other users' and running programs' files.
std::vector<fs::path> private_temp_folders() {
    const auto temp = absolute_env("TMPDIR");
    if (!temp) return {};
    struct stat info{};
    if (::stat(temp->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
    if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return {};
    std::error_code ec;
    const fs::path resolved = fs::canonical(*temp, ec);
    if (ec) return {};
    for (const char* shared : {"/tmp", "/var/tmp", "/dev/shm", "/run/lock"}) {
        std::error_code shared_ec;
        if (fs::equivalent(resolved, shared, shared_ec)) return {};
    }
    return {*temp};
}

// Calls `visit` with each listed entry that is not a link and whose type can be read; a folder
// that cannot be listed gives nothing.
template <class Visit>
void for_each_unlinked_entry(const fs::path& folder, Visit&& visit) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code entry_ec;
        const auto status = it->symlink_status(entry_ec);
        if (entry_ec || fs::is_symlink(status)) continue;
        visit(*it, status);
    }
}

void append(std::vector<fs::path>& out, std::vector<fs::path> more) {
    std::ranges::move(more, std::back_inserter(out));
}

}  // namespace

std::vector<fs::path> chromium_profile_cache_folders(const fs::path& user_data) {
    std::vector<fs::path> profiles;
    std::error_code ec;
    fs::directory_iterator it(user_data, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        if (is_profile_name(it->path().filename().string())) profiles.push_back(it->path());
    std::ranges::sort(profiles);
    std::vector<fs::path> out;
    for (const auto& profile : profiles)
        for (const char* sub : {"Cache", "Code Cache", "GPUCache", "DawnGraphiteCache", "DawnWebGPUCache", "CacheStorage",
                                "Service Worker"})
            out.push_back(profile / sub);
    return out;
}

void find_cache_folders(const fs::path& base, int depth, std::vector<fs::path>& out) {
    if (depth <= 0) return;
    std::vector<fs::path> folders;
    std::error_code ec;
    fs::directory_iterator it(base, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec)) folders.push_back(it->path());
    }
    std::ranges::sort(folders);
    for (const auto& folder : folders) {
        if (platform::equals_ignore_ascii_case(folder.filename().string(), "cache")) out.push_back(folder);
        else find_cache_folders(folder, depth - 1, out);
    }
}

std::vector<CacheTarget> known_cache_targets() {
    const auto local = xdg_base("XDG_CACHE_HOME", ".cache");
    const auto roaming = xdg_base("XDG_CONFIG_HOME", ".config");
    const std::string browser_detail = "浏览缓存、代码缓存与 GPU 缓存";
    std::vector<CacheTarget> targets = {
        {"chrome", "Google Chrome", browser_detail, {}},
        {"edge", "Microsoft Edge", browser_detail, {}},
        {"qqbrowser", "QQ浏览器", browser_detail, {}},
        {"firefox", "Firefox", "Firefox 浏览缓存", {}},
        {"vscode", "Visual Studio Code", "编辑器缓存、扩展缓存与日志", {}},
        {"max", "3ds Max", "临时文件与渲染缓存", {}},
        {"adobe", "Adobe 全家桶", "Photoshop、After Effects 等 Adobe 软件缓存", {}},
        {"wps", "WPS Office", "WPS Office 缓存", {}},
        {"comfyui", "ComfyUI", "ComfyUI 生成过程临时文件", comfyui_temp_folders()},
        {"system-temp", "Windows 临时文件", "当前用户的 TEMP 目录临时文件", private_temp_folders(), true},
    };
    for (const auto& base : {local, roaming}) {
        if (!base) continue;
        append(targets[0].paths, chromium_profile_cache_folders(*base / "google-chrome"));
        append(targets[1].paths, chromium_profile_cache_folders(*base / "microsoft-edge"));
    }
    if (local) {
        append(targets[2].paths, chromium_profile_cache_folders(*local / "Tencent" / "QQBrowser" / "User Data"));
        for (const auto& profile : subfolders(*local / "mozilla" / "firefox")) targets[3].paths.push_back(profile / "cache2");
    }
    for (const auto& base : {roaming, local}) {
        if (!base) continue;
        for (const char* sub : {"Cache", "GPUCache", "CachedData", "CachedExtensions", "CachedExtensionVSIXs", "logs"})
            targets[4].paths.push_back(*base / "Code" / sub);
    }
    if (roaming) {
        for (const auto& version : subfolders(*roaming / "Autodesk" / "3dsMax"))
            for (const auto& language : subfolders(version)) {
                targets[5].paths.push_back(language / "userdata" / "temp");
                targets[5].paths.push_back(language / "cache");
            }
    }
    if (local) find_cache_folders(*local / "Adobe", 3, targets[6].paths);
    if (local) find_cache_folders(*local / "Kingsoft" / "WPS Office", 3, targets[7].paths);
    if (roaming) find_cache_folders(*roaming / "Kingsoft" / "WPS Office", 3, targets[7].paths);
    return targets;
}

FolderMeasure measure_folder(const fs::path& folder) {
    FolderMeasure total;
    std::vector<fs::path> stack{folder};
    while (!stack.empty()) {
        const fs::path current = std::move(stack.back());
        stack.pop_back();
        for_each_unlinked_entry(current, [&](const fs::directory_entry& entry, fs::file_status status) {
            if (fs::is_directory(status)) {
                stack.push_back(entry.path());
                return;
            }
            std::error_code size_ec;
            const std::uintmax_t size = fs::is_regular_file(status) ? entry.file_size(size_ec) : 0;
            if (size_ec) return;
            add_saturating(total.bytes, size);
            add_saturating(total.files, 1);
        });
    }
    return total;
}

bool remove_file(const fs::path& file) { return ::unlink(file.c_str()) == 0; }

void empty_folder(const fs::path& folder, CleanCounters& counters, const FileRemover& remover, bool keep_special_files) {
    std::vector<fs::path> folders;
    for_each_unlinked_entry(folder, [&](const fs::directory_entry& entry, fs::file_status status) {
        if (fs::is_directory(status)) {
            folders.push_back(entry.path());
            return;
        }
        if (keep_special_files && (fs::is_socket(status) || fs::is_fifo(status))) {
            add_saturating(counters.skipped, 1);
            return;
        }
        std::error_code size_ec;
        const std::uintmax_t size = fs::is_regular_file(status) ? entry.file_size(size_ec) : 0;
        if (remover(entry.path())) {
            add_saturating(counters.files, 1);
            add_saturating(counters.bytes, size_ec ? 0 : size);
        } else {
            add_saturating(counters.skipped, 1);
        }
    });
    std::ranges::sort(folders);
    for (const auto& sub : folders) {
        empty_folder(sub, counters, remover, keep_special_files);
        if (::rmdir(sub.c_str()) != 0) add_saturating(counters.skipped, 1);
    }
}

SoftwareCacheScan scan_software_caches(std::uint64_t at) {
    SoftwareCacheScan scan;
    scan.scanned_at = at;
    for (const auto& target : known_cache_targets()) {
        SoftwareCacheEntry entry{target.key, target.name, target.detail};
        for (const auto& path : target.paths) {
            if (!is_folder(path)) continue;
            entry.detected = true;
            const FolderMeasure measure = measure_folder(path);
            add_saturating(entry.size_bytes, measure.bytes);
            add_saturating(entry.file_count, measure.files);
        }
        add_saturating(scan.total_bytes, entry.size_bytes);
        add_saturating(scan.total_files, entry.file_count);
        scan.entries.push_back(std::move(entry));
    }
    return scan;
}

SoftwareCacheCleanResult clean_software_caches(const std::vector<std::string>& keys, std::uint64_t at,
                                               const FileRemover& remover) {
    SoftwareCacheCleanResult result;
    result.cleaned_at = at;
    for (const auto& target : known_cache_targets()) {
        if (std::ranges::find(keys, target.key) == keys.end()) continue;
        CleanCounters counters;
        for (const auto& path : target.paths)
            if (is_folder(path)) empty_folder(path, counters, remover, target.keep_special_files);
        result.cleaned.push_back({target.key, target.name, counters.bytes, counters.files, counters.skipped});
        add_saturating(result.freed_bytes, counters.bytes);
        add_saturating(result.file_count, counters.files);
        add_saturating(result.skipped_count, counters.skipped);
    }
    return result;
}

}  // namespace vantorel::system
