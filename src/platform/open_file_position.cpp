#include "platform/open_file_position.hpp"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <system_error>

namespace vantorel::platform {

std::optional<std::uint64_t> open_file_position(pid_t pid, const std::filesystem::path& file) {
    struct stat wanted {};
    if (::stat(file.c_str(), &wanted) != 0) return std::nullopt;
    const std::filesystem::path process = std::filesystem::path("/proc") / std::to_string(pid);
    std::error_code ec;
    std::filesystem::directory_iterator it(process / "fd", ec);
    if (ec) return std::nullopt;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        struct stat held {};
        if (::stat(it->path().c_str(), &held) != 0 || held.st_dev != wanted.st_dev || held.st_ino != wanted.st_ino)
            continue;
        std::ifstream info(process / "fdinfo" / it->path().filename());
        std::string key;
        std::uint64_t position = 0;
        if (info >> key >> position && key == "pos:") return position;
    }
    return std::nullopt;
}

}  // namespace vantorel::platform
