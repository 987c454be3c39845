// The shutdown plan commands through the runner program, and which scheduler each start uses.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/desktop_app.hpp"
#include "platform/shutdown_scheduler.hpp"
#include "support/invoke_program.hpp"
#include "system/shutdown_plan.hpp"

namespace {

TEST(ShutdownPlanRunner, EmptyPlanAndARecordedSchedule) {
    const auto empty = vantorel::test::run_invoke_program({"get_shutdown_plan", "{}"});
    ASSERT_EQ(empty.status, 0) << empty.out;
    EXPECT_EQ(nlohmann::json::parse(empty.out).dump(),
              nlohmann::json::parse(R"({"active":false,"mode":"","condition":"","targetAt":0,"createdAt":0,"message":""})").dump());

    // Under the test marker the real scheduler refuses, so a plan answered here was recorded only.
    const auto scheduled =
        vantorel::test::run_invoke_program({"schedule_system_shutdown", R"({"delaySeconds":3600,"mode":"countdown"})"});
    ASSERT_EQ(scheduled.status, 0) << scheduled.out;
    const auto plan = nlohmann::json::parse(scheduled.out);
    EXPECT_EQ(plan["mode"], "countdown");
    EXPECT_EQ(plan["message"], "已开始关机倒计时");
}

TEST(ShutdownPlanRunner, OnlyTheDesktopStartUsesTheRealScheduler) {
    EXPECT_NE(std::dynamic_pointer_cast<vantorel::platform::RecordingShutdownScheduler>(
                  vantorel::system::ShutdownManagerState{}.scheduler),
              nullptr);
    const auto real = vantorel::app::DesktopAppServices::real();
    ASSERT_TRUE(real.shutdown_scheduler);
    EXPECT_NE(std::dynamic_pointer_cast<vantorel::platform::SystemShutdownScheduler>(real.shutdown_scheduler()), nullptr);
}

}  // namespace
