/*
 * Checks how preview timings are recorded in a shared, lockable list of samples. The list outlives
 * a single test, so the tests that count entries clear it first, then record, and take the lock
 * only afterwards to read the result.
 */
#include "preview/files/preview_timing.hpp"

#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/performance_samples.hpp"

namespace {

using namespace vantorel;
using std::chrono::steady_clock;

void clear_samples() {
    auto samples = base::local_resource_performance_samples().lock();
    ASSERT_TRUE(samples);
    (*samples)->clear();
}

TEST(PreviewTiming, KeepsTheNewestEighty) {
    clear_samples();
    // Runs `i` from 0 to 80, one record more than the 80 kept, so `op-0` falls off the front and
    // `op-80` ends with counts 80 and 160.
    for (int i = 0; i < 81; ++i) preview::record_preview_timing("op-" + std::to_string(i), steady_clock::now(), i, 2 * i);
    auto samples = base::local_resource_performance_samples().lock();
    ASSERT_TRUE(samples);
    ASSERT_EQ((*samples)->size(), 80u);
    EXPECT_EQ((*samples)->front().operation, "op-1");
    EXPECT_EQ((*samples)->back().operation, "op-80");
    EXPECT_EQ((*samples)->back().item_count, 80u);
    EXPECT_EQ((*samples)->back().total_count, 160u);
}

TEST(PreviewTiming, WholeMillisecondsSinceTheStartAndUnixSeconds) {
    clear_samples();
    const auto before = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // Elapsed time can only grow while the test runs, so 2500 is a lower bound. A start one hour
    // ahead would give a negative duration, which is recorded as 0.
    preview::record_preview_timing("past", steady_clock::now() - std::chrono::milliseconds(2500), 1, 1);
    preview::record_preview_timing("future", steady_clock::now() + std::chrono::hours(1), 1, 1);
    auto samples = base::local_resource_performance_samples().lock();
    ASSERT_TRUE(samples);
    ASSERT_EQ((*samples)->size(), 2u);
    EXPECT_GE((*samples)->at(0).duration_ms, 2500u);
    EXPECT_GE((*samples)->at(0).sampled_at, before);
    EXPECT_EQ((*samples)->at(1).duration_ms, 0u);
}

TEST(PreviewTiming, APoisonedListDropsTheSample) {
    // The block runs in a child process, so the poisoned list does not reach the other tests. Exit
    // code 1 means the sample was stored, 0 that it was dropped.
    EXPECT_EXIT(
        {
            base::local_resource_performance_samples().poison_for_test();
            preview::record_preview_timing("dropped", steady_clock::now(), 1, 1);
            auto samples = base::local_resource_performance_samples().lock_ignoring_poison();
            for (const auto& sample : *samples)
                if (sample.operation == "dropped") _exit(1);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
