#include "system/powershell_runner.hpp"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel;
using namespace std::chrono_literals;

// A stand-in for pwsh: checks the fixed arguments, then runs the script text with /bin/sh.
std::filesystem::path fake_powershell(const test::ScratchDir& dir) {
    const auto program = dir.write("pwsh", R"(#!/bin/sh
[ "$1 $2 $3 $4 $5 $6" = "-NoLogo -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command" ] || { echo "bad arguments: $*" >&2; exit 99; }
[ $# -eq 7 ] || { echo "bad argument count: $#" >&2; exit 98; }
exec /bin/sh -c "$7"
)");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    return program;
}

TEST(PowerShellRunner, AnswersTheOutputOrTheFailureText) {
    test::ScratchDir dir;
    const system::PowerShellOptions options{fake_powershell(dir), 20s};
    const struct {
        const char* script;
        std::expected<std::string, std::string> answer;
    } cases[] = {
        {"printf '  x\\n'", "x"},
        {"printf ' \\n'", ""},
        {"printf '\\303\\251t\\351'", "\xC3\xA9t\xEF\xBF\xBD"},  // a stray byte becomes U+FFFD
        {"echo ignored; exit 1", std::unexpected("硬件传感器读取失败")},
        {"echo '  err ' >&2; exit 1", std::unexpected("err")},
        {"echo warning >&2; echo fine", "fine"},
        {"kill -9 $$", std::unexpected("硬件传感器读取失败")},
        {"printf 'one two'", "one two"},  // the script is one argument, spaces and all
    };
    for (const auto& c : cases) EXPECT_EQ(system::run_powershell_script(c.script, options), c.answer) << c.script;
}

TEST(PowerShellRunner, ProgramThatCannotStart) {
    test::ScratchDir dir;
    const auto answer = system::run_powershell_script("echo x", {dir / "missing" / "pwsh", 20s});
    EXPECT_EQ(answer, std::unexpected(std::string("无法启动 PowerShell：No such file or directory")));
}

TEST(PowerShellRunner, HungScriptIsEndedWithItsTreeAtTheTimeLimit) {
    test::ScratchDir dir;
    const auto pid_file = dir / "grandchild.pid";
    // The id is moved into place whole once written. A loaded machine may reach the limit before
    // the shell got that far: such a try shows nothing and is made again with a longer limit.
    const std::string script =
        "sleep 600 & echo $! > '" + pid_file.string() + ".part' && mv '" + pid_file.string() + ".part' '" +
        pid_file.string() + "'; wait";
    pid_t grandchild = 0;
    for (auto limit = 500ms; limit <= 64s && grandchild == 0; limit *= 2) {
        const auto answer = system::run_powershell_script(script, {fake_powershell(dir), limit});
        EXPECT_EQ(answer, std::unexpected(std::string("PowerShell 脚本运行超时")));
        std::ifstream in(pid_file);
        if (!(in >> grandchild)) grandchild = 0;
    }
    ASSERT_GT(grandchild, 0);
    // Killed, and reaped by init once its parent was gone.
    EXPECT_TRUE(test::eventually([&] { return ::kill(grandchild, 0) != 0; }));
}

TEST(PowerShellRunner, ProgramIsLookedForAtItsFixedPlaces) {
    const auto& program = system::powershell_program();
    EXPECT_TRUE(program == "/usr/bin/pwsh" || program == "/opt/microsoft/powershell/7/pwsh") << program;
}

}  // namespace
