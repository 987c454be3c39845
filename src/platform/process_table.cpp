#include "platform/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/errno_text.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::platform {
namespace {

std::string proc_path(pid_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

// None when the file cannot be read whole. A process that ends while its file is read makes the
// read fail (ESRCH): that is an answer like any other, never an exception.
std::optional<std::string> read_small_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        ::close(fd);
        if (got < 0) return std::nullopt;
        return text;
    }
}

}  // namespace

std::vector<pid_t> list_process_ids() {
    std::vector<pid_t> ids;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return ids;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long value = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && value > 0) ids.push_back(static_cast<pid_t>(value));
    }
    ::closedir(dir);
    return ids;
}

std::optional<ProcessImageName> process_image_name(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(proc_path(pid, "exe"), ec);
    if (!ec && exe.has_filename()) {
        std::string name = exe.filename().native();
        // A replaced or deleted executable keeps its old name with this suffix.
        constexpr std::string_view deleted = " (deleted)";
        if (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
        if (!name.empty()) return ProcessImageName{std::move(name), false};
    }
    auto comm = read_small_file(proc_path(pid, "comm"));
    if (!comm) return std::nullopt;
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    return ProcessImageName{std::move(*comm), true};
}

bool image_name_matches(const ProcessImageName& image, std::string_view wanted) {
    if (image.from_comm) wanted = wanted.substr(0, process_comm_limit);
    return equals_ignore_ascii_case(image.name, wanted);
}

bool process_is_live(pid_t pid) {
    if (pid <= 0) return false;
    const auto stat = read_small_file(proc_path(pid, "stat"));
    if (!stat) return false;
    // "<pid> (<comm>) <state> ...": the name may hold spaces and parentheses, the state follows
    // the last closing parenthesis.
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) return false;
    const char state = (*stat)[close + 2];
    return state != 'Z' && state != 'X';
}

namespace {

std::mutex requester_mutex;

WindowCloseRequester& installed_requester() {
    static WindowCloseRequester requester;
    return requester;
}

}  // namespace

void set_window_close_requester(WindowCloseRequester requester) {
    const std::lock_guard lock(requester_mutex);
    installed_requester() = std::move(requester);
}

std::expected<void, std::string> request_close_by_image_name(std::string_view image_name) {
    const uid_t me = ::getuid();
    std::set<pid_t> wanted;
    for (const pid_t pid : list_process_ids()) {
        struct stat info {};
        if (::stat(proc_path(pid, "").c_str(), &info) != 0 || info.st_uid != me) continue;
        const auto image = process_image_name(pid);
        if (!image || !image_name_matches(*image, image_name) || !process_is_live(pid)) continue;
        wanted.insert(pid);
    }
    if (wanted.empty()) return {};
    WindowCloseRequester requester;
    {
        const std::lock_guard lock(requester_mutex);
        requester = installed_requester();
    }
    if (!requester) return std::unexpected(std::string("无法连接到图形界面（X 显示服务器），不能请求程序关闭窗口"));
    return requester(wanted);
}

}  // namespace vantorel::platform
