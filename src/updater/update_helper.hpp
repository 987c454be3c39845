// The update helper's run: it verifies the package again with administrator rights, stages a copy
// only root can reach, waits for the desktop program to end, installs, checks the installed
// version, records the outcome and starts the desktop program again as the user.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "update/update_security.hpp"
#include "updater/installer_line.hpp"

namespace vantorel::updater {

// Variables of the user's desktop session (name, value) given to the programs the helper starts
// as the user.
using SessionVariables = std::vector<std::pair<std::string, std::string>>;

// A program the helper started again: the program it started through and its process id.
struct RestartedProgram {
    std::string through;
    std::int64_t process_id = 0;
};

// What differs between the helper and its test build; fixed when each is built.
struct UpdaterSeams {
    update::UpdateSigningKey signing_key;
    std::filesystem::path staging_root;  // holds the staging folders
    std::chrono::milliseconds parent_wait{90'000};
    std::unique_ptr<InstallerBackend> installer;
    // Runs `<app> --verify-installed-version <version>` in the install folder as the user and
    // waits: its exit code, or the start's error text.
    std::function<std::expected<int, std::string>(const std::filesystem::path& app, const std::string& version,
                                                  const std::filesystem::path& install_dir,
                                                  const SessionVariables& session)>
        verify_installed_version;
    // Starts the desktop program as the user in the install folder without waiting.
    std::function<std::expected<RestartedProgram, std::string>(
        const std::filesystem::path& app, const std::filesystem::path& install_dir, const SessionVariables& session)>
        restart;
    // Called between the staged copy's completion and its second verification (tests only).
    std::function<void(const std::filesystem::path& staged)> after_staging_copy;
};

inline constexpr int helper_failure_code = 1603;
inline constexpr std::string_view staged_package_name = "vantorel-update.msi";

// The whole run over the arguments after the program's name; its exit code. Messages of the
// failures that end it without a result go to `error`.
int run_update_helper(const std::vector<std::string>& arguments, UpdaterSeams& seams, std::ostream& error);

// The production ways to run the desktop program as the user who elevated the helper: dropped to
// that user, with the session's variables added.
std::expected<int, std::string> verify_as_invoking_user(const std::filesystem::path& app, const std::string& version,
                                                        const std::filesystem::path& install_dir,
                                                        const SessionVariables& session);
std::expected<RestartedProgram, std::string> restart_as_invoking_user(const std::filesystem::path& app,
                                                                      const std::filesystem::path& install_dir,
                                                                      const SessionVariables& session);

// DISPLAY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS from the environment of
// process `process_id` when that process belongs to the user `pkexec_uid` names (pkexec gives
// the helper an empty environment); none otherwise. `proc` is the /proc folder.
SessionVariables session_variables_of(std::uint32_t process_id, const char* pkexec_uid,
                                      const std::filesystem::path& proc = "/proc");

}  // namespace vantorel::updater
