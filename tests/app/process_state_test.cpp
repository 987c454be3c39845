#include "dcc/dcc_states.hpp"
#include "library/library_states.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/drag_image_icon.hpp"
#include "app/material_slot_drag_watcher.hpp"
#include "base/http_clients.hpp"
#include "base/network_limiter.hpp"
#include "base/once_cell.hpp"
#include "platform/headless/headless_shell.hpp"
#include "preview/preview_caches.hpp"
#include "system/hardware_names.hpp"

namespace {

using namespace vantorel::app;
using namespace vantorel::base;
using namespace vantorel::dcc;
using namespace vantorel::library;
using namespace vantorel::system;

// Runs `body` on eight threads released together; answers what each returned.
template <class Body>
auto race8(Body body) {
    std::latch start(8);
    std::deque<decltype(body())> results(8);  // not vector<bool>: each thread writes its own element
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            results[i] = body();
        });
    }
    for (auto& t : threads) t.join();
    return std::vector<decltype(body())>(results.begin(), results.end());
}

template <class T>
void expect_all_same(const std::vector<T>& values) {
    for (const auto& v : values) EXPECT_EQ(v, values.front());
}

TEST(ProcessState, EightThreadsRacingAnAccessorGetOneObject) {
    expect_all_same(race8([] { return static_cast<const void*>(&resource_record_cache()); }));
    expect_all_same(race8([] { return static_cast<const void*>(&network_task_limiter()); }));
    expect_all_same(race8([] { return static_cast<const void*>(&vantorel::preview::local_preview_queue()); }));
    expect_all_same(race8([] { return static_cast<const void*>(&hardware_names()); }));
    expect_all_same(race8([] { return static_cast<const void*>(&drag_image_icon()); }));
    expect_all_same(race8([] { return static_cast<const void*>(shared_download_http_client()->get()); }));
}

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
    const auto started = race8([&] { return start_material_slot_drag_watcher(handle, body); });
    EXPECT_EQ(std::count(started.begin(), started.end(), true), 1);
    body_done->wait();
    EXPECT_FALSE(start_material_slot_drag_watcher(handle, body));
    EXPECT_EQ(ran->load(), 1);
    EXPECT_EQ(seen->load(), handle.get());
}

TEST(ProcessState, TheBridgeSessionTokenIsSetOnce) {
    BridgeSessionToken token;
    EXPECT_FALSE(token.get());
    EXPECT_EQ(token.set_once("first"), "first");
    EXPECT_EQ(token.set_once("second"), "first");
    EXPECT_EQ(token.get(), "first");

    BridgeSessionToken raced;
    const auto answers = race8([&, n = std::make_shared<std::atomic<int>>(0)] {
        return raced.set_once("token-" + std::to_string((*n)++));
    });
    expect_all_same(answers);
    EXPECT_EQ(raced.get(), answers.front());
    EXPECT_EQ(&bridge_session_token(), &bridge_session_token());
}

}  // namespace
