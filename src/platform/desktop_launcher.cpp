#include "platform/desktop_launcher.hpp"

#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/process_launch.hpp"
#include "platform/shell.hpp"

namespace vantorel::platform {

namespace {

// Runs the program with the arguments and waits: its exit status, or the error number of a
// failed start as the error.
std::expected<int, int> run_and_wait(const std::filesystem::path& program, std::vector<std::string> arguments) {
    auto started = start_process(ProcessLaunch{program, std::move(arguments), ChildOutput::Discard, std::nullopt});
    if (!started) return std::unexpected(started.error().error);
    auto status = wait_for_exit(started->process);
    if (!status) return 255;  // cannot happen for our own child; reported as a failed run
    return *status;
}

}  // namespace

std::expected<void, int> DesktopLauncher::open(std::string_view target) const {
    auto status = run_and_wait(programs_.opener, {std::string(target)});
    if (!status) return std::unexpected(status.error());
    if (*status != 0) return std::unexpected(*status);
    return {};
}

std::expected<void, std::string> DesktopLauncher::start_open(std::string_view target) const {
    auto started =
        start_unwaited(ProcessLaunch{programs_.opener, {std::string(target)}, ChildOutput::Discard, std::nullopt});
    if (!started) return std::unexpected(started.error().message);
    return {};
}

std::expected<void, StartFailure> start_unwaited(const ProcessLaunch& launch) {
    auto started = start_process(launch);
    if (!started) return std::unexpected(started.error());
    // Reaped on a thread of the runtime this call runs on, which leaves it behind at exit should
    // the program still run; outside a runtime (tools, tests) on a thread of its own. The wait only
    // reaps: how the program ended is reported to nobody.
    auto reap = [process = std::move(started->process)](std::stop_token) { (void)wait_for_exit(process); };
    if (Runtime* runtime = Runtime::current()) {
        // A runtime that is shutting down takes no thread; the program is then left to the exit.
        (void)runtime->spawn_thread("process reaper", std::move(reap));
        return {};
    }
    std::thread(std::move(reap), std::stop_token{}).detach();
    return {};
}

bool DesktopLauncher::show_item_selected(const std::filesystem::path& file) const {
    return file_manager_show_item(file_uri(file), programs_.file_manager);
}

std::string file_uri(const std::filesystem::path& absolute_path) {
    std::string out = "file://";
    for (unsigned char c : absolute_path.native()) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace vantorel::platform
