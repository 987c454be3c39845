/*
 * Checks process lookup by image name and by process id, using a fake 3dsmax.exe that is started,
 * ended and reaped as well as the test's own process. The first test follows the fake through
 * three states: running, ended but not reaped, and gone. Each state changes which queries still
 * answer.
 */
#include "system/process_query.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/unicode_text.hpp"
#include "support/fake_3dsmax.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel::system;
using vantorel::test::FakeMaxRun;
using vantorel::test::ScratchDir;

TEST(Fake3dsMaxProcessQuery, FindsTheRunningFakeByImageNameAndProcessId) {
    ScratchDir dir;
    const auto program = vantorel::test::install_fake_3dsmax(dir / "3ds Max 2024");
    // Shows that no such process exists beforehand, so the matches below come from the fake.
    EXPECT_FALSE(is_process_running_by_name("3dsmax.exe"));
    pid_t pid = 0;
    {
        FakeMaxRun fake(program, "alive=60000");
        pid = fake.pid();
        for (const char* name : {"3dsmax.exe", "3DSMAX.EXE", "3dsMax.Exe"}) EXPECT_TRUE(is_process_running_by_name(name)) << name;
        // The whole image name must match, apart from case, yet an empty name is answered with
        // true.
        EXPECT_FALSE(is_process_running_by_name("3dsmax"));
        EXPECT_TRUE(is_process_running_by_name(""));
        EXPECT_EQ(process_exe_name_lowercase(pid), "3dsmax.exe");
        EXPECT_TRUE(is_process_running_with_name(pid, "3DSMAX.exe"));
        EXPECT_FALSE(is_process_running_with_name(::getpid(), "3dsmax.exe"));  // another live process
        EXPECT_FALSE(is_process_running_with_name(pid, "blender"));

        ASSERT_TRUE(vantorel::platform::signal_process(fake.process(), SIGTERM));
        // Ended but not reaped yet: no longer running, though its name can still be read.
        while (fake.process().alive()) usleep(2000);
        EXPECT_FALSE(is_process_running_by_name("3dsmax.exe"));
        EXPECT_FALSE(is_process_running_with_name(pid, "3dsmax.exe"));
        EXPECT_EQ(process_exe_name_lowercase(pid), "3dsmax.exe");  // a zombie has no exe link: its comm
        EXPECT_EQ(fake.wait(), 0);
    }
    // Once wait() has reaped the process its id has no entry left, so even the name that the
    // zombie still gave is gone.
    EXPECT_FALSE(is_process_running_by_name("3dsmax.exe"));
    EXPECT_EQ(process_exe_name_lowercase(pid), std::nullopt);
    EXPECT_FALSE(is_process_running_with_name(pid, "3dsmax.exe"));
}

TEST(ProcessQuery, OwnProcessAndImpossibleIds) {
    const auto own = process_exe_name_lowercase(::getpid());
    ASSERT_TRUE(own.has_value());
    // Lowercasing the answer again must change nothing.
    EXPECT_EQ(*own, vantorel::platform::ascii_lowercase(*own));
    EXPECT_TRUE(is_process_running_with_name(::getpid(), *own));
    EXPECT_EQ(process_exe_name_lowercase(0), std::nullopt);
    EXPECT_EQ(process_exe_name_lowercase(-1), std::nullopt);
}

}  // namespace
