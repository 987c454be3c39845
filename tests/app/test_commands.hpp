// A small command table with test bodies, for driving the dispatcher and the runner in process.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "commands/dispatcher.hpp"
#include "platform/shell.hpp"
#include "records/json_codec.hpp"

namespace dispatch_test {

struct Foo {
    std::string name;
    std::int32_t size = 0;
};
VANTOREL_RECORD(Foo);

// A managed state for commands that take one.
struct Counter {
    std::atomic<int> value{0};
};

// What the test bodies report back, and the gates they wait at.
struct Probe {
    std::atomic<int> open_x_runs{0};
    std::atomic<int> pair_runs{0};
    std::atomic<bool> async_started{false};
    std::filesystem::path open_x_file;  // open_x writes its url here
    std::thread::id sync_thread;

    // A gate that async_gate with this url waits at (on the blocking pool).
    std::shared_ptr<std::latch> gate(const std::string& url) {
        std::lock_guard lock(mutex);
        auto& g = gates[url];
        if (!g) g = std::make_shared<std::latch>(1);
        return g;
    }

    std::mutex mutex;
    std::map<std::string, std::shared_ptr<std::latch>> gates;
};

// Commands: open_x(url), pair_keys(first, second), with_context(url, context?: Foo),
// no_args, window_echo(enabled; calling window), throw_sync, emit_progress(done; app),
// exit_app(code; app), restart_app(app), record_result(name) -> Foo, nothing -> null,
// bump(state Counter), async_x(url), async_gate(url) and coroutine_gate(url) (both wait at the
// url's gate on the blocking pool), pool_throw, pool_empty, throw_async, throw_after_await,
// sync_gate(url) (synchronous, waits at the url's gate on the blocking pool), sync_pool_throw
// (synchronous on the pool) and unregistered_sync / unregistered_async (placeholders).
std::shared_ptr<const vantorel::commands::Dispatcher> make_test_dispatcher(Probe& probe);

}  // namespace dispatch_test
