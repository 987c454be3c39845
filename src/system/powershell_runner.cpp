/*
 * Runs each script in its own PowerShell process and reduces the outcome to trimmed text or one
 * error message. Launch failure, timeout and exit code are tested in that order, because the exit
 * code counts only for a run that started and ended by itself.
 */
#include "system/powershell_runner.hpp"

#include <system_error>
#include <utility>

namespace vantorel::system {

namespace {

// Output beyond this is read and dropped; the scripts print a few lines.
constexpr std::size_t powershell_output_limit = 16u << 20;

}  // namespace

const std::filesystem::path& powershell_program() {
    // The choice is kept for the life of the process, so a PowerShell installed later goes
    // unnoticed until a restart.
    static const std::filesystem::path program = [] {
        const std::filesystem::path candidates[] = {"/usr/bin/pwsh", "/opt/microsoft/powershell/7/pwsh"};
        for (const auto& candidate : candidates) {
            std::error_code ec;
            // With the error code, a path that cannot be examined counts as absent instead of
            // throwing.
            if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
        }
        return candidates[0];
    }();
    return program;
}

std::expected<std::string, std::string> run_powershell_script(std::string_view script, const PowerShellOptions& options) {
    platform::ProcessLaunch launch;
    // The argument of value_or is evaluated even when a program is given, so the lookup runs in
    // either case.
    launch.program = options.program.value_or(powershell_program());
    launch.arguments = {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
                        std::string(script)};
    auto run = platform::run_captured(std::move(launch), powershell_output_limit, options.time_limit);
    if (!run) return std::unexpected("无法启动 PowerShell：" + run.error().message);
    if (run->timed_out) return std::unexpected(std::string(powershell_timeout_message));
    // On success the error output is dropped, so warnings written there do not reach the caller.
    if (run->exit_code == 0) return platform::trimmed_output_text(run->out);
    std::string error = platform::trimmed_output_text(run->err);
    if (error.empty()) error = powershell_failure_fallback;
    return std::unexpected(std::move(error));
}

std::expected<std::string, std::string> run_powershell_script(std::string_view script) {
    return run_powershell_script(script, PowerShellOptions{});
}

}  // namespace vantorel::system
