// The download progress rule with a clock the test moves: the first chunk reports at once, then
// at most one event per interval and only on a percent change while the length is known.
#include "update/download_progress.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace download_progress_test {

using namespace std::chrono_literals;
using vantorel::DownloadProgress;
using vantorel::update::download_percent;
using vantorel::update::DownloadProgressThrottle;

struct FakeClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    auto function() {
        return [this] { return now; };
    }
};

TEST(DownloadPercent, ScalesCapsAndSaturates) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(download_percent(50, 200), 25);
    EXPECT_EQ(download_percent(199, 200), 99);
    EXPECT_EQ(download_percent(300, 200), 100);
    EXPECT_EQ(download_percent(10, std::nullopt), 0);
    EXPECT_EQ(download_percent(10, 0), 0);
    // written × 100 saturates at the largest value instead of wrapping round.
    EXPECT_EQ(download_percent(max / 2, max), 1);
    EXPECT_EQ(download_percent(max / 10, max / 10), 10);
}

TEST(DownloadProgressThrottle, KnownLengthReportsFirstChunkThenOnePercentChangePerInterval) {
    FakeClock clock;
    DownloadProgressThrottle throttle("v1", 1000, clock.function());
    // The first chunk reports at once.
    EXPECT_EQ(throttle.after_write(5), (DownloadProgress{"v1", 5, 1000, 0}));
    // Within the interval nothing, however much the percent moved.
    clock.now += 149ms;
    EXPECT_EQ(throttle.after_write(500), std::nullopt);
    clock.now += 1ms;
    EXPECT_EQ(throttle.after_write(505), (DownloadProgress{"v1", 505, 1000, 50}));
    // An interval later but the same whole percent: nothing.
    clock.now += 400ms;
    EXPECT_EQ(throttle.after_write(509), std::nullopt);
    EXPECT_EQ(throttle.after_write(510), (DownloadProgress{"v1", 510, 1000, 51}));
    // The closing event says 100 whatever the count.
    EXPECT_EQ(throttle.final_event(990), (DownloadProgress{"v1", 990, 1000, 100}));
}

TEST(DownloadProgressThrottle, UnknownLengthReportsEveryIntervalWithPercentZero) {
    FakeClock clock;
    DownloadProgressThrottle throttle("r", std::nullopt, clock.function());
    std::vector<DownloadProgress> events;
    std::uint64_t written = 0;
    for (int step = 0; step < 20; ++step) {
        written += 1000;
        if (auto event = throttle.after_write(written)) events.push_back(*event);
        clock.now += 50ms;
    }
    // Chunks every 50 ms over 1 s: the first at once, then one per 150 ms (every third chunk).
    ASSERT_EQ(events.size(), 7u);
    for (const auto& event : events) {
        EXPECT_EQ(event.percent, 0);
        EXPECT_EQ(event.total, std::nullopt);
    }
    EXPECT_EQ(events[1].downloaded, 4000u);
    EXPECT_EQ(throttle.final_event(written), (DownloadProgress{"r", 20000, std::nullopt, 100}));
}

}  // namespace download_progress_test
