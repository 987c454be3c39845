// Running a PowerShell script text and taking its output. On this system PowerShell is `pwsh`,
// when installed; nothing here depends on it being there, the runner stays for its callers.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/captured_run.hpp"

namespace vantorel::system {

// The answer of a failed script that wrote nothing to its error output, whatever it was for.
inline constexpr std::string_view powershell_failure_fallback = "硬件传感器读取失败";
// The answer of a script still running at its time limit.
inline constexpr std::string_view powershell_timeout_message = "PowerShell 脚本运行超时";

struct PowerShellOptions {
    std::optional<std::filesystem::path> program;  // none: powershell_program()
    std::chrono::milliseconds time_limit = platform::external_program_time_limit;
};

// /usr/bin/pwsh or /opt/microsoft/powershell/7/pwsh, the first that exists, looked for once; the
// first of them when neither does (starting it then fails with the system's text).
const std::filesystem::path& powershell_program();

// Starts PowerShell (never through a shell) with "-NoLogo", "-NoProfile", "-NonInteractive",
// "-ExecutionPolicy", "Bypass", "-Command" and the script, standard input empty. Exit code 0: the
// standard output, decoded as UTF-8 with invalid bytes replaced and trimmed (empty is a valid
// answer). Another exit: the standard error decoded and trimmed the same way, or
// "硬件传感器读取失败" when that is empty. "无法启动 PowerShell：<cause>" when it cannot be
// started; "PowerShell 脚本运行超时" when it still runs at the time limit (60 s by default): it
// is then ended with every process it started.
std::expected<std::string, std::string> run_powershell_script(std::string_view script, const PowerShellOptions& options);
std::expected<std::string, std::string> run_powershell_script(std::string_view script);

}  // namespace vantorel::system
