#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "comfyui/comfyui_commands.hpp"
#include "comfyui/download_runs.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::comfyui;
using namespace std::chrono_literals;

// A reporter whose clock the test moves and whose events it keeps.
struct ReporterFixture {
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 100h;
    std::vector<nlohmann::json> events;
    std::vector<std::string> payloads;
    CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
    ComfyUiDownloadReporter reporter{[this](std::string_view event, std::string_view payload) {
                                         EXPECT_EQ(event, "comfyui-download-progress");
                                         events.push_back(nlohmann::json::parse(payload));
                                         payloads.emplace_back(payload);
                                     },
                                     "run-1", flag, [this] { return now; }};
};

TEST(DownloadReporter, ThrottlesByTimeAndPercentage) {
    ReporterFixture f;
    f.reporter.file_index = 1;
    f.reporter.file_count = 1;
    report_comfyui_download_progress(f.reporter, "a.7z", 10, 100);  // the first passes at once
    ASSERT_EQ(f.events.size(), 1u);
    EXPECT_EQ(f.events[0]["percent"], 10);
    f.now += 100ms;
    report_comfyui_download_progress(f.reporter, "a.7z", 20, 100);  // too soon
    EXPECT_EQ(f.events.size(), 1u);
    f.now += 10s;
    report_comfyui_download_progress(f.reporter, "a.7z", 10, 100);  // unchanged, however late
    EXPECT_EQ(f.events.size(), 1u);
    report_comfyui_download_progress(f.reporter, "a.7z", 250, 100);  // above the total: 100
    ASSERT_EQ(f.events.size(), 2u);
    EXPECT_EQ(f.events[1]["percent"], 100);
    EXPECT_EQ(f.events[1]["batchPercent"], 100);
    EXPECT_EQ(f.events[1]["total"], 100);

    // Without a total: every 150 ms at 0.
    report_comfyui_download_progress(f.reporter, "a.7z", 5, std::nullopt);
    EXPECT_EQ(f.events.size(), 2u);
    f.now += 150ms;
    report_comfyui_download_progress(f.reporter, "a.7z", 5, std::nullopt);
    f.now += 150ms;
    report_comfyui_download_progress(f.reporter, "a.7z", 6, std::nullopt);
    ASSERT_EQ(f.events.size(), 4u);
    EXPECT_EQ(f.events[3]["percent"], 0);
    EXPECT_FALSE(f.events[3].contains("total"));
    // A zero total counts as unknown for the percentage.
    f.now += 150ms;
    report_comfyui_download_progress(f.reporter, "a.7z", 6, 0);
    EXPECT_EQ(f.events.back()["percent"], 0);
}

TEST(DownloadReporter, BatchPercentages) {
    struct Case {
        std::uint64_t index, count;
        std::uint8_t percent, batch;
    };
    for (const auto& c : {Case{0, 3, 50, 16}, Case{5, 3, 40, 80}, Case{0, 0, 70, 0}, Case{1, 1, 37, 37},
                          Case{2, 4, 100, 50}, Case{3, 3, 100, 100}})
        EXPECT_EQ(comfyui_batch_percent(c.index, c.count, c.percent), c.batch) << c.index << "/" << c.count;
}

TEST(DownloadReporter, StageEventsOfASingleFileRun) {
    ReporterFixture f;
    f.reporter.file_index = 1;
    f.reporter.file_count = 1;
    f.now += 1ms;
    emit_comfyui_download_progress(f.reporter, "正在解压安装包…", std::nullopt, 0, 100);
    ASSERT_EQ(f.events.size(), 1u);
    EXPECT_EQ(f.payloads[0],
              R"({"runId":"run-1","fileName":"正在解压安装包…","fileIndex":1,"fileCount":1,"downloaded":0,)"
              R"("percent":100,"batchPercent":100})");
    f.reporter.item_id = "item-7";
    emit_comfyui_download_progress(f.reporter, "x", 9, 3, 33);
    EXPECT_EQ(f.events[1]["itemId"], "item-7");
    EXPECT_EQ(f.events[1]["total"], 9);

    // Without a sink the time and percentage are still recorded.
    ComfyUiDownloadReporter silent({}, "run-2", nullptr, [&f] { return f.now; });
    f.now += 1s;
    emit_comfyui_download_progress(silent, "x", 10, 5, 50);
    EXPECT_EQ(silent.last_percent, 50);
    EXPECT_EQ(silent.last_emit, f.now);
}

TEST(DownloadReporter, CancellationFollowsTheFlag) {
    ReporterFixture f;
    EXPECT_TRUE(check_comfyui_download_cancelled(nullptr));
    EXPECT_TRUE(check_comfyui_download_cancelled(&f.reporter));
    f.flag->store(true);
    const auto cancelled = check_comfyui_download_cancelled(&f.reporter);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "ComfyUI 下载已取消。");
}

TEST(DownloadRuns, ALaterRunWithTheSameIdKeepsItsEntry) {
    test::ComfyUiCommands commands;
    auto& state = commands.state();
    const auto first = std::make_shared<std::atomic<bool>>(false);
    const auto second = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(register_comfyui_download_run(state, "r", first));
    ASSERT_TRUE(register_comfyui_download_run(state, "r", second));
    // The first run ends: the second one's entry stays.
    ASSERT_TRUE(unregister_comfyui_download_run(state, "r", first));
    const auto answer = commands.call("cancel_comfyui_download", {{"runId", "r"}});
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, "true");
    EXPECT_TRUE(second->load());
    EXPECT_FALSE(first->load());
    // The second ends: gone.
    ASSERT_TRUE(unregister_comfyui_download_run(state, "r", second));
    EXPECT_EQ(commands.call("cancel_comfyui_download", {{"runId", "r"}}).text, "false");
    EXPECT_TRUE(unregister_comfyui_download_run(state, "missing", second));
}

TEST(DownloadRuns, CommandAnswers) {
    test::ComfyUiCommands commands;
    EXPECT_EQ(commands.call("cancel_comfyui_download", {{"runId", "x"}}).text, "false");
    EXPECT_FALSE(commands.call("cancel_comfyui_download", nlohmann::json::object()).ok);
    ASSERT_TRUE(register_comfyui_download_run(commands.state(), "x", std::make_shared<std::atomic<bool>>(false)));
    EXPECT_EQ(commands.call("cancel_comfyui_download", {{"runId", "x"}}).text, "true");

    commands.state().runtime().poison_for_test();
    const auto answer = commands.call("cancel_comfyui_download", {{"runId", "x"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "ComfyUI 运行时状态锁已损坏。");
    EXPECT_FALSE(register_comfyui_download_run(commands.state(), "y", nullptr));
    EXPECT_FALSE(unregister_comfyui_download_run(commands.state(), "y", nullptr));
}

}  // namespace
