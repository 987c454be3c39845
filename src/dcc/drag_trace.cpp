#include "dcc/drag_trace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/unique_fd.hpp"

namespace vantorel::dcc {

namespace {

std::optional<std::filesystem::path> cache_home() {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg);
    if (const char* home = std::getenv("HOME"); home && *home == '/') return std::filesystem::path(home) / ".cache";
    return std::nullopt;
}

// Writes all of `text` to a file opened with `flags` in the private folder; false on any error.
bool write_private_file(std::string_view name, int flags, std::string_view text) {
    const auto dir = drag_diagnostics_dir();
    if (!dir) return false;
    const auto path = *dir / std::string(name);
    platform::UniqueFd fd(::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return false;
    // One write for the whole text keeps lines from several threads and processes whole.
    const ssize_t written = ::write(fd.get(), text.data(), text.size());
    return written == static_cast<ssize_t>(text.size());
}

}  // namespace

std::optional<std::filesystem::path> drag_diagnostics_dir() {
    const auto base = cache_home();
    if (!base) return std::nullopt;
    std::error_code ec;
    std::filesystem::create_directories(*base, ec);
    const auto dir = *base / "vantorel";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
    return dir;
}

void append_drag_trace(const nlohmann::json& line) {
    try {
        std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        text.push_back('\n');
        // The trace is a diagnostic: a line that cannot be written is lost, the drag goes on.
        (void)write_private_file(drag_trace_file_name, O_APPEND, text);
    } catch (const std::exception&) {
        // Serialising can only fail on memory; the line is lost like any other trace failure.
    }
}

void rewrite_drag_image_error_log(std::string_view text) {
    // Best effort like the trace: the log only helps to explain a drag without its image.
    (void)write_private_file(drag_image_error_log_name, O_TRUNC, text);
}

}  // namespace vantorel::dcc
