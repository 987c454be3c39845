/*
 * Races eight threads to local_preview_queue() and expects one address from all, so the process
 * shares a single queue.
 */
#include "preview/files/preview_caches.hpp"

#include <gtest/gtest.h>

#include "support/thread_race.hpp"

namespace {

using namespace vantorel::preview;
using vantorel::test::expect_all_same;
using vantorel::test::race8;

TEST(ProcessState, EightThreadsRacingThePreviewQueueGetOneObject) {
    expect_all_same(race8([] { return static_cast<const void*>(&local_preview_queue()); }));
}

}  // namespace
