/*
 * Checks a downloaded package, starts the update helper with administrator rights and ends the
 * program afterwards. The launch function runs its checks from cheap to costly, builds the
 * helper's argument list and passes it to the starter in the environment, which by default goes
 * through pkexec. The starter learns from the helper's log whether the helper really runs, so the
 * log path in the arguments links both sides. Only the exit hook is shared state; it is set
 * beforehand and read under its mutex when the program ends.
 */
#include "update/update_launch.hpp"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "generated/version.hpp"
#include "platform/path_components.hpp"
#include "platform/process_info.hpp"
#include "platform/process_launch.hpp"
#include "platform/shell.hpp"
#include "platform/unicode_text.hpp"
#include "update/download_target.hpp"
#include "update/update_install_result.hpp"

namespace vantorel::update {

namespace {

constexpr std::string_view missing_package_message = "更新安装包不存在或已被移动";
constexpr std::string_view not_msi_message = "更新安装包格式无效";
constexpr std::string_view outside_folder_message = "只能安装由管理器下载的更新包";
constexpr std::string_view digest_mismatch_message = "更新安装包校验失败，已停止安装";
constexpr std::string_view unknown_install_dir_message = "无法识别当前安装目录";
constexpr std::string_view unknown_program_message = "无法识别客户端程序路径";
constexpr std::string_view missing_helper_message = "Native update helper was not found.";

// pkexec is run by its absolute path: nothing the environment says decides what runs elevated.
constexpr std::string_view pkexec_program = "/usr/bin/pkexec";
// The pause between two looks at the log and the launcher, so a start or a refusal is noticed
// roughly this long after it happens at the latest.
constexpr auto helper_start_poll = std::chrono::milliseconds(100);

// Guards exit_hook, which may be set on one thread and read on the exit thread.
std::mutex exit_hook_mutex;
std::function<void(platform::AppHandle&)> exit_hook;

std::string trimmed(std::string_view text) { return std::string(platform::trim_unicode(text)); }

// The log named after "--helper-log-path", when the arguments carry one.
std::optional<std::filesystem::path> helper_log_argument(const std::vector<std::string>& arguments) {
    // Steps over pairs, so a value that happens to read "--helper-log-path" is not taken for the
    // option. The bound i + 1 keeps a last option without a value from reading past the end.
    for (std::size_t i = 0; i + 1 < arguments.size(); i += 2)
        if (arguments[i] == "--helper-log-path") return std::filesystem::path(arguments[i + 1]);
    return std::nullopt;
}

// The helper writes its first line as soon as it runs.
bool log_has_first_line(const std::filesystem::path& log) {
    // A log that is missing, unreadable or still without a line end counts as not started yet, and
    // the caller simply looks again.
    const auto bytes = base::read_file_bytes(log);
    return bytes && bytes->find('\n') != std::string::npos;
}

}  // namespace

UpdateLaunchEnvironment program_update_launch_environment() {
    UpdateLaunchEnvironment environment;
    environment.download_folder = update_download_directory();
    // A callable instead of a path, so the lookup happens during the launch and its failure
    // becomes one of the launch's own messages.
    environment.executable_path = [] { return platform::own_executable_path(); };
    environment.process_id = static_cast<std::uint32_t>(::getpid());
    environment.program_version = std::string(program_version);
    environment.signing_key = compiled_update_signing_key();
    environment.start_elevated = start_with_pkexec;
    return environment;
}

std::expected<void, std::string> check_update_version(std::string_view version, bool allow_downgrade,
                                                      std::string_view program_version_text) {
    // Both formats are checked before the downgrade switch, so allowing downgrades does not let a
    // malformed version through. Without the switch an equal version is refused: 1.4.0 over 1.4.0
    // fails, 1.4.1 over 1.4.0 passes.
    const auto current = parse_dotted_version(program_version_text, 3);
    if (!current) return std::unexpected(std::string("当前客户端版本格式无效"));
    const auto package = parse_dotted_version(version, 3);
    if (!package) return std::unexpected(std::string("更新包版本格式无效"));
    if (allow_downgrade) return {};
    if (*package > *current) return {};
    return std::unexpected(
        fmt::format("更新包版本 {} 必须高于当前版本 {}，已停止重复安装", version, program_version_text));
}

std::expected<void, std::string> check_update_version(std::string_view version, bool allow_downgrade) {
    return check_update_version(version, allow_downgrade, program_version);
}

std::string update_install_directory(const std::filesystem::path& executable_folder) {
    // The limit of three keeps a drive root whole: "C:\" stays as it is, while "/opt/app/" becomes
    // "/opt/app".
    std::string text = trimmed(base::lossy_utf8(executable_folder.native()));
    while (text.size() > 3 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    return text;
}

std::string quote_windows_argument(std::string_view text) {
    if (!text.empty() && text.find_first_of(" \t\"") == std::string_view::npos) return std::string(text);
    std::string quoted = "\"";
    // Backslashes are counted and held back, because the character after them decides how many
    // must be written.
    std::size_t backslashes = 0;
    for (const char c : text) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // With n backslashes before an inner quote, 2n stand for themselves and one more
            // escapes the quote: a\"b has n = 1 and becomes "a\\\"b".
            quoted.append(backslashes * 2 + 1, '\\');
            quoted.push_back('"');
        } else {
            // Before any other character backslashes are literal and keep their number: C:\My App
            // becomes "C:\My App".
            quoted.append(backslashes, '\\');
            quoted.push_back(c);
        }
        backslashes = 0;
    }
    quoted.append(backslashes * 2, '\\');
    quoted.push_back('"');
    return quoted;
}

std::vector<std::string> update_helper_argument_list(const UpdateHelperArguments& a) {
    const auto text = [](const std::filesystem::path& path) { return base::lossy_utf8(path.native()); };
    // Options and values must stay in pairs, since the search for the helper log steps by two. The
    // result path uses the same file name that take_update_install_result looks for, so both must
    // change together.
    return {"--msi-path",
            text(a.package),
            "--install-dir",
            a.install_dir,
            "--app-path",
            text(a.program),
            "--parent-process-id",
            std::to_string(a.process_id),
            "--msi-log-path",
            text(a.download_folder / installer_log_file_name),
            "--helper-log-path",
            text(a.download_folder / helper_log_file_name),
            "--result-path",
            text(a.download_folder / update_result_file_name),
            "--expected-sha256",
            a.expected_sha256,
            "--expected-version",
            a.expected_version,
            "--signature",
            a.signature,
            "--key-id",
            a.key_id,
            "--signature-algorithm",
            a.signature_algorithm};
}

std::expected<void, std::string> run_elevated_with_arguments(const std::filesystem::path& program,
                                                             const std::vector<std::string>& arguments,
                                                             const std::filesystem::path& working_folder,
                                                             const ElevatedStarter& start) {
    // The starter reports only a number; this is where it becomes text, for example 126 after a
    // dismissed prompt.
    if (auto started = start(program, arguments, working_folder); !started)
        return std::unexpected(
            fmt::format("Could not start the native update helper (ShellExecute error {}).", started.error()));
    return {};
}

std::expected<void, int> start_with_pkexec(const std::filesystem::path& program,
                                           const std::vector<std::string>& arguments,
                                           const std::filesystem::path& working_folder) {
    return start_elevated_through(pkexec_program, program, arguments, working_folder);
}

std::expected<void, int> start_elevated_through(const std::filesystem::path& launcher,
                                                const std::filesystem::path& program,
                                                const std::vector<std::string>& arguments,
                                                const std::filesystem::path& working_folder) {
    // Without a log path there is no sign of a successful start: the loop below then ends only
    // with the launcher and answers a failure.
    const auto log = helper_log_argument(arguments);
    if (log) {
        std::error_code ignored;
        // A log left by an earlier run would read as this helper's start.
        (void)std::filesystem::remove(*log, ignored);
    }
    platform::ProcessLaunch launch;
    launch.program = launcher;
    // The launcher takes the program as its first argument and the program's own arguments after
    // it, each as a separate element, so no quoting is needed.
    launch.arguments.push_back(program.string());
    launch.arguments.insert(launch.arguments.end(), arguments.begin(), arguments.end());
    launch.working_directory = working_folder;
    // The helper outlives this program, which ends once it runs.
    launch.new_session = true;
    auto started = platform::start_process(launch);
    // A launcher that does not exist answers 2, also the ShellExecute number for a file not found;
    // other failures pass on their system error number.
    if (!started) return std::unexpected(started.error().error == ENOENT ? 2 : started.error().error);
    // pkexec asks for authentication first: the helper runs once its log has a line, and a
    // dismissed or refused prompt ends pkexec with its code (126 or 127).
    for (;;) {
        // There is no time limit, because the user may take any time to answer the prompt.
        if (log && log_has_first_line(*log)) return {};
        const auto ended = platform::try_wait_for_exit(started->process);
        // The wait itself failed, so there is no exit code to pass on and 1 stands in for it.
        if (!ended) return std::unexpected(1);
        if (*ended) {
            // The helper may write its line and end between the first look and the wait. Without
            // this second look such a short run would be reported as a failed start.
            if (log && log_has_first_line(*log)) return {};
            // An exit with 0 but no log line is still a failure, so it becomes 1; 126 or 127 pass
            // through unchanged.
            return std::unexpected(**ended == 0 ? 1 : **ended);
        }
        std::this_thread::sleep_for(helper_start_poll);
    }
}

std::expected<void, std::string> launch_update_installer(const UpdateLaunchRequest& request,
                                                         const UpdateLaunchEnvironment& environment) {
    namespace fs = std::filesystem;
    // 1. An existing regular file.
    const fs::path package(trimmed(request.path));
    std::error_code ec;
    if (package.empty() || !fs::is_regular_file(package, ec)) return std::unexpected(std::string(missing_package_message));
    // 2. The msi extension.
    if (platform::ascii_lowercase(package.extension().string()) != ".msi")
        return std::unexpected(std::string(not_msi_message));
    // 3. Inside the update download folder, both resolved.
    fs::create_directories(environment.download_folder, ec);
    // The folder must exist before this point, because canonical fails on a missing path.
    if (ec) return std::unexpected(ec.message());
    const fs::path folder = fs::canonical(environment.download_folder, ec);
    if (ec) return std::unexpected(ec.message());
    // Resolving follows links and "..", so a link inside the folder that points to a package
    // elsewhere is judged by its target. The later steps use this path and not the requested one.
    const fs::path resolved = fs::canonical(package, ec);
    if (ec) return std::unexpected(ec.message());
    if (!platform::lies_inside(folder, resolved) || resolved == folder)
        return std::unexpected(std::string(outside_folder_message));
    // 4. The version.
    const std::string version = trimmed(request.expected_version);
    if (auto allowed = check_update_version(version, request.allow_downgrade, environment.program_version); !allowed)
        return std::unexpected(allowed.error());
    // 5. The digest.
    const std::string expected_digest = platform::ascii_lowercase(trimmed(request.expected_sha256));
    const auto digest = sha256_hex_of_file(resolved);
    if (!digest) return std::unexpected(digest.error());
    // An empty or shortened expected digest ends here with the same message as a wrong one.
    if (expected_digest.size() != 64 || *digest != expected_digest)
        return std::unexpected(std::string(digest_mismatch_message));
    // 6. The signature over the computed digest.
    if (auto signed_ok = verify_update_signature(environment.signing_key, version, *digest, request.signature,
                                                 request.key_id, request.signature_algorithm);
        !signed_ok)
        return std::unexpected(signed_ok.error());
    // 7. The install directory.
    const auto executable = environment.executable_path();
    // A failed lookup and an empty folder both become an empty text and share one message. Past
    // the check below executable holds a value, which the next step relies on when it dereferences
    // it.
    const std::string install_dir = executable ? update_install_directory(executable->parent_path()) : std::string();
    if (install_dir.empty()) return std::unexpected(std::string(unknown_install_dir_message));
    // 8. The program path, resolved.
    const fs::path program = fs::canonical(*executable, ec);
    if (ec) return std::unexpected(std::string(unknown_program_message));
    // 9. The helper beside it.
    const fs::path helper = program.parent_path() / update_helper_program_name;
    if (!fs::is_regular_file(helper, ec)) return std::unexpected(std::string(missing_helper_message));
    // 10. The start. The helper's files are named in the resolved folder, the one the package
    // lies in, so the helper finds all of them in one folder.
    const auto arguments = update_helper_argument_list({resolved, install_dir, program, environment.process_id, folder,
                                                        expected_digest, version, request.signature, request.key_id,
                                                        request.signature_algorithm});
    // With the pkexec starter this blocks until the helper runs or the start fails, the time at
    // the prompt included. A failure leaves this program running.
    if (auto started = run_elevated_with_arguments(helper, arguments, fs::path(install_dir), environment.start_elevated);
        !started)
        return started;
    // 11. The exit thread.
    if (environment.start_exit) environment.start_exit();
    return {};
}

void set_update_exit_hook(std::function<void(platform::AppHandle&)> hook) {
    const std::lock_guard lock(exit_hook_mutex);
    // A later call replaces the earlier hook, and an empty function removes it.
    exit_hook = std::move(hook);
}

void exit_after_update_helper_start(platform::AppHandle& app) {
    app.sleep_for(std::chrono::milliseconds(350));
    // The hook is copied under the lock and called after it is released, so a hook that sets a new
    // hook does not deadlock and a slow one does not block a setter.
    std::function<void(platform::AppHandle&)> hook;
    {
        const std::lock_guard lock(exit_hook_mutex);
        hook = exit_hook;
    }
    // Calling an empty std::function would throw, so a program without a hook goes straight to the
    // exit.
    if (hook) hook(app);
    app.exit(0);
}

}  // namespace vantorel::update
