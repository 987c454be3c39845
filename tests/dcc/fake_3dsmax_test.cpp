// The fake 3ds Max that later tests drive: what it records and how it ends.
#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_3dsmax.hpp"
#include "support/scratch_dir.hpp"

namespace {

using vantorel::test::FakeMaxRun;
using vantorel::test::ScratchDir;

TEST(Fake3dsMaxProgram, RecordsArgumentsNamedEnvironmentAndWorkingFolder) {
    ScratchDir dir;
    const auto program = vantorel::test::install_fake_3dsmax(dir / "3ds Max 2025");
    vantorel::test::ScopedEnv env;
    env.set("ADSK_TEST_VALUE", "值 1");
    env.unset("ADSK_TEST_MISSING");
    FakeMaxRun fake(program, "exit=7", {"-U", "MAXScript", "a b.ms"}, "ADSK_TEST_VALUE,ADSK_TEST_MISSING", dir.root());
    EXPECT_EQ(fake.wait(), 7);
    const auto record = fake.record();
    EXPECT_EQ(record["pid"], fake.pid());
    EXPECT_EQ(record["cwd"], dir.root().string());
    EXPECT_EQ(record["arguments"], nlohmann::json({"-U", "MAXScript", "a b.ms"}));
    EXPECT_EQ(record["environment"], nlohmann::json({{"ADSK_TEST_VALUE", "值 1"}, {"ADSK_TEST_MISSING", nullptr}}));
}

TEST(Fake3dsMaxProgram, AnswersTerminationAsItsScenarioSays) {
    ScratchDir dir;
    const auto program = vantorel::test::install_fake_3dsmax(dir / "2024");
    {
        FakeMaxRun fake(program, "alive=60000,exit=3,term=300");
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(vantorel::platform::signal_process(fake.process(), SIGTERM));
        EXPECT_EQ(fake.wait(), 3);
        EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300));
    }
    {
        FakeMaxRun fake(program, "alive=60000,term=ignore");
        ASSERT_TRUE(vantorel::platform::signal_process(fake.process(), SIGTERM));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(fake.process().alive());
        ASSERT_TRUE(vantorel::platform::signal_process(fake.process(), SIGKILL));
        EXPECT_EQ(fake.wait(), 128 + SIGKILL);
    }
    {
        FakeMaxRun fake(program, "alive=150");
        EXPECT_EQ(fake.wait(), 0);
    }
}

}  // namespace
