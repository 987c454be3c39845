#include "platform/process_info.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

namespace vantorel::platform {

bool is_elevated() { return ::geteuid() == 0; }

std::expected<std::filesystem::path, std::string> own_executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message());
    return path;
}

std::vector<std::string> process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < raw.size()) {
        const std::size_t end = raw.find('\0', start);
        if (end == std::string::npos) {
            args.emplace_back(raw.substr(start));
            break;
        }
        args.emplace_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::optional<std::uint64_t> process_start_ticks(long pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name (field 2) is in parentheses and may hold spaces: count from its end.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) return std::nullopt;
        if (index == 22) {
            try {
                return std::stoull(field);
            } catch (...) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

std::uint64_t own_process_start_ticks() {
    static const std::uint64_t ticks = process_start_ticks(static_cast<long>(::getpid())).value_or(0);
    return ticks;
}

bool process_is_alive(long pid, std::uint64_t start_ticks) {
    const auto ticks = process_start_ticks(pid);
    if (!ticks) return false;
    return start_ticks == 0 || *ticks == start_ticks;
}

std::chrono::system_clock::time_point own_process_start_time() {
    static const std::chrono::system_clock::time_point started = [] {
        // Boot time from /proc/stat plus the start ticks; the time of the first call when unknown.
        std::ifstream in("/proc/stat");
        std::string key;
        long long boot = 0;
        while (in >> key) {
            if (key == "btime") {
                in >> boot;
                break;
            }
            std::string rest;
            std::getline(in, rest);
        }
        const long hz = ::sysconf(_SC_CLK_TCK);
        if (boot <= 0 || hz <= 0) return std::chrono::system_clock::now();
        const auto ticks = own_process_start_ticks();
        return std::chrono::system_clock::time_point(std::chrono::seconds(boot)) +
               std::chrono::milliseconds(static_cast<long long>(ticks) * 1000 / hz);
    }();
    return started;
}

}  // namespace vantorel::platform
