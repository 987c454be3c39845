/*
 * Decides what a start of the process does: answer a verification switch with an exit code, hand
 * an elevated start after an update to a standard-user process, or run the application. The entry
 * tries them in that order, and the first that applies ends the sequence. The restart decision
 * takes its outside facts and actions from the RestartContext callbacks, but reads the result file
 * and handles the marker itself. A failed restart attempt falls through to the normal start.
 */
#include "app/program_entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/desktop_app.hpp"
#include "base/folder_layout.hpp"
#include "platform/process_info.hpp"
#include "platform/unicode_text.hpp"
#include "platform/unprivileged_launch.hpp"
#include "records/update_records.hpp"
#include "system/webview_runtime.hpp"

namespace vantorel::app {
namespace {

// A missing, unreadable, non-UTF-8 or unparsable file all end as none, so the caller has a single
// case to refuse.
std::optional<UpdateInstallResult> read_update_result(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !platform::is_valid_utf8(text)) return std::nullopt;
    auto result = update::parse_update_install_result(text);
    if (!result) return std::nullopt;
    return std::move(*result);
}

// Now minus the file's modification time, to the nanosecond; none when the time cannot be read
// or lies in the future.
std::optional<std::chrono::nanoseconds> file_age(const std::filesystem::path& file,
                                                 std::chrono::system_clock::time_point now) {
    struct stat info{};
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    // A file stamped exactly now has age zero; one stamped later, as after the clock was set back,
    // has no age and so blocks the restart.
    if (modified > now) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now - modified);
}

// Anything under the name counts, a dangling symbolic link included; a name that cannot be
// examined counts as taken.
bool anything_exists(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    // A missing name may arrive as an error code or as a not_found status, so both are handled. A
    // missing parent folder also counts as free here; the later creation of the marker then fails
    // instead.
    if (ec) return ec != std::errc::no_such_file_or_directory;
    return status.type() != std::filesystem::file_type::not_found;
}

}  // namespace

bool is_program_version(std::string_view text) { return text == program_version; }

std::optional<int> verification_exit_code(std::span<const std::string_view> args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != verify_installed_version_switch) continue;
        std::string_view version;
        // The next argument is taken as the version whatever it looks like, even another switch.
        // With the switch last, or followed by invalid UTF-8, the version stays empty and is
        // compared like any other text. Only the first occurrence of the switch is judged, since
        // this pass returns at once.
        if (i + 1 < args.size() && platform::is_valid_utf8(args[i + 1])) version = args[i + 1];
        return is_program_version(version) ? 0 : 1;
    }
    // Reached only when the version switch is absent from the whole argument list.
    for (const auto arg : args) {
        if (arg == verify_webview2_switch) return system::webview2_runtime_version() ? 0 : 1;
    }
    return std::nullopt;
}

RestartContext system_restart_context(std::size_t argument_count) {
    RestartContext context;
    context.argument_count = argument_count;
    context.is_elevated = [] { return platform::is_elevated(); };
    context.updates_dir = [] { return base::updates_dir_under(base::manager_root_directory()); };
    context.now = [] { return std::chrono::system_clock::now(); };
    context.own_executable = [] { return platform::own_executable_path(); };
    context.launch = [](const std::filesystem::path& program) { return platform::launch_as_invoking_user(program); };
    context.write_diagnostic = [](std::string_view line) {
        // The line feed is joined on first so that the whole line goes out in one write.
        const std::string text = fmt::format("{}\n", line);
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    };
    return context;
}

bool restart_unelevated_after_update(const RestartContext& context) {
    // The facts, all of them, in this order.
    const std::size_t argument_count = context.argument_count;
    const bool elevated = context.is_elevated();
    const std::filesystem::path updates = context.updates_dir();
    const std::filesystem::path result_file = updates / update_result_file_name;
    const std::optional<UpdateInstallResult> result = read_update_result(result_file);
    const std::optional<std::chrono::nanoseconds> age = file_age(result_file, context.now());
    const std::filesystem::path marker = updates / unelevation_marker_name();
    const bool marker_exists = anything_exists(marker);

    if (marker_exists || argument_count != 0 || !elevated) return false;
    if (!result || result->status != "success" || result->exit_code != 0) return false;
    // The limit itself still passes: an age of exactly 900 s restarts, 900 s and one nanosecond
    // does not.
    if (!age || *age > update_result_max_age) return false;

    // O_EXCL makes the creation itself the deciding test: of two starts that both saw no marker
    // above, one gets the descriptor and the other fails here and starts normally. An updates
    // folder that is missing or not writable ends the same way.
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // Used when no restart came about; removing the marker lets a later start try again while the
    // update result is still recent enough.
    const auto discard_marker = [&] {
        ::close(fd);
        std::error_code ignored;
        std::filesystem::remove(marker, ignored);
    };
    const auto program = context.own_executable();
    if (!program) {
        discard_marker();
        return false;
    }
    if (const auto launched = context.launch(*program); !launched) {
        discard_marker();
        context.write_diagnostic(fmt::format("[Vantorel startup] failed to request a standard-user restart through {}: {}",
                                             program->string(), launched.error()));
        return false;
    }
    ::close(fd);  // the empty marker stays: one attempt per version
    return true;
}

bool restart_unelevated_after_update() {
    const auto args = platform::process_arguments();
    // The empty check keeps the unsigned subtraction from wrapping round to a huge count.
    return restart_unelevated_after_update(system_restart_context(args.empty() ? 0 : args.size() - 1));
}

int program_entry(int argc, char** argv) {
    std::vector<std::string_view> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    // Comes before the restart so that a verification run only reports its exit code and neither
    // relaunches nor opens the application.
    if (const auto code = verification_exit_code(args)) return *code;
    if (restart_unelevated_after_update(system_restart_context(args.empty() ? 0 : args.size() - 1))) return 0;
    return run_desktop_app();
}

}  // namespace vantorel::app
