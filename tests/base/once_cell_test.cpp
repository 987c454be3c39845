/*
 * Races threads for one empty cell: all must receive 42, and the counter, atomic in case makers
 * overlap, must show a single run.
 */
#include "base/once_cell.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "support/thread_race.hpp"

namespace {

using namespace vantorel::base;
using vantorel::test::race8;

TEST(ProcessState, AOnceCellRunsItsMakerOnceWhileOthersWait) {
    OnceCell<int> cell;
    std::atomic<int> makes{0};
    const auto values = race8([&] {
        return cell.get_or_init([&] {
            ++makes;
            return 42;
        });
    });
    for (int v : values) EXPECT_EQ(v, 42);
    EXPECT_EQ(makes.load(), 1);
}

}  // namespace
