#include "search/work_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vantorel::search {
namespace {

TEST(WorkPool, ParallelForRunsEveryIndexOnceAndPassesOnAFailure) {
    EXPECT_GE(processor_count(), 1u);
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{1'000}}) {
        std::vector<std::atomic<int>> runs(n);
        parallel_for(n, [&](std::size_t i) { runs[i].fetch_add(1); });
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << "n " << n << " index " << i;
    }
    std::atomic<int> ran{0};
    EXPECT_THROW(parallel_for(50,
                              [&](std::size_t i) {
                                  ran.fetch_add(1);
                                  if (i == 17) throw std::runtime_error("part 17");
                              }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 50);  // the other parts still ran before the failure came back
}

TEST(WorkPool, OrderedJobsAnswerInOrderWithinTheirWindow) {
    WorkPool pool(4);
    constexpr std::size_t window = 3;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::vector<int> taken;
    {
        OrderedJobs<int> jobs(window, pool);
        for (int i = 0; i < 40; ++i) {
            jobs.submit([&, i] {
                const int now = running.fetch_add(1) + 1;
                for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
                }
                // Later jobs finish first now and then: the order of answers is still the order of
                // submission.
                if (i % 5 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                running.fetch_sub(1);
                return i * i;
            });
            while (jobs.next_ready()) taken.push_back(jobs.take());
        }
        while (jobs.pending() > 0) taken.push_back(jobs.take());
        EXPECT_EQ(jobs.pending(), 0u);
    }
    ASSERT_EQ(taken.size(), 40u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(taken[static_cast<std::size_t>(i)], i * i);
    EXPECT_LE(most.load(), static_cast<int>(window));

    // A job's exception comes back where its result is taken; the set can be left with results
    // not taken.
    OrderedJobs<int> failing(2, pool);
    failing.submit([]() -> int { throw std::runtime_error("no"); });
    failing.submit([] { return 5; });
    EXPECT_THROW(failing.take(), std::runtime_error);
    EXPECT_EQ(failing.pending(), 1u);
}

}  // namespace
}  // namespace vantorel::search
