#include "library/store/temp_sweep.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <system_error>

#include "base/file_operations.hpp"
#include "platform/process_info.hpp"

namespace vantorel::library {

namespace fs = std::filesystem;

namespace {

std::optional<std::chrono::system_clock::time_point> sweep_modified_at(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                 std::chrono::nanoseconds(info.st_mtim.tv_nsec));
}

// The owner `pid` is gone: not running, or running but started after the entry was last
// written (the pid was reused).
bool sweep_owner_gone(long pid, const fs::path& path) {
    if (pid <= 0) return false;
    if (pid == static_cast<long>(::getpid())) return false;
    if (!platform::process_is_alive(pid, 0)) return true;
    // A pid in use again by a later process.
    const auto ticks = platform::process_start_ticks(pid);
    const auto written = sweep_modified_at(path);
    if (!ticks || !written) return false;
    const auto own_ticks = platform::own_process_start_ticks();
    const auto own_start = platform::own_process_start_time();
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) return false;
    const auto started = own_start + std::chrono::milliseconds((static_cast<long long>(*ticks) -
                                                                static_cast<long long>(own_ticks)) * 1000 / hz);
    return started > *written + std::chrono::seconds(2);
}

long sweep_pid_of(const std::string& text) {
    try {
        return std::stol(text);
    } catch (...) {
        return 0;
    }
}

}  // namespace

bool is_stale_own_temp_name(const std::string& name, const fs::path& path,
                            std::chrono::system_clock::time_point started) {
    static const std::regex numbered(R"(^\..+\.([0-9]+)\.[0-9]+\.tmp$)");
    static const std::regex string_list(R"(^\.library-([0-9]+)-[0-9]+\.tmp$)");
    // Download partial files (.vantorel-download-<pid>-<time>-<n>.part) and the staging folders
    // of material assets (.<name>-<pid>-<time>-<n>.part).
    static const std::regex partial(R"(^\..*-([0-9]+)-[0-9]+-[0-9]+\.part$)");
    static const std::regex migration(R"(^\.migration-([0-9]+)-[0-9]+$)");
    static const std::regex marker(R"(^\..+\.vantorel-(download|reserve)$)");
    if (name.empty() || name[0] != '.') return false;
    std::smatch match;
    for (const auto* pattern : {&numbered, &string_list, &partial, &migration})
        if (std::regex_match(name, match, *pattern)) return sweep_owner_gone(sweep_pid_of(match[1].str()), path);
    if (std::regex_match(name, marker)) {
        const auto written = sweep_modified_at(path);
        return written && *written < started;
    }
    return false;
}

std::size_t sweep_own_temp_files(const fs::path& folder, bool recursive) {
    return sweep_own_temp_files(folder, recursive, platform::own_process_start_time());
}

std::size_t sweep_own_temp_files(const fs::path& folder, bool recursive, std::chrono::system_clock::time_point started) {
    std::size_t removed = 0;
    std::error_code ec;
    std::vector<fs::path> stale;
    auto consider = [&](const fs::directory_entry& entry) {
        const std::string name = entry.path().filename().string();
        if (is_stale_own_temp_name(name, entry.path(), started)) stale.push_back(entry.path());
    };
    if (recursive) {
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
        for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
            consider(*it);
            if (it->path().filename().string().starts_with(".migration-")) it.disable_recursion_pending();
        }
    } else {
        fs::directory_iterator it(folder, ec);
        for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) consider(*it);
    }
    for (const auto& path : stale) {
        if (auto gone = base::remove_path_if_exists(path); !gone) {
            std::fprintf(stderr, "[library] could not remove the stale temporary file %s: %s\n", path.c_str(),
                         gone.error().c_str());
            continue;
        }
        std::fprintf(stderr, "[library] removed the stale temporary file %s\n", path.c_str());
        ++removed;
    }
    return removed;
}

}  // namespace vantorel::library
