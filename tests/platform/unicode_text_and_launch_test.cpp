#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/unicode_text.hpp"
#include "platform/unprivileged_launch.hpp"
#include "support/config_sandbox.hpp"
#include "support/eventually.hpp"

namespace {

namespace platform = vantorel::platform;

TEST(UnicodeText, TrimsUnicodeWhiteSpaceOnly) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"  a b  ", "a b"},
        {"\t\n\v\f\r a", "a"},
        {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000\u0085x\u3000", "x"},
        {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is no white space
        {"\xff ", "\xff"},
        {" \xe3\x80", "\xe3\x80"},           // a cut sequence stops the trimming
        {"", ""},
        {"   ", ""},
    };
    for (const auto& [text, trimmed] : cases) EXPECT_EQ(platform::trim_unicode(text), trimmed) << "[" << text << "]";
}

TEST(UnicodeText, ValidatesUtf8Strictly) {
    EXPECT_TRUE(platform::is_valid_utf8("plain \u4e2d\u6587 \U0001F600"));
    for (const char* bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe4\xb8", "a\x80"})
        EXPECT_FALSE(platform::is_valid_utf8(bad)) << bad;
}

TEST(InvokingUser, ComesFromPkexecThenSudo) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        std::optional<std::pair<uid_t, gid_t>> user;
    };
    const std::vector<Case> cases{
        {"nothing set", {}, std::nullopt},
        {"pkexec", {{"PKEXEC_UID", "1000"}}, std::pair<uid_t, gid_t>{1000, 1500}},
        {"pkexec wins over sudo", {{"PKEXEC_UID", "1000"}, {"SUDO_UID", "1001"}, {"SUDO_GID", "1001"}},
         std::pair<uid_t, gid_t>{1000, 1500}},
        {"pkexec root", {{"PKEXEC_UID", "0"}, {"SUDO_UID", "1001"}, {"SUDO_GID", "1001"}}, std::nullopt},
        {"pkexec user without an entry", {{"PKEXEC_UID", "4242"}}, std::nullopt},
        {"pkexec user in group 0", {{"PKEXEC_UID", "1002"}}, std::nullopt},
        {"pkexec not a number", {{"PKEXEC_UID", "+1000"}}, std::nullopt},
        {"sudo", {{"SUDO_UID", "1001"}, {"SUDO_GID", "1002"}}, std::pair<uid_t, gid_t>{1001, 1002}},
        {"sudo without a group", {{"SUDO_UID", "1001"}}, std::nullopt},
        {"sudo as root", {{"SUDO_UID", "0"}, {"SUDO_GID", "0"}}, std::nullopt},
        {"sudo group root", {{"SUDO_UID", "1001"}, {"SUDO_GID", "0"}}, std::nullopt},
        {"sudo id too large", {{"SUDO_UID", "99999999999"}, {"SUDO_GID", "1"}}, std::nullopt},
        {"sudo empty", {{"SUDO_UID", ""}, {"SUDO_GID", "1"}}, std::nullopt},
    };
    const auto groups = [](uid_t uid) -> std::optional<gid_t> {
        if (uid == 1000) return 1500;
        if (uid == 1002) return 0;
        return std::nullopt;
    };
    for (const auto& c : cases) {
        const auto lookup = [&c](const char* name) -> const char* {
            const auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        const auto user = platform::invoking_user(lookup, groups);
        ASSERT_EQ(user.has_value(), c.user.has_value()) << c.what;
        if (user) {
            EXPECT_EQ(user->uid, c.user->first) << c.what;
            EXPECT_EQ(user->gid, c.user->second) << c.what;
        }
    }
}

TEST(UnprivilegedLaunch, WithoutAnInvokingUserNothingIsStarted) {
    vantorel::test::ScopedEnv env;
    env.unset("PKEXEC_UID");
    env.unset("SUDO_UID");
    env.unset("SUDO_GID");
    const auto result = platform::launch_as_invoking_user("/bin/true");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no unprivileged user is known to restart as");
}

// What `id` prints for a user (or, with an empty name, for the caller).
std::string id_output(const std::string& option, const std::string& name) {
    const std::string command = "id " + option + (name.empty() ? "" : " " + name);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    char buffer[256];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
    ::pclose(pipe);
    return out;
}

// Run as root, the program starts as the invoking user with exactly that user's groups: the
// root's own groups are dropped, the supplementary ones from the group database are taken.
TEST(UnprivilegedLaunch, TheProgramRunsWithTheUsersIdsAndGroups) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
    // A user with a supplementary group shows that the group database was read.
    const passwd* user = ::getpwnam("postgres");
    if (user == nullptr) user = ::getpwnam("nobody");
    if (user == nullptr || user->pw_uid == 0 || user->pw_gid == 0) GTEST_SKIP() << "no unprivileged user";
    const std::string name = user->pw_name;
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;

    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / ("unprivileged-launch-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::all);
    const fs::path program = folder / "report.sh";
    // Relative names: the program runs in its own folder.
    std::ofstream(program) << "#!/bin/sh\n{ id -u; id -g; id -G; } > report.tmp && mv report.tmp report\n";
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);

    vantorel::test::ScopedEnv env;
    env.unset("PKEXEC_UID");
    env.set("SUDO_UID", std::to_string(uid));
    env.set("SUDO_GID", std::to_string(gid));
    ASSERT_TRUE(platform::launch_as_invoking_user(program)) << "launch failed";

    // The child is not waited for: wait for its report (bounded, so a broken launch fails).
    const fs::path report = folder / "report";
    vantorel::test::eventually([&] { return fs::exists(report); });
    ASSERT_TRUE(fs::exists(report)) << "the program never reported";
    std::stringstream text;
    text << std::ifstream(report).rdbuf();
    // Kept root groups would show up as a 0 in the last line.
    EXPECT_EQ(text.str(), std::to_string(uid) + "\n" + std::to_string(gid) + "\n" + id_output("-G", name));
    fs::remove_all(folder);
}


// The full form: arguments, a working folder of its own and variables on top, and the child's id
// to wait for (the helper waits for the installed program's version check this way).
TEST(UnprivilegedLaunch, PassesArgumentsFolderAndVariablesAndAnswersTheChild) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
    const passwd* user = ::getpwnam("nobody");
    if (user == nullptr || user->pw_uid == 0 || user->pw_gid == 0) GTEST_SKIP() << "no unprivileged user";
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / ("unprivileged-run-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "work");
    fs::permissions(folder, fs::perms::all);
    fs::permissions(folder / "work", fs::perms::all);
    const fs::path program = folder / "answer.sh";
    std::ofstream(program) << "#!/bin/sh\nprintf '%s|%s|%s|%s' \"$1\" \"$2\" \"$PWD\" \"$DISPLAY\" > report\nexit 3\n";
    fs::permissions(program, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);

    vantorel::test::ScopedEnv env;
    env.unset("PKEXEC_UID");
    env.set("SUDO_UID", std::to_string(user->pw_uid));
    env.set("SUDO_GID", std::to_string(user->pw_gid));
    env.set("DISPLAY", ":99");
    const auto child = platform::launch_as_invoking_user(
        {program, {"--verify-installed-version", "0.2.14"}, folder / "work", {{"DISPLAY", ":1"}}});
    ASSERT_TRUE(child) << child.error();
    int status = 0;
    ASSERT_EQ(::waitpid(*child, &status, 0), *child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    std::stringstream text;
    text << std::ifstream(folder / "work/report").rdbuf();
    EXPECT_EQ(text.str(), "--verify-installed-version|0.2.14|" + (folder / "work").string() + "|:1");
    fs::remove_all(folder);
}

}  // namespace
