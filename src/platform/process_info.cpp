#include "platform/process_info.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>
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

}  // namespace vantorel::platform
