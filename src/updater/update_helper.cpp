/*
 * Carries one update from the command line to an exit code. The arguments are parsed, the
 * package's folder is opened and the output paths are reduced to names inside it; then a single
 * run verifies the download, copies it to a private staging folder and verifies the copy. Only
 * after that does it wait for the desktop program, start the installer on the copy and record the
 * outcome. The installer, the version check and the restart are reached through the seams, and the
 * functions at the end launch programs as the invoking user for the latter two. Session variables
 * must be collected before the wait, while the desktop program's process still exists.
 */
#include "updater/update_helper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/random_hex.hpp"
#include "platform/path_components.hpp"
#include "platform/unicode_text.hpp"
#include "platform/unprivileged_launch.hpp"
#include "records/json_codec.hpp"
#include "records/update_records.hpp"
#include "updater/update_folder.hpp"
#include "updater/updater_options.hpp"

namespace vantorel::updater {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view not_msi_message = "The downloaded update package is not a valid MSI file.";
constexpr std::string_view digest_failed_message = "Update package SHA-256 verification failed.";
constexpr std::string_view installer_missing_message = "Windows Installer was not found.";
// Bounds the search for an unused folder name, so repeated collisions end in an error and not in
// an endless loop.
constexpr int staging_name_tries = 16;
// The installer writes its log inside the staging folder; the helper copies it out afterwards.
constexpr std::string_view staged_log_name = "installer.log";

// Only the last extension counts, in any letter case: "Update.MSI" passes and "update.msi.deb"
// does not.
bool has_msi_extension(const fs::path& name) { return platform::ascii_lowercase(name.extension().string()) == ".msi"; }

// The package check made on the downloaded package and again on the staged copy.
std::expected<void, std::string> verify_package(bool regular_file, const fs::path& name,
                                                const std::function<std::expected<std::string, std::string>()>& digest,
                                                const UpdaterOptions& options, const update::UpdateSigningKey& key) {
    // The digest callback runs only after this test, so a link, a directory or a file with another
    // extension is never opened for hashing.
    if (!regular_file || !has_msi_extension(name)) return std::unexpected(std::string(not_msi_message));
    const auto computed = digest();
    if (!computed) return std::unexpected(computed.error());
    if (*computed != options.expected_sha256) return std::unexpected(std::string(digest_failed_message));
    // The signature check receives the digest computed here together with the expected version, so
    // the file's bytes, the version and the signature are judged together.
    return update::verify_update_signature(key, options.expected_version, *computed, options.signature, options.key_id,
                                           options.signature_algorithm);
}

// The staging folder of one run; the staged package and the folder are removed when it ends.
class StagingFolder {
public:
    StagingFolder() = default;
    // A copy would remove the same folder from its own destructor while the original still needs
    // it.
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    ~StagingFolder() {
        // An empty path means that staging failed before a folder was made, so there is nothing to
        // remove.
        if (folder_.empty()) return;
        // Clean-up failures are ignored: the run's outcome is already decided. The folder is
        // root's alone, so whatever the installer left in it goes with it.
        (void)::unlink((folder_ / staged_package_name).c_str());
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(folder_, ignored))
            if (entry.is_regular_file(ignored)) (void)::unlink(entry.path().c_str());
        (void)::rmdir(folder_.c_str());
    }
    // From this call on the destructor removes the folder, so it must be given only a folder this
    // run has created.
    void set(fs::path folder) { folder_ = std::move(folder); }
    const fs::path& folder() const { return folder_; }
    fs::path package() const { return folder_ / staged_package_name; }

private:
    fs::path folder_;
};

std::string error_after(std::string_view prefix, int error_number) {
    return std::string(prefix) + system_error_text(error_number);
}

// Exited and AlreadyGone both let the installation go on and differ only in the log; TimedOut and
// Failed end the run.
enum class ParentWait { Exited, AlreadyGone, TimedOut, Failed };

// Waits on a pidfd, which becomes readable when the process ends. Unlike waitpid this works for a
// process that is not a child of the helper, and once opened the descriptor stays with that
// process even if its number is reused. The callback runs only when there is a process to wait
// for.
ParentWait wait_for_parent(std::uint32_t process_id, std::chrono::milliseconds limit, const std::function<void()>& waiting) {
    // pid_t is signed, so a larger number would turn negative in the cast below.
    if (process_id > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return ParentWait::Failed;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(process_id), 0));
    // ESRCH means that no process has this number, which is as good as an exit; any other error
    // leaves its state unknown.
    if (fd < 0) return errno == ESRCH ? ParentWait::AlreadyGone : ParentWait::Failed;
    const platform::UniqueFd pidfd(fd);
    waiting();
    // The deadline is fixed once, so interrupted polls do not stretch the limit: with 30 seconds
    // allowed and a signal after 10, the next poll gets 20.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd item{pidfd.get(), POLLIN, 0};
        // Poll takes a negative timeout as no limit at all, so time already overrun is raised to
        // 0, which makes it check once and return.
        const int ready = ::poll(&item, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready > 0) return ParentWait::Exited;
        if (ready == 0) return ParentWait::TimedOut;
        if (errno != EINTR) return ParentWait::Failed;
    }
}

// Looks for any single byte of the set, not for the set as a sequence.
bool has_byte(std::string_view text, std::string_view bytes) { return text.find_first_of(bytes) != std::string_view::npos; }

// State of one run. The options, seams and folder are held by reference and must outlive the
// object; the four names are bare entry names that UpdateFolder can use directly.
class HelperRun {
public:
    HelperRun(const UpdaterOptions& options, UpdaterSeams& seams, const UpdateFolder& folder, std::string package_name,
              std::string log_name, std::string result_name, std::string installer_log_name, SessionVariables session)
        : options_(options),
          seams_(seams),
          folder_(folder),
          package_name_(std::move(package_name)),
          log_name_(std::move(log_name)),
          result_name_(std::move(result_name)),
          installer_log_name_(std::move(installer_log_name)),
          session_(std::move(session)) {}

    int run(std::ostream& error);

private:
    // Each line reopens the log by name and appends, so no descriptor is kept between messages. A
    // clock set before 1970 is shown as 0 instead of a negative number.
    void log(std::string_view message) const {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        // A line that cannot be logged is lost; the run goes on.
        (void)folder_.append(log_name_, fmt::format("[{}] {}\n", std::max<std::int64_t>(seconds, 0), message));
    }

    // The file is replaced as a whole by a rename, so a reader sees either the complete new result
    // or what was there before. The expected version is recorded with failures too.
    void write_outcome(std::string status, int code, std::string message) const {
        const UpdateInstallResult result{std::move(status), code, std::move(message), options_.expected_version};
        // The result is best effort: the log already tells what happened.
        (void)folder_.replace_file(result_name_, json::to_compact(result));
    }

    // Problems here are only logged and nothing is returned, so a failed restart does not alter
    // the exit code or the result already written.
    void restart() const {
        const fs::path app(options_.app_path);
        std::error_code ec;
        if (!fs::exists(app, ec)) {
            log("The application executable was not found for restart.");
            return;
        }
        const auto restarted = seams_.restart(app, fs::path(options_.install_dir), session_);
        if (!restarted) {
            log("Application restart failed: " + restarted.error());
            return;
        }
        log(fmt::format("Application restart requested through {} with process id {}.", restarted->through,
                        restarted->process_id));
    }

    // Writes the outcome, starts the desktop program again and answers the exit code.
    int fail_with_result(std::string message) const {
        // The result is written before the restart, so the program started next can already find
        // it.
        write_outcome("error", helper_failure_code, std::move(message));
        restart();
        return helper_failure_code;
    }

    std::expected<void, std::string> verify_downloaded_package() const;
    std::expected<void, std::string> stage(StagingFolder& staging) const;
    std::expected<void, std::string> check_installed_version() const;

    const UpdaterOptions& options_;
    UpdaterSeams& seams_;
    const UpdateFolder& folder_;
    std::string package_name_, log_name_, result_name_, installer_log_name_;
    SessionVariables session_;
};

std::expected<void, std::string> HelperRun::verify_downloaded_package() const {
    return verify_package(
        folder_.is_regular_file(package_name_), package_name_,
        [this]() -> std::expected<std::string, std::string> {
            auto fd = folder_.open_regular_for_reading(package_name_);
            if (!fd) return std::unexpected(fd.error());
            // Hashing through the descriptor's /proc entry reads the very file that was opened and
            // checked; opening the name a second time could reach a different one. The local
            // descriptor must stay open until the digest is returned.
            return update::sha256_hex_of_file(fmt::format("/proc/self/fd/{}", fd->get()));
        },
        options_, seams_.signing_key);
}

// Fills the staging folder step by step and returns at the first failure. Whatever was created by
// then is removed by the caller's StagingFolder, so no branch here cleans up itself.
std::expected<void, std::string> HelperRun::stage(StagingFolder& staging) const {
    // 1. The root-only temporary folder.
    std::error_code ec;
    if (!fs::is_directory(seams_.staging_root, ec))
        return std::unexpected(std::string("The protected Windows temporary directory was not found."));
    // 2-3. A folder of a fresh name, readable by root alone.
    for (int attempt = 0; attempt < staging_name_tries && staging.folder().empty(); ++attempt) {
        const auto random = base::random_hex_16();
        if (!random) return std::unexpected("The administrator-only staging directory could not be created: " + random.error());
        const fs::path folder = seams_.staging_root / fmt::format("VantorelUpdate-{}-{}", ::getpid(), *random);
        if (::mkdir(folder.c_str(), 0700) != 0) {
            // A taken name costs one try and a new random part is drawn; every other error would
            // only repeat, so it ends the staging.
            if (errno == EEXIST) continue;
            return std::unexpected(error_after("The administrator-only staging directory could not be created: ", errno));
        }
        // Handed over before the checks below, so that a folder they refuse is removed as well.
        staging.set(folder);
        struct stat info{};
        // Confirms that the entry is a real directory, owned by the effective user and closed to
        // group and others. Mode 0700 masked with 077 gives 0 and passes; 0750 gives 050 and is
        // refused.
        if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
            (info.st_mode & 077) != 0)
            return std::unexpected(error_after("The administrator-only staging directory could not be created: ", EEXIST));
    }
    if (staging.folder().empty())
        return std::unexpected(std::string("A unique administrator-only staging directory could not be created."));
    // 4. The verified package, held open until its copy is verified.
    const auto source = folder_.open_regular_for_reading(package_name_);
    if (!source) return std::unexpected("The verified update package could not be reopened: " + source.error());
    // 5-7. The copy.
    const fs::path staged = staging.package();
    // O_EXCL insists on a new file, and mode 0600 leaves it to its owner alone.
    platform::UniqueFd target(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (target.get() < 0) return std::unexpected(error_after("The restricted staged MSI could not be created: ", errno));
    // The file passes through in pieces of at most 65536 bytes: 150000 bytes arrive as 65536,
    // 65536 and 18928, and then a read of 0 ends the loop.
    std::string buffer(64 * 1024, '\0');
    for (;;) {
        const ssize_t got = ::read(source->get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(error_after("The update package could not be copied to restricted staging: ", errno));
        if (got == 0) break;
        if (auto wrote = base::write_all(target.get(), staged, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
            !wrote)
            return std::unexpected("The update package could not be copied to restricted staging: " + wrote.error().message());
    }
    // Release gives up ownership before the close, so the descriptor is not closed a second time
    // by its destructor. If fsync fails, release is not reached and the destructor closes it.
    // Close is checked because it can still report a write error.
    if (::fsync(target.get()) != 0 || ::close(target.release()) != 0)
        return std::unexpected(error_after("The restricted staged MSI could not be finalized: ", errno));
    // An optional hook between the copy and its check, so a change it makes to the staged file is
    // still seen by the verification below.
    if (seams_.after_staging_copy) seams_.after_staging_copy(staged);
    // 8. The copy is what gets installed: it is checked again.
    struct stat info{};
    const bool regular = ::lstat(staged.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    return verify_package(
        regular, staged, [&staged] { return update::sha256_hex_of_file(staged); }, options_, seams_.signing_key);
}

// Exit code 0 from the installer is not taken as proof: the installed program itself must confirm
// the version.
std::expected<void, std::string> HelperRun::check_installed_version() const {
    const fs::path app(options_.app_path);
    std::error_code ec;
    if (!fs::exists(app, ec))
        return std::unexpected(std::string("The installed application executable was not found after the update."));
    // The check runs the program named on the command line: only one inside the install folder.
    const fs::path resolved = fs::canonical(app, ec);
    // A second error code is needed because a successful second call would clear the error of the
    // first.
    std::error_code folder_ec;
    const fs::path install_dir = fs::canonical(fs::path(options_.install_dir), folder_ec);
    // Both paths have their links resolved first, so a link inside the install folder that leads
    // to a program elsewhere is refused. The folder itself does not count as a program inside it.
    if (ec || folder_ec || !platform::lies_inside(install_dir, resolved) || resolved == install_dir)
        return std::unexpected(std::string("The installed application executable is not inside the install directory."));
    // The resolved path is run, not the one from the command line, so the program started is the
    // one whose place was just checked.
    const auto answered =
        seams_.verify_installed_version(resolved, options_.expected_version, fs::path(options_.install_dir), session_);
    if (!answered) return std::unexpected("The installed application version could not be verified: " + answered.error());
    // The program answers by exit code: 0 confirms the version, and any other value counts as a
    // mismatch.
    if (*answered != 0)
        return std::unexpected(fmt::format(
            "The installed application did not report expected version {} after Windows Installer completed.",
            options_.expected_version));
    return {};
}

// Goes through the steps in order and answers the exit code: 0 for a confirmed installation or one
// that needs a Windows restart, helper_failure_code for the helper's own failures, and otherwise
// the installer's code.
int HelperRun::run(std::ostream& error) {
    // Start: a fresh log, and no stale outcome.
    if (auto emptied = folder_.empty_file(log_name_); !emptied) {
        error << emptied.error() << '\n';
        return helper_failure_code;
    }
    (void)folder_.remove_regular_file(result_name_);  // none there is the usual case
    log("Vantorel native updater started.");

    // 1. The downloaded package.
    if (auto verified = verify_downloaded_package(); !verified) {
        // Only a regular file with the package extension is deleted, so a path given by mistake to
        // some other kind of file does not cost the user that file.
        if (folder_.is_regular_file(package_name_) && has_msi_extension(package_name_))
            (void)folder_.remove_regular_file(package_name_);  // a failed deletion changes nothing reported
        log("Package verification failed: " + verified.error());
        return fail_with_result(verified.error());
    }
    // 2. The staged copy.
    StagingFolder staging;
    // The StagingFolder is declared outside this statement because its destructor deletes the
    // staged package; it has to live until the installer has finished and its log has been copied
    // out.
    if (auto staged = stage(staging); !staged) {
        (void)folder_.remove_regular_file(package_name_);  // a failed deletion changes nothing reported
        log("Secure package staging failed: " + staged.error());
        return fail_with_result(staged.error());
    }
    log("The update package was copied to restricted staging and verified again.");

    // 4. The desktop program ends.
    const auto waited = wait_for_parent(options_.parent_process_id, seams_.parent_wait, [this] {
        log(fmt::format("Waiting for process {} to exit.", options_.parent_process_id));
    });
    switch (waited) {
    case ParentWait::AlreadyGone: log("The previous process has already exited."); break;
    case ParentWait::Exited: break;
    // This case and the next write no result and restart nothing, since the previous process may
    // still be running; only the error stream tells of them.
    case ParentWait::TimedOut:
        error << "The previous application process did not exit in time." << '\n';
        return helper_failure_code;
    case ParentWait::Failed:
        error << "Waiting for the previous application process failed." << '\n';
        return helper_failure_code;
    }

    // 5. The installer.
    if (!seams_.installer->available()) {
        log(installer_missing_message);
        return fail_with_result(std::string(installer_missing_message));
    }
    // 6. The run. From here on the desktop program has ended, so a failure still leaves a result
    // and starts it again: the user is never left without the program and without a word.
    log("Starting Windows Installer.");
    // The documented command line puts the folder between quotes without escaping it. A folder
    // named a"b would give INSTALLDIR="a"b", where the value ends after the a, so such names are
    // refused before the installer is called.
    if (has_byte(options_.install_dir, "\"\r\n")) {
        const std::string message = "The current install directory cannot be passed to Windows Installer.";
        error << message << '\n';
        log(message);
        return fail_with_result(message);
    }
    const fs::path staged_log = staging.folder() / staged_log_name;
    const auto installed = seams_.installer->install(staging.package(), options_.install_dir, staged_log, options_.repair_mode);
    // Copied before the outcome is examined, so the installer's log is kept for failed runs too,
    // and before the staging folder that holds it is removed.
    if (auto log_bytes = base::read_file_bytes(staged_log); log_bytes)
        (void)folder_.replace_file(installer_log_name_, *log_bytes);  // the installer's log is a help, not the outcome
    // No value means that the installer never ran; a non-zero code from one that did run is
    // handled in the switch below.
    if (!installed) {
        const std::string message = "Windows Installer could not be started: " + installed.error();
        error << message << '\n';
        log(message);
        return fail_with_result(message);
    }
    const int code = *installed;
    log(fmt::format("Windows Installer exited with code {}.", code));

    // 8. The outcome.
    switch (code) {
    // When the version check fails, the helper reports its own failure code although the installer
    // answered 0, and the separate status tells this apart from an installer error.
    case 0:
        if (auto checked = check_installed_version(); !checked) {
            log(checked.error());
            write_outcome("installVerificationFailed", helper_failure_code, checked.error());
            restart();
            return helper_failure_code;
        }
        write_outcome("success", 0, "");
        restart();
        return 0;
    // The conflict gets its own status, and 1638 is kept both in the result and as the return
    // value.
    case 1638:
        write_outcome("versionConflict", code,
                      fmt::format("Windows Installer reported that version {} conflicts with the product already "
                                  "registered on this computer.",
                                  options_.expected_version));
        restart();
        return code;
    // Here and for 3010 the installation counts as done but waits for a Windows restart, so the
    // version is not checked and the program is not started. The helper returns 0, while the
    // result keeps 1641 or 3010.
    case 1641:
        write_outcome("restartInitiated", code, "Windows has started a restart to finish the update.");
        return 0;
    case 3010:
        write_outcome("restartRequired", code, "Windows restart is required to finish the update.");
        return 0;
    // Any other code is passed on unchanged: 1603 gives status "error", code 1603 and a return
    // value of 1603.
    default:
        write_outcome("error", code, fmt::format("Windows Installer exited with code {}.", code));
        restart();
        return code;
    }
}

// Accepts decimal digits only, and the whole text must be used up: "1000" gives 1000, while
// "1000x", "-1" and an unset variable give none.
std::optional<uid_t> parse_uid(const char* text) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    const std::string_view view(text);
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (ec != std::errc{} || end != view.data() + view.size()) return std::nullopt;
    return static_cast<uid_t>(value);
}

}  // namespace

// Until the names below are accepted there is no log to write to, so failures up to that point go
// only to the error stream.
int run_update_helper(const std::vector<std::string>& arguments, UpdaterSeams& seams, std::ostream& error) {
    const auto options = parse_updater_options(arguments);
    if (!options) {
        error << options.error() << '\n';
        return helper_failure_code;
    }
    // Every file the helper writes or deletes lies directly in the package's folder.
    const auto folder = UpdateFolder::open_for(fs::path(options->msi_path));
    if (!folder) {
        error << folder.error() << '\n';
        return helper_failure_code;
    }
    std::string names[3];
    // The order here fixes the meaning of names[0] to names[2] and must match the constructor call
    // below: helper log, result, installer log.
    const std::pair<const char*, const std::string*> files[] = {{"--helper-log-path", &options->helper_log_path},
                                                                {"--result-path", &options->result_path},
                                                                {"--msi-log-path", &options->msi_log_path}};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto name = folder->name_in_folder(fs::path(*files[i].second));
        // An output with the package's own name is refused too, because emptying the log at the
        // start of the run would wipe out the package.
        if (!name || *name == fs::path(options->msi_path).filename().string()) {
            error << files[i].first << " must name a file in the folder of the update package." << '\n';
            return helper_failure_code;
        }
        names[i] = *name;
    }
    // The session variables are read here, before the run starts, because the desktop program's
    // /proc entry disappears once it has exited.
    HelperRun run(*options, seams, *folder, fs::path(options->msi_path).filename().string(), names[0], names[1], names[2],
                  session_variables_of(options->parent_process_id, std::getenv("PKEXEC_UID")));
    return run.run(error);
}

// Starts the program with the version to confirm and waits for it without a limit. An error means
// that it could not be launched or waited for; otherwise the answer is its exit code.
std::expected<int, std::string> verify_as_invoking_user(const fs::path& app, const std::string& version,
                                                        const fs::path& install_dir, const SessionVariables& session) {
    const auto child = platform::launch_as_invoking_user(
        platform::UnprivilegedLaunch{app, {"--verify-installed-version", version}, install_dir, session});
    if (!child) return std::unexpected(child.error());
    int status = 0;
    // A signal may interrupt the wait before the child has ended, so EINTR repeats it.
    while (::waitpid(*child, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(system_error_text(errno));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Death by a signal is mapped above 128, as shells do: signal 11 gives 139. It is never 0, so
    // a crash cannot pass for a confirmed version.
    return 128 + WTERMSIG(status);
}

// Does not wait for the program: the process id shows only that the launch succeeded, not that the
// program kept running.
std::expected<RestartedProgram, std::string> restart_as_invoking_user(const fs::path& app, const fs::path& install_dir,
                                                                      const SessionVariables& session) {
    const auto child = platform::launch_as_invoking_user(platform::UnprivilegedLaunch{app, {}, install_dir, session});
    if (!child) return std::unexpected(child.error());
    return RestartedProgram{app.string(), *child};
}

// Takes the few variables a desktop program needs to reach the user's session from the environment
// of the given process. Whatever cannot be established, such as the user id or the process, yields
// an empty list and not an error.
SessionVariables session_variables_of(std::uint32_t process_id, const char* pkexec_uid, const fs::path& proc) {
    const auto uid = parse_uid(pkexec_uid);
    if (!uid) return {};
    const fs::path folder = proc / std::to_string(process_id);
    struct stat info{};
    // The process must belong to the user who invoked the helper; otherwise a wrong or reused
    // process number would bring in another user's session.
    if (::stat(folder.c_str(), &info) != 0 || info.st_uid != *uid) return {};
    std::ifstream in(folder / "environ", std::ios::binary);
    // An environ file that cannot be opened reads as empty text, so the loop below finds nothing.
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static constexpr std::string_view wanted[] = {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                                                  "DBUS_SESSION_BUS_ADDRESS"};
    SessionVariables variables;
    std::size_t start = 0;
    while (start < raw.size()) {
        std::size_t end = raw.find('\0', start);
        // The last entry may lack its closing zero byte and then runs to the end of the text.
        if (end == std::string::npos) end = raw.size();
        const std::string_view item(raw.data() + start, end - start);
        // The "=" must directly follow the name, so "DISPLAY=:0" is stored as DISPLAY with value
        // ":0" while "DISPLAYS=1" is passed over. The length test comes first so that the index
        // stays inside the entry.
        for (const auto name : wanted)
            if (item.size() > name.size() && item.starts_with(name) && item[name.size()] == '=')
                variables.emplace_back(std::string(name), std::string(item.substr(name.size() + 1)));
        // Steps over the zero byte. With "A=1" and "DISPLAY=:0", each closed by one, the entries
        // start at 0 and 4, and the next start, 15, equals the size and ends the loop.
        start = end + 1;
    }
    return variables;
}

}  // namespace vantorel::updater
