// The update helper's test build (vantorel-updater-test) run as a program, with the fake
// installer and a recording restarter, and the pieces of its run that need no program.
#include "updater/update_helper.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include "base/base64_text.hpp"
#include "base/file_utils.hpp"
#include "generated/updater_test_key.hpp"
#include "support/scratch_dir.hpp"
#include "support/eventually.hpp"
#include "update/ed25519_signature.hpp"
#include "update/update_launch.hpp"

extern char** environ;

namespace vantorel {
namespace {

namespace fs = std::filesystem;

// The kernel keeps the low eight bits of an exit code: 1603 arrives as 67.
constexpr int failure_status = updater::helper_failure_code & 0xFF;
// A process id no process has (above the kernel's limit, below the largest pid_t).
constexpr std::uint32_t absent_process = 2'000'000'000;

// Signs with the private half of the test key the test build verifies with.
std::string sign_with_test_key(std::string_view version, std::string_view digest) {
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(VANTOREL_UPDATER_TEST_KEY_FILE, "r"), &std::fclose);
    if (!file) throw std::runtime_error("no test key file");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr),
                                                           EVP_PKEY_free);
    const std::string text =
        update::signed_digest_text(updater_test_format_line, updater_test_key_label, version, digest);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    if (!key || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1)
        throw std::runtime_error("cannot sign with the test key");
    return base::encode_base64(std::string_view(reinterpret_cast<const char*>(signature), length));
}

struct HelperRun {
    int status = -1;
    std::string error;
};

// Starts a program with these arguments and extra variables; its standard error goes to `error_file`.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
            const std::map<std::string, std::string>& variables, const fs::path& error_file) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string item(*e);
        if (item.starts_with("VANTOREL_UPDATER_TEST_") || item.starts_with("FAKE_INSTALLER_")) continue;
        env_strings.push_back(item);
    }
    for (const auto& [name, value] : variables) env_strings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argument_strings{program};
    argument_strings.insert(argument_strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& s : argument_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

int wait_status(pid_t pid) {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One update folder, install folder and staging root, and the helper's command line over them.
class UpdateHelper : public ::testing::Test {
protected:
    UpdateHelper() {
        dir_.write("staging/.keep", "");
        fs::remove(dir_ / "staging/.keep");
        // The installed program the restart finds (the fake installer may replace it).
        dir_.write("Vantorel Manager/vantorel_desktop", "old program");
        write_package();
    }

    fs::path updates() const { return dir_ / "updates"; }
    fs::path package() const { return updates() / "Vantorel-0.2.14.msi"; }
    fs::path install_dir() const { return dir_ / "Vantorel Manager"; }
    fs::path result_file() const { return updates() / "install-update-result.json"; }
    fs::path helper_log() const { return updates() / "install-update-helper.log"; }
    fs::path installer_log() const { return updates() / "install-update.log"; }
    fs::path restart_log() const { return dir_ / "restarts.log"; }

    void write_package(const std::string& bytes = "MSI bytes of 0.2.14") {
        dir_.write("updates/Vantorel-0.2.14.msi", bytes);
        digest_ = base::bytes_sha256_hex(bytes);
        signature_ = sign_with_test_key(version_, digest_);
    }

    // The command line the desktop program writes, with `changes` replacing values.
    std::vector<std::string> arguments(const std::map<std::string, std::string>& changes = {}) const {
        auto list = update::update_helper_argument_list({package(), install_dir().string(),
                                                         install_dir() / "vantorel_desktop", absent_process, updates(),
                                                         digest_, version_, signature_, std::string(updater_test_key_label),
                                                         "ed25519"});
        for (std::size_t i = 0; i + 1 < list.size(); i += 2)
            if (const auto it = changes.find(list[i]); it != changes.end()) list[i + 1] = it->second;
        return list;
    }

    std::map<std::string, std::string> variables(std::map<std::string, std::string> more = {}) const {
        more.emplace("VANTOREL_UPDATER_TEST_STAGING_ROOT", (dir_ / "staging").string());
        more.emplace("VANTOREL_UPDATER_TEST_RESTART_LOG", restart_log().string());
        return more;
    }

    pid_t start(const std::vector<std::string>& args, std::map<std::string, std::string> more = {},
                const std::string& error_name = "stderr.txt") const {
        return spawn(VANTOREL_UPDATER_TEST_PROGRAM, args, variables(std::move(more)), dir_ / error_name);
    }

    HelperRun run(const std::vector<std::string>& args, std::map<std::string, std::string> more = {}) const {
        const int status = wait_status(start(args, std::move(more)));
        return {status, test::ScratchDir::read(dir_ / "stderr.txt")};
    }

    std::string result() const { return fs::exists(result_file()) ? test::ScratchDir::read(result_file()) : ""; }
    std::string restarts() const { return fs::exists(restart_log()) ? test::ScratchDir::read(restart_log()) : ""; }
    std::string log() const { return test::ScratchDir::read(helper_log()); }
    bool staging_is_empty() const { return fs::is_empty(dir_ / "staging"); }

    std::string expected_result(std::string_view status, int code, std::string_view message) const {
        return fmt::format(R"({{"status":"{}","exitCode":{},"message":"{}","expectedVersion":"{}"}})", status, code,
                           message, version_);
    }

    test::ScratchDir dir_;
    std::string version_ = "0.2.14";
    std::string digest_;
    std::string signature_;
};

TEST_F(UpdateHelper, ABrokenCommandLineEndsWithItsMessageAndWritesNothing) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"-x", "1"}, "Unexpected argument: -x"},
        {{"--install-dir", "/opt", "--msi-path"}, "Missing value for --msi-path"},
        {arguments({{"--msi-path", " "}}), "--msi-path is required."},
        {arguments({{"--parent-process-id", "abc"}}), "--parent-process-id must be a process id."},
    };
    dir_.write("updates/install-update-result.json", "stale");
    for (const auto& [args, message] : cases) {
        const auto ran = run(args);
        EXPECT_EQ(ran.status, failure_status) << message;
        EXPECT_EQ(ran.error, message + "\n");
        EXPECT_FALSE(fs::exists(helper_log())) << message;
        EXPECT_EQ(result(), "stale") << message;
    }
    // The release build answers the same way.
    EXPECT_EQ(wait_status(spawn(VANTOREL_UPDATER_PROGRAM, {"-x"}, {}, dir_ / "release.txt")), failure_status);
    EXPECT_EQ(test::ScratchDir::read(dir_ / "release.txt"), "Unexpected argument: -x\n");
    EXPECT_TRUE(restarts().empty());
}

TEST_F(UpdateHelper, RecordsEachInstallerOutcome) {
    struct Case {
        std::string what;
        std::map<std::string, std::string> variables;
        std::string status;
        int code;
        std::string message;
        bool restarted;
        int exit_status;
    };
    const std::vector<Case> cases{
        {"installed and verified", {{"FAKE_INSTALLER_DESKTOP", "0"}}, "success", 0, "", true, 0},
        {"installed, other version",
         {{"FAKE_INSTALLER_DESKTOP", "1"}},
         "installVerificationFailed",
         1603,
         "The installed application did not report expected version 0.2.14 after Windows Installer completed.",
         true,
         failure_status},
        {"version conflict",
         {{"FAKE_INSTALLER_EXIT_CODE", "1638"}},
         "versionConflict",
         1638,
         "Windows Installer reported that version 0.2.14 conflicts with the product already registered on this computer.",
         true,
         1638 & 0xFF},
        {"restart initiated",
         {{"FAKE_INSTALLER_EXIT_CODE", "1641"}},
         "restartInitiated",
         1641,
         "Windows has started a restart to finish the update.",
         false,
         0},
        {"restart required",
         {{"FAKE_INSTALLER_EXIT_CODE", "3010"}},
         "restartRequired",
         3010,
         "Windows restart is required to finish the update.",
         false,
         0},
        {"other code", {{"FAKE_INSTALLER_EXIT_CODE", "7"}}, "error", 7, "Windows Installer exited with code 7.", true, 7},
        {"installer missing",
         {{"VANTOREL_UPDATER_TEST_INSTALLER_MISSING", "1"}},
         "error",
         1603,
         "Windows Installer was not found.",
         true,
         failure_status},
    };
    for (const auto& c : cases) {
        fs::remove(restart_log());
        fs::remove(install_dir() / "fake-desktop-verified");
        fs::remove(installer_log());
        const auto ran = run(arguments(), c.variables);
        EXPECT_EQ(ran.status, c.exit_status) << c.what << ": " << ran.error;
        EXPECT_EQ(result(), expected_result(c.status, c.code, c.message)) << c.what;
        EXPECT_EQ(restarts(), c.restarted ? (install_dir() / "vantorel_desktop").string() + "\n" : "") << c.what;
        EXPECT_TRUE(staging_is_empty()) << c.what;
        EXPECT_TRUE(fs::exists(package())) << c.what;
        if (c.variables.contains("FAKE_INSTALLER_DESKTOP")) {
            EXPECT_EQ(test::ScratchDir::read(install_dir() / "fake-desktop-verified"), "0.2.14\n") << c.what;
        }
        if (c.variables.contains("VANTOREL_UPDATER_TEST_INSTALLER_MISSING")) {
            EXPECT_FALSE(fs::exists(installer_log())) << c.what;
        } else {
            // The installer wrote its log in the staging folder; the helper copied it out.
            EXPECT_EQ(test::ScratchDir::read(installer_log()),
                      "fake installer: package vantorel-update.msi (19 bytes) into " + install_dir().string() +
                          " repair=0\n")
                << c.what;
        }
    }
    auto repair_args = arguments();
    repair_args.insert(repair_args.end(), {"--repair-mode", "true"});
    const auto repair = run(repair_args, {{"FAKE_INSTALLER_EXIT_CODE", "3010"}});
    EXPECT_EQ(repair.status, 0) << repair.error;
    EXPECT_NE(test::ScratchDir::read(installer_log()).find("repair=1"), std::string::npos);
}

TEST_F(UpdateHelper, APackageThatFailsVerificationIsDeletedAndReported) {
    // The digest matches, the signature was made for another version.
    signature_ = sign_with_test_key("0.2.15", digest_);
    auto ran = run(arguments());
    EXPECT_EQ(ran.status, failure_status);
    EXPECT_EQ(result(), expected_result("error", 1603, "Update signature verification failed."));
    EXPECT_FALSE(fs::exists(package()));
    EXPECT_EQ(restarts(), (install_dir() / "vantorel_desktop").string() + "\n");
    EXPECT_NE(log().find("] Package verification failed: Update signature verification failed.\n"), std::string::npos);

    // A file that is no .msi package is refused and, not being one, left alone.
    dir_.write("updates/notes.txt", "text");
    ran = run(arguments({{"--msi-path", (updates() / "notes.txt").string()}}));
    EXPECT_EQ(result(), expected_result("error", 1603, "The downloaded update package is not a valid MSI file."));
    EXPECT_TRUE(fs::exists(updates() / "notes.txt"));
    EXPECT_TRUE(staging_is_empty());
}

TEST_F(UpdateHelper, TheStagedCopyIsVerifiedAgainBeforeTheInstall) {
    const auto ran = run(arguments(), {{"VANTOREL_UPDATER_TEST_TAMPER_STAGED", "1"}});
    EXPECT_EQ(ran.status, failure_status);
    EXPECT_EQ(result(), expected_result("error", 1603, "Update package SHA-256 verification failed."));
    EXPECT_NE(log().find("Secure package staging failed: Update package SHA-256 verification failed."), std::string::npos);
    EXPECT_FALSE(fs::exists(installer_log()));
    EXPECT_TRUE(staging_is_empty());
}

TEST_F(UpdateHelper, StartsWithAFreshLogAndNoStaleResult) {
    dir_.write("updates/install-update-helper.log", "a line of an earlier run\n");
    dir_.write("updates/install-update-result.json", R"({"status":"success"})");
    const auto ran = run(arguments(), {{"FAKE_INSTALLER_DESKTOP", "0"}});
    ASSERT_EQ(ran.status, 0) << ran.error;
    const std::string text = log();
    EXPECT_EQ(text.find("earlier run"), std::string::npos);
    ASSERT_TRUE(text.starts_with("[")) << text;
    const auto close = text.find("] ");
    const auto seconds = std::stoll(text.substr(1, close - 1));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(now - seconds, 60);
    EXPECT_EQ(text.substr(close, text.find('\n') - close), "] Vantorel native updater started.");
    EXPECT_NE(text.find("] The update package was copied to restricted staging and verified again.\n"), std::string::npos);
    EXPECT_NE(text.find("] The previous process has already exited.\n"), std::string::npos);
    EXPECT_NE(text.find("] Windows Installer exited with code 0.\n"), std::string::npos);
    EXPECT_NE(text.find("] Application restart requested through the test recorder with process id 0.\n"), std::string::npos);
    // The stale result was replaced by this run's compact record.
    EXPECT_EQ(result(), expected_result("success", 0, ""));
}

TEST_F(UpdateHelper, WaitsForTheParentWithinItsLimit) {
    // A parent that outlives the limit: nothing is installed and nothing is reported.
    dir_.write("updates/install-update-result.json", "stale");
    const pid_t slow = spawn(VANTOREL_FAKE_PARENT, {"20000"}, {}, dir_ / "parent.txt");
    ASSERT_GT(slow, 0);
    auto ran = run(arguments({{"--parent-process-id", std::to_string(slow)}}),
                   {{"VANTOREL_UPDATER_TEST_PARENT_WAIT_MS", "200"}, {"FAKE_INSTALLER_DESKTOP", "0"}});
    ::kill(slow, SIGKILL);
    wait_status(slow);
    EXPECT_EQ(ran.status, failure_status);
    EXPECT_EQ(ran.error, "The previous application process did not exit in time.\n");
    EXPECT_FALSE(fs::exists(result_file()));
    EXPECT_FALSE(fs::exists(installer_log()));
    EXPECT_TRUE(restarts().empty());
    EXPECT_TRUE(staging_is_empty());
    EXPECT_NE(log().find(fmt::format("] Waiting for process {} to exit.\n", slow)), std::string::npos);

    // A parent that ends during the wait lets the install go on.
    const pid_t quick = spawn(VANTOREL_FAKE_PARENT, {"300"}, {}, dir_ / "parent.txt");
    ran = run(arguments({{"--parent-process-id", std::to_string(quick)}}),
              {{"VANTOREL_UPDATER_TEST_PARENT_WAIT_MS", "30000"}, {"FAKE_INSTALLER_DESKTOP", "0"}});
    wait_status(quick);
    EXPECT_EQ(ran.status, 0) << ran.error;
    EXPECT_EQ(result(), expected_result("success", 0, ""));
}

TEST_F(UpdateHelper, TwoHelpersStageInTwoFoldersAndLeaveNone) {
    // Two update folders, so that only the staging root is shared; both wait for one parent.
    dir_.write("second/Vantorel-0.2.14.msi", "MSI bytes of 0.2.14");
    const pid_t parent = spawn(VANTOREL_FAKE_PARENT, {"1500"}, {}, dir_ / "parent.txt");
    // The installer asks for a system restart: nothing runs the shared install folder's program.
    const std::map<std::string, std::string> more{{"VANTOREL_UPDATER_TEST_PARENT_WAIT_MS", "30000"},
                                                  {"FAKE_INSTALLER_EXIT_CODE", "3010"}};
    const auto first_args = arguments({{"--parent-process-id", std::to_string(parent)}});
    auto second_args = first_args;
    for (std::size_t i = 0; i + 1 < second_args.size(); i += 2)
        if (second_args[i] == "--msi-path" || second_args[i].ends_with("log-path") || second_args[i] == "--result-path")
            second_args[i + 1] = (dir_ / "second" / fs::path(second_args[i + 1]).filename()).string();
    const pid_t first = start(first_args, more, "first.txt");
    const pid_t second = start(second_args, more, "second.txt");
    std::size_t most = 0;
    test::eventually([&] {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_ / "staging")) ++count;
        most = std::max(most, count);
        return most >= 2;
    });
    EXPECT_EQ(wait_status(first), 0) << test::ScratchDir::read(dir_ / "first.txt");
    EXPECT_EQ(wait_status(second), 0) << test::ScratchDir::read(dir_ / "second.txt");
    wait_status(parent);
    EXPECT_EQ(most, 2u);
    EXPECT_TRUE(staging_is_empty());
}

TEST_F(UpdateHelper, LinksInTheUpdateFolderAreNeverFollowed) {
    dir_.write("elsewhere/precious.txt", "keep me");
    const fs::path precious = dir_ / "elsewhere/precious.txt";

    // At the log's name: the helper refuses to start and the file keeps its bytes.
    fs::create_symlink(precious, helper_log());
    auto ran = run(arguments());
    EXPECT_EQ(ran.status, failure_status);
    EXPECT_FALSE(ran.error.empty());
    EXPECT_EQ(test::ScratchDir::read(precious), "keep me");
    EXPECT_FALSE(fs::exists(result_file()));
    fs::remove(helper_log());

    // At the result's name: the link is replaced by the result, its target untouched.
    fs::create_symlink(precious, result_file());
    ran = run(arguments(), {{"FAKE_INSTALLER_DESKTOP", "0"}});
    EXPECT_EQ(ran.status, 0) << ran.error;
    EXPECT_FALSE(fs::is_symlink(result_file()));
    EXPECT_EQ(result(), expected_result("success", 0, ""));
    EXPECT_EQ(test::ScratchDir::read(precious), "keep me");

    // At the package's name: not a package, and what it points at is not deleted.
    dir_.write("elsewhere/real.msi", "MSI bytes of 0.2.14");
    fs::remove(package());
    fs::create_symlink(dir_ / "elsewhere/real.msi", package());
    ran = run(arguments());
    EXPECT_EQ(result(), expected_result("error", 1603, "The downloaded update package is not a valid MSI file."));
    EXPECT_TRUE(fs::exists(dir_ / "elsewhere/real.msi"));
    fs::remove(package());
    write_package();

    // Files named outside the package's folder are a broken command line.
    ran = run(arguments({{"--result-path", precious.string()}}));
    EXPECT_EQ(ran.status, failure_status);
    EXPECT_EQ(ran.error, "--result-path must name a file in the folder of the update package.\n");
    EXPECT_EQ(test::ScratchDir::read(precious), "keep me");
}

TEST_F(UpdateHelper, AFailureAfterTheWaitStillReportsAndRestarts) {
    // An install folder the installer line cannot carry.
    dir_.write("bad\"dir/vantorel_desktop", "program");
    const std::string bad = (dir_ / "bad\"dir").string();
    auto ran = run(arguments({{"--install-dir", bad}, {"--app-path", bad + "/vantorel_desktop"}}));
    EXPECT_EQ(ran.status, failure_status);
    EXPECT_EQ(ran.error, "The current install directory cannot be passed to Windows Installer.\n");
    EXPECT_EQ(result(), expected_result("error", 1603, "The current install directory cannot be passed to Windows Installer."));
    EXPECT_EQ(restarts(), bad + "/vantorel_desktop\n");
    EXPECT_FALSE(fs::exists(installer_log()));

    // The version check runs only a program inside the install folder.
    fs::remove(restart_log());
    dir_.write("elsewhere/vantorel_desktop", "program");
    ran = run(arguments({{"--app-path", (dir_ / "elsewhere/vantorel_desktop").string()}}), {{"FAKE_INSTALLER_DESKTOP", "0"}});
    EXPECT_EQ(ran.status, failure_status);
    EXPECT_EQ(result(), expected_result("installVerificationFailed", 1603,
                                        "The installed application executable is not inside the install directory."));
}

TEST(UpdateHelperSession, ReadsTheDesktopSessionOfTheInvokingUserOnly) {
    test::ScratchDir proc;
    using namespace std::string_literals;
    proc.write("77/environ", "PATH=/bin\0DISPLAY=:1\0XDG_RUNTIME_DIR=/run/user/1000\0WAYLAND_DISPLAYX=no\0"s);
    const auto owner = std::to_string(::geteuid());
    EXPECT_EQ(updater::session_variables_of(77, owner.c_str(), proc.root()),
              (updater::SessionVariables{{"DISPLAY", ":1"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}}));
    EXPECT_TRUE(updater::session_variables_of(77, "4000000", proc.root()).empty());
    EXPECT_TRUE(updater::session_variables_of(77, nullptr, proc.root()).empty());
    EXPECT_TRUE(updater::session_variables_of(78, owner.c_str(), proc.root()).empty());
}

}  // namespace
}  // namespace vantorel
