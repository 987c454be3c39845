// Handing a downloaded update package to the update helper: the desktop program checks the
// package once more, starts `vantorel-updater` with administrator rights and then ends itself so
// that the installer can replace its files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "update/update_security.hpp"

namespace vantorel::platform {
class AppHandle;
}

namespace vantorel::update {

inline constexpr std::string_view update_helper_program_name = "vantorel-updater";
inline constexpr std::string_view installer_log_file_name = "install-update.log";
inline constexpr std::string_view helper_log_file_name = "install-update-helper.log";

// The arguments of `launch_update_installer`.
struct UpdateLaunchRequest {
    std::string path;
    std::string expected_sha256;
    std::string expected_version;
    std::string signature;
    std::string key_id;
    std::string signature_algorithm;
    bool allow_downgrade = false;
    bool repair_mode = false;  // accepted and not acted on: the desktop never asks for a repair
};

// Starts `program` with administrator rights, the arguments as an argument vector and
// `working_folder` as its folder. Success once the helper runs; otherwise the start's failure code
// (126 when the authentication was dismissed or refused).
using ElevatedStarter = std::function<std::expected<void, int>(
    const std::filesystem::path& program, const std::vector<std::string>& arguments,
    const std::filesystem::path& working_folder)>;

// Everything the launch reads from the running program, so that tests can give their own.
struct UpdateLaunchEnvironment {
    std::filesystem::path download_folder;
    // The running executable (the program path is this path resolved).
    std::function<std::expected<std::filesystem::path, std::string>()> executable_path;
    std::uint32_t process_id = 0;
    std::string program_version;
    UpdateSigningKey signing_key;
    ElevatedStarter start_elevated;
    // Started after a successful start of the helper (the exit thread).
    std::function<void()> start_exit;
};

// The running program's environment: the update download folder, /proc/self/exe, this process,
// the compiled version and key and the pkexec start; `start_exit` is left empty.
UpdateLaunchEnvironment program_update_launch_environment();

// Success when the package version may replace `program_version`: both three dotted numbers and,
// unless downgrades are allowed, the package's strictly higher.
std::expected<void, std::string> check_update_version(std::string_view version, bool allow_downgrade,
                                                      std::string_view program_version);
std::expected<void, std::string> check_update_version(std::string_view version, bool allow_downgrade);

// The install directory given to the helper: the executable's folder as text, trimmed, with
// trailing "/" and "\" removed while more than three characters remain. Empty when unknown.
std::string update_install_directory(const std::filesystem::path& executable_folder);

// One argument as Windows programs split their command line: unchanged without a space, tab or
// double quote; otherwise in double quotes, inner quotes escaped with a backslash and every run of
// backslashes before an inner quote or the closing quote doubled. The empty text gives "".
std::string quote_windows_argument(std::string_view text);

// The helper's 24 arguments, option then value, in the order the helper documents.
struct UpdateHelperArguments {
    std::filesystem::path package;  // resolved
    std::string install_dir;
    std::filesystem::path program;  // resolved
    std::uint32_t process_id = 0;
    std::filesystem::path download_folder;  // resolved
    std::string expected_sha256;            // trimmed and lower-cased
    std::string expected_version;           // trimmed
    std::string signature;
    std::string key_id;
    std::string signature_algorithm;
};
std::vector<std::string> update_helper_argument_list(const UpdateHelperArguments& arguments);

// Starts the helper through pkexec: removes the previous helper log (named in `arguments`), then
// waits until the new log holds its first line (success) or pkexec ends first, whose exit code is
// the failure: "Could not start the native update helper (ShellExecute error N)."
std::expected<void, std::string> run_elevated_with_arguments(const std::filesystem::path& program,
                                                             const std::vector<std::string>& arguments,
                                                             const std::filesystem::path& working_folder,
                                                             const ElevatedStarter& start);
std::expected<void, int> start_with_pkexec(const std::filesystem::path& program,
                                           const std::vector<std::string>& arguments,
                                           const std::filesystem::path& working_folder);
// The same through another launcher that takes the program and its arguments as pkexec does.
std::expected<void, int> start_elevated_through(const std::filesystem::path& launcher,
                                                const std::filesystem::path& program,
                                                const std::vector<std::string>& arguments,
                                                const std::filesystem::path& working_folder);

// launch_update_installer: the checks in order, the first failure answering; after them the
// helper is started and the exit thread with it.
std::expected<void, std::string> launch_update_installer(const UpdateLaunchRequest& request,
                                                         const UpdateLaunchEnvironment& environment);

// What the application does before it ends for an update (it pauses the input-method guard);
// set once at start-up.
void set_update_exit_hook(std::function<void(platform::AppHandle&)> hook);

// The body of the exit thread: waits 350 ms on the application's sleep, runs the exit hook and
// ends the application with code 0.
void exit_after_update_helper_start(platform::AppHandle& app);

}  // namespace vantorel::update
