#include "platform/desktop_launcher.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/child_reaper.hpp"
#include "platform/process_launch.hpp"

namespace vantorel::platform {

namespace {

// The opener, started on its own (a session of its own, output discarded) and handed to the
// reaper: nothing here waits for it, since an opener that does not know the desktop may run the
// opened program in the foreground until the user closes it.
std::expected<void, StartFailure> start_opener(const std::filesystem::path& opener, std::string_view target) {
    ProcessLaunch launch{opener, {std::string(target)}, ChildOutput::Discard, std::nullopt};
    launch.new_session = true;
    return start_unwaited(launch);
}

}  // namespace

std::expected<void, int> DesktopLauncher::open(std::string_view target) const {
    auto started = start_opener(programs_.opener, target);
    if (!started) return std::unexpected(started.error().error);
    return {};
}

std::expected<void, std::string> DesktopLauncher::start_open(std::string_view target) const {
    auto started = start_opener(programs_.opener, target);
    if (!started) return std::unexpected(started.error().message);
    return {};
}

std::expected<void, StartFailure> start_unwaited(const ProcessLaunch& launch) {
    auto started = start_process(launch);
    if (!started) return std::unexpected(started.error());
    reap_when_ended(std::move(started->process), launch.program.filename().string());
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
