#include "dcc/material_slot_drag_watcher.hpp"

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>

#include <gtest/gtest.h>

#include "platform/headless/headless_shell.hpp"
#include "support/thread_race.hpp"

namespace {

using namespace vantorel::dcc;
using vantorel::test::race8;

TEST(ProcessState, TheWatcherStartRunsOneThreadWithTheApplicationHandle) {
    auto app = vantorel::platform::headless::HeadlessShell::create(1);
    const AppHandlePtr handle = app;
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto body_done = std::make_shared<std::latch>(1);
    auto seen = std::make_shared<std::atomic<const void*>>(nullptr);
    const WatcherBody body = [ran, body_done, seen](AppHandlePtr got) {
        seen->store(got.get());
        ++*ran;
        body_done->count_down();
    };
    // A watcher of its own: the process-wide one belongs to the drop-target command's test.
    OnceStartedThread watcher;
    const auto started = race8([&] { return watcher.request(handle, body); });
    EXPECT_EQ(std::count(started.begin(), started.end(), true), 1);
    body_done->wait();
    EXPECT_FALSE(watcher.request(handle, body));
    EXPECT_EQ(ran->load(), 1);
    EXPECT_EQ(seen->load(), handle.get());
}

}  // namespace
