// The first code of vantorel_desktop: the verification switches, the hand-over of an elevated
// start right after an update to an unelevated one, then the application.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "generated/version.hpp"
#include "update/update_install_result.hpp"

namespace vantorel::app {

using vantorel::program_version;
inline constexpr std::string_view verify_installed_version_switch = "--verify-installed-version";
inline constexpr std::string_view verify_webview2_switch = "--verify-webview2";
// The result file and the "install-update-unelevation-attempted-<version>.marker" name.
using update::update_result_file_name;
using update::unelevation_marker_name;
// The oldest update result that still leads to a restart.
inline constexpr std::chrono::seconds update_result_max_age{900};

// True exactly when the text is byte for byte the program's version; nothing is trimmed.
bool is_program_version(std::string_view text);

// The two verification passes over the raw arguments, the program path included. Each switch is
// sought in its own pass by whole-argument byte equality; the version test runs first and so
// decides when both are given. Answers the exit code, or none when neither switch is present.
std::optional<int> verification_exit_code(std::span<const std::string_view> args);

// What the restart after an update looks at and acts through; the system's own is
// `system_restart_context`, tests inject theirs.
struct RestartContext {
    std::size_t argument_count = 0;  // arguments after the program path
    std::function<bool()> is_elevated;
    std::function<std::filesystem::path()> updates_dir;
    std::function<std::chrono::system_clock::time_point()> now;
    std::function<std::expected<std::filesystem::path, std::string>()> own_executable;
    // Starts the program at the path unprivileged; the error text on failure.
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> launch;
    // Writes one diagnostic line (given without its line feed).
    std::function<void(std::string_view)> write_diagnostic;
};

// The process's own facts: the updates folder of the library root, effective user id 0 as
// elevation, the system clock, /proc/self/exe and a launcher that drops to the invoking user.
RestartContext system_restart_context(std::size_t argument_count);

// True when a restart as the standard user has been requested and this process must end; false
// in every other case, failures included. Gathers every fact first, then decides; the marker is
// created exclusively, so two concurrent starts cannot both restart.
bool restart_unelevated_after_update(const RestartContext& context);
// The same with the process's own arguments and facts.
bool restart_unelevated_after_update();

// The process entry: returns the exit code.
int program_entry(int argc, char** argv);

}  // namespace vantorel::app
