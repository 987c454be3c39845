/*
 * Checks the step from a downloaded package to the running update helper: path, file, version,
 * digest and signature checks, the helper's arguments and the exit of the program. The fixture
 * lays out an update folder and a program folder in a scratch directory and replaces the elevated
 * start and the exit with recorders, so launch() starts no process. Most tests take a valid
 * package from package(), spoil one thing and compare the message. The later tests cover the
 * version rule, the install directory, argument quoting, the exit sequence, the command and the
 * wait for the helper's first log line.
 */
#include "update/update_launch.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_utils.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/command_runner.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"
#include "update/register_commands.hpp"
#include "update/test_signer.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;

// package() signs with these two texts and environment() trusts them, so they have to be the same
// on both sides.
constexpr std::string_view launch_key_label = "test-update-key-label-1";  // 23 characters
constexpr std::string_view launch_format_line = "test-update-format";      // 18 characters

std::string upper_case(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// One recorded attempt to start the helper, kept so that a test can look at it afterwards.
struct StartCall {
    fs::path program;
    std::vector<std::string> arguments;
    fs::path working_folder;
};

class UpdateLaunch : public ::testing::Test {
protected:
    UpdateLaunch() {
        // Writing a file is what makes the update folder exist before a test puts a package into
        // it. The helper lies beside the program, where the launch looks for it.
        dir_.write("updates/.keep", "");
        dir_.write("app/vantorel_desktop", "desktop");
        dir_.write("app/vantorel-updater", "helper");
    }

    fs::path updates() const { return dir_ / "updates"; }

    // A package of the given version in `folder`, and the request the front end sends for it.
    update::UpdateLaunchRequest package(const fs::path& folder, std::string version = "0.2.14",
                                        std::string name = "Vantorel-0.2.14.msi") const {
        // The version is part of the content, so packages of different versions also have
        // different digests.
        const std::string bytes = "MSI package bytes " + version;
        // The scratch directory takes paths relative to its root, so the folder is turned back
        // into one, such as updates/Vantorel-0.2.14.msi.
        const fs::path path = dir_.write(fs::relative(folder / name, dir_.root()), bytes);
        const std::string digest = base::bytes_sha256_hex(bytes);
        // The digest is sent in capitals, and digest and version with spaces around them, while
        // the signature covers the plain forms. A launch succeeds only if both are normalised
        // before the check.
        return {path.string(),
                " " + upper_case(digest) + " ",
                " " + version + " ",
                signer_.sign(update::signed_digest_text(launch_format_line, launch_key_label, version, digest)),
                std::string(launch_key_label),
                "ed25519",
                false,
                false};
    }

    // Made anew for each launch. The callbacks refer to the fixture, so refuse_with_ counts as it
    // stands when the start happens.
    update::UpdateLaunchEnvironment environment() {
        update::UpdateLaunchEnvironment e;
        e.download_folder = updates();
        e.executable_path = [this]() -> std::expected<fs::path, std::string> { return dir_ / "app/vantorel_desktop"; };
        e.process_id = 4242;
        // The running version; a package has to be higher unless downgrades are allowed.
        e.program_version = "0.2.13";
        e.signing_key = {signer_.public_key_text(), std::string(launch_key_label), std::string(launch_format_line)};
        // Records the call before it decides on the answer, so starts_ counts attempts and not
        // successes.
        e.start_elevated = [this](const fs::path& program, const std::vector<std::string>& arguments,
                                  const fs::path& folder) -> std::expected<void, int> {
            starts_.push_back({program, arguments, folder});
            if (refuse_with_) return std::unexpected(*refuse_with_);
            return {};
        };
        e.start_exit = [this] { ++exits_; };
        return e;
    }

    std::expected<void, std::string> launch(const update::UpdateLaunchRequest& request) {
        return update::launch_update_installer(request, environment());
    }

    test::ScratchDir dir_;
    test::TestSigner signer_;
    std::vector<StartCall> starts_;
    // Empty lets the start succeed; a number is returned as its error code.
    std::optional<int> refuse_with_;
    int exits_ = 0;
};

TEST_F(UpdateLaunch, StartsTheHelperWithTheTwentyFourTextsAndThenTheExit) {
    const auto request = package(updates());
    const auto launched = launch(request);
    ASSERT_TRUE(launched) << launched.error();
    ASSERT_EQ(starts_.size(), 1u);
    const auto& call = starts_.front();
    EXPECT_EQ(call.program, dir_ / "app/vantorel-updater");
    EXPECT_EQ(call.working_folder, dir_ / "app");
    // Worked out from the same bytes package() writes. The helper gets the digest in lower case
    // and the version without the spaces of the request.
    const std::string digest = base::bytes_sha256_hex("MSI package bytes 0.2.14");
    const std::string folder = updates().string();
    // Twelve names, each followed by its value, make the 24 texts. The comparison covers their
    // order too.
    const std::vector<std::string> expected{"--msi-path", folder + "/Vantorel-0.2.14.msi",
                                            "--install-dir", (dir_ / "app").string(),
                                            "--app-path", (dir_ / "app/vantorel_desktop").string(),
                                            "--parent-process-id", "4242",
                                            "--msi-log-path", folder + "/install-update.log",
                                            "--helper-log-path", folder + "/install-update-helper.log",
                                            "--result-path", folder + "/install-update-result.json",
                                            "--expected-sha256", digest,
                                            "--expected-version", "0.2.14",
                                            "--signature", request.signature,
                                            "--key-id", std::string(launch_key_label),
                                            "--signature-algorithm", "ed25519"};
    EXPECT_EQ(call.arguments, expected);
    EXPECT_EQ(exits_, 1);
}

TEST_F(UpdateLaunch, OnlyPackagesInsideTheUpdateFolderPass) {
    // Through a link to the update folder: both sides are resolved before the comparison.
    fs::create_directory_symlink(updates(), dir_ / "linked-updates");
    auto request = package(updates());
    // The path is not part of the signed text, so it can be changed without signing again.
    request.path = (dir_ / "linked-updates/Vantorel-0.2.14.msi").string();
    ASSERT_TRUE(launch(request));
    // Text 1 is the value after --msi-path. The helper gets the resolved path, not the link it
    // came through.
    EXPECT_EQ(starts_.at(0).arguments.at(1), (updates() / "Vantorel-0.2.14.msi").string());

    // The same signed file one folder higher is refused, and nothing starts.
    starts_.clear();
    // Digest, version and signature are all valid here, so only the place of the file can cause
    // the refusal.
    const auto outside = package(dir_.root());
    EXPECT_EQ(launch(outside).error(), "只能安装由管理器下载的更新包");
    EXPECT_TRUE(starts_.empty());
}

// The fixture is shared by all the steps, and each call of package() writes its file again, which
// undoes what an earlier step did to it.
TEST_F(UpdateLaunch, EachCheckAnswersItsOwnMessageAndStartsNothing) {
    auto missing = package(updates());
    missing.path = (updates() / "gone.msi").string();
    EXPECT_EQ(launch(missing).error(), "更新安装包不存在或已被移动");

    EXPECT_EQ(launch(package(updates(), "0.2.14", "Vantorel.zip")).error(), "更新安装包格式无效");
    EXPECT_EQ(launch(package(updates(), "0.2.13")).error(), "更新包版本 0.2.13 必须高于当前版本 0.2.13，已停止重复安装");
    EXPECT_EQ(launch(package(updates(), "0.2")).error(), "更新包版本格式无效");

    auto changed = package(updates());
    // The request was made for the old bytes, so the file now has another digest than the signed
    // one.
    dir_.write("updates/Vantorel-0.2.14.msi", "MSI package bytes 0.2.15");
    EXPECT_EQ(launch(changed).error(), "更新安装包校验失败，已停止安装");

    auto wrong_signature = package(updates());
    // A real signature by the same key, but for the version and digest of another package. The
    // other file name keeps the first package from being overwritten.
    wrong_signature.signature = package(updates(), "0.2.15", "other.msi").signature;
    EXPECT_EQ(launch(wrong_signature).error(), std::string(update::update_verification_failed_message));

    // Comes last because no later launch could get past the missing helper. The package is valid,
    // so this is the only thing left to fail.
    fs::remove(dir_ / "app/vantorel-updater");
    EXPECT_EQ(launch(package(updates())).error(), "Native update helper was not found.");
    // Covers all the launches above: a failed check neither starts the helper nor ends the
    // program.
    EXPECT_TRUE(starts_.empty());
    EXPECT_EQ(exits_, 0);
}

TEST_F(UpdateLaunch, ARefusedStartIsReportedAndTheProgramKeepsRunning) {
    refuse_with_ = 126;
    EXPECT_EQ(launch(package(updates())).error(), "Could not start the native update helper (ShellExecute error 126).");
    // The attempt was made once and not repeated. The exit follows only a successful start, so the
    // user keeps a running program.
    EXPECT_EQ(starts_.size(), 1u);
    EXPECT_EQ(exits_, 0);
}

TEST(UpdateVersionCheck, ComparesThreeNumbersUnlessDowngradesAreAllowed) {
    struct Case {
        std::string version;
        bool allow_downgrade;
        std::optional<std::string> failure;
    };
    // Parts are compared as numbers: 0.2.100 is above 0.2.13, although as text it would sort
    // below. Allowing downgrades lifts the comparison but not the demand for three numbers, so 0.2
    // fails either way.
    const std::vector<Case> cases{
        {"0.2.13", false, "更新包版本 0.2.13 必须高于当前版本 0.2.13，已停止重复安装"},
        {"0.1.9", false, "更新包版本 0.1.9 必须高于当前版本 0.2.13，已停止重复安装"},
        {"0.2.14", false, std::nullopt},
        {"0.3.0", false, std::nullopt},
        {"0.2.100", false, std::nullopt},
        {"0.2", false, "更新包版本格式无效"},
        {"0.1.0", true, std::nullopt},
        {"0.2.13", true, std::nullopt},
        {"0.2", true, "更新包版本格式无效"},
    };
    for (const auto& c : cases) {
        const auto checked = update::check_update_version(c.version, c.allow_downgrade, "0.2.13");
        EXPECT_EQ(checked.has_value(), !c.failure.has_value()) << c.version;
        // Reads the error and the expected text only when both exist; the line above has already
        // reported a disagreement.
        if (!checked && c.failure) {
            EXPECT_EQ(checked.error(), *c.failure) << c.version;
        }
    }
    // The package version is valid here, so the message is about the running program's own
    // version.
    EXPECT_EQ(update::check_update_version("0.2.14", false, "0.2").error(), "当前客户端版本格式无效");
}

TEST(UpdateInstallDirectory, TrimsTrailingSeparatorsDownToThreeCharacters) {
    // Outer spaces go first, then slashes and backslashes alike, while more than three characters
    // are left. "C:\" has exactly three and keeps its separator, since "C:" alone means the
    // current folder of that drive.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/opt/Vantorel Manager/", "/opt/Vantorel Manager"},
        {" /opt/app//\\ ", "/opt/app"},
        {"/", "/"},
        {"C:\\", "C:\\"},
        {"C:\\dir\\\\", "C:\\dir"},
        {"", ""},
    };
    for (const auto& [folder, expected] : cases) EXPECT_EQ(update::update_install_directory(folder), expected) << folder;
}

TEST(QuoteWindowsArgument, FollowsTheCommandLineSplittingRules) {
    // Quotes are added only for white space, a quote or an empty text, which would otherwise
    // vanish from the command line. Backslashes count only before a quote: two of them and a quote
    // become five backslashes and the quote, and one at the end is doubled so that it does not
    // escape the closing quote.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"a", "a"},
        {"a\\b", "a\\b"},
        {"a b", "\"a b\""},
        {"a\tb", "\"a\tb\""},
        {"a\"b", "\"a\\\"b\""},
        {"C:\\Program Files\\dir\\", "\"C:\\Program Files\\dir\\\\\""},
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
        {"", "\"\""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(update::quote_windows_argument(text), expected) << text;
}

TEST(UpdateExitThread, WaitsThenPausesTheGuardAndExitsWithZero) {
    const auto shell = platform::headless::HeadlessShell::create(1);
    std::vector<std::string> order;
    update::set_update_exit_hook([&order](platform::AppHandle& app) {
        auto* headless = dynamic_cast<platform::headless::HeadlessShell*>(&app);
        // Notes whether an exit code was already set when the hook ran, which proves that the
        // guard is paused before the exit.
        order.push_back(headless->exit_code() ? "paused after exit" : "paused");
    });
    update::exit_after_update_helper_start(*shell);
    // The hook stays set beyond this call and refers to the local `order`, so it has to be cleared
    // before the test ends.
    update::set_update_exit_hook(nullptr);
    EXPECT_EQ(shell->sleeps(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(350)});
    EXPECT_EQ(order, std::vector<std::string>{"paused"});
    EXPECT_EQ(shell->exit_code(), 0);
}

TEST(LaunchUpdateInstallerCommand, AnswersThroughTheDispatcher) {
    test::LibrarySandbox sandbox;
    test::CommandRunner runner(update::register_commands);
    // Only the path is looked at closely here: the file does not exist, and that answer comes
    // before the made-up signature and key id matter.
    const auto answer = runner.call("launch_update_installer",
                                    {{"path", (sandbox.library_root() / "missing.msi").string()},
                                     {"expectedSha256", std::string(64, 'a')},
                                     {"expectedVersion", "0.2.14"},
                                     {"signature", "x"},
                                     {"keyId", "k"},
                                     {"signatureAlgorithm", "ed25519"},
                                     {"allowDowngrade", false}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "更新安装包不存在或已被移动");
    // A failed launch must not schedule the exit.
    EXPECT_FALSE(runner.shell()->exit_code().has_value());
}


// The elevated start through a launcher that runs the program as pkexec does.
TEST(ElevatedStart, WaitsForTheHelpersFirstLogLineOrTheLaunchersEnd) {
    test::ScratchDir dir;
    const auto script = [&dir](const std::string& name, const std::string& body) {
        const fs::path path = dir.write(name, "#!/bin/sh\n" + body);
        // The launcher and the helper are run as programs, so the scripts need the execute
        // permission.
        fs::permissions(path, fs::perms::owner_all);
        return path;
    };
    // Replaces itself with the program and arguments it is given, so the helper runs as the
    // launcher's own process.
    const fs::path runs = script("runs", "exec \"$@\"\n");
    // Ends without running the helper, so no log line is ever written and only the exit code tells
    // what happened.
    const fs::path refuses = script("refuses", "exit 126\n");
    // The helper writes its first line to the log named after --helper-log-path.
    const fs::path helper = script("helper",
                                   "while [ $# -gt 1 ]; do\n"
                                   "  if [ \"$1\" = --helper-log-path ]; then printf '[1] started\\n' >> \"$2\"; fi\n"
                                   "  shift\ndone\n");
    const fs::path log = dir / "install-update-helper.log";
    const std::vector<std::string> arguments{"--msi-path", "/x.msi", "--helper-log-path", log.string()};

    // A log from an earlier run must not pass for a sign of life from this one.
    dir.write("install-update-helper.log", "[0] an earlier run\n");
    EXPECT_TRUE(update::start_elevated_through(runs, helper, arguments, dir.root()));
    // The helper script only appends, so the old line is missing because the log was cleared
    // before the start.
    EXPECT_EQ(test::ScratchDir::read(log), "[1] started\n");

    dir.write("install-update-helper.log", "[0] an earlier run\n");
    // The launcher's end stops the wait, and its exit code 126 becomes the error.
    const auto refused = update::start_elevated_through(refuses, helper, arguments, dir.root());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), 126);
    EXPECT_FALSE(fs::exists(log));  // the earlier log never reads as this start
}

}  // namespace
}  // namespace vantorel
