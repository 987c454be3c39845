// A small command table with test bodies, for driving the dispatcher and the runner in process.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/blocking.hpp"
#include "commands/command_registry.hpp"
#include "commands/dispatcher.hpp"
#include "platform/shell.hpp"
#include "records/json_codec.hpp"

namespace dispatch_test {

struct Foo {
    std::string name;
    std::int32_t size = 0;
};
VANTOREL_RECORD(Foo);

inline VANTOREL_RECORD_TABLE(Foo,
    VANTOREL_FIELD(name, "name", Required),
    VANTOREL_FIELD(size, "size", Defaulted))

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
inline std::shared_ptr<const vantorel::commands::Dispatcher> make_test_dispatcher(Probe& probe) {
    using namespace vantorel;
    using commands::CommandKind;
    using commands::Subsystem;
    using commands::Result;
    using commands::Task;
    using enum CommandKind;
    commands::CommandRegistry registry({
        {"open_x", Sync, {"url"}, false, Subsystem::app},
        {"pair_keys", Sync, {"first", "second"}, false, Subsystem::app},
        {"with_context", Sync, {"url", "context"}, false, Subsystem::library},
        {"no_args", Sync, {}, false, Subsystem::library},
        {"window_echo", Sync, {"enabled"}, true, Subsystem::app},
        {"throw_sync", Sync, {}, false, Subsystem::app},
        {"emit_progress", Sync, {"done"}, false, Subsystem::preview},
        {"exit_app", Sync, {"code"}, false, Subsystem::app},
        {"restart_app", Sync, {}, false, Subsystem::app},
        {"record_result", Sync, {"name"}, false, Subsystem::library},
        {"nothing", Sync, {}, false, Subsystem::library},
        {"bump", Sync, {}, false, Subsystem::app},
        {"unregistered_sync", Sync, {}, false, Subsystem::preview},
        {"sync_gate", Sync, {"url"}, false, Subsystem::app},
        {"sync_pool_throw", Sync, {}, false, Subsystem::app},
        {"async_x", Async, {"url"}, false, Subsystem::library},
        {"async_gate", Async, {"url"}, false, Subsystem::library},
        {"pool_throw", Async, {}, false, Subsystem::system},
        {"pool_empty", Async, {}, false, Subsystem::system},
        {"coroutine_gate", Async, {"url"}, false, Subsystem::library},
        {"throw_async", Async, {}, false, Subsystem::library},
        {"throw_after_await", Async, {}, false, Subsystem::library},
        {"unregistered_async", Async, {"x"}, false, Subsystem::preview},
    });

    registry.sync("open_x", {"url"}, [&probe](std::string url) -> Result<std::string> {
        ++probe.open_x_runs;
        probe.sync_thread = std::this_thread::get_id();
        if (!probe.open_x_file.empty()) std::ofstream(probe.open_x_file) << url;
        return url;
    });
    registry.sync("pair_keys", {"first", "second"},
                  [&probe](const std::string& first, std::int32_t second) -> Result<std::string> {
                      ++probe.pair_runs;
                      return first + std::to_string(second);
                  });
    registry.sync("with_context", {"url", "context"},
                  [](std::string url, std::optional<Foo> context) -> Result<std::string> {
                      if (!context) return url + "|none";
                      return url + "|" + context->name + ":" + std::to_string(context->size);
                  });
    registry.sync("no_args", {}, []() -> Result<std::string> { return "ran"; });
    registry.sync("window_echo", {"enabled"}, [](bool enabled, platform::WindowPtr window) -> Result<std::string> {
        return window->label() + (enabled ? "+" : "-");
    });
    registry.sync("throw_sync", {}, []() -> Result<> { throw std::runtime_error("磁盘已满"); });
    registry.sync("emit_progress", {"done"}, [](std::uint32_t done, platform::AppHandle& app) -> Result<std::uint32_t> {
        app.emit("test-progress", json::to_compact(Foo{"step", static_cast<std::int32_t>(done)}));
        return done;
    });
    registry.sync("exit_app", {"code"}, [](std::int32_t code, std::shared_ptr<platform::AppHandle> app) -> Result<> {
        app->exit(code);
        return {};
    });
    registry.sync("restart_app", {}, [](platform::AppHandle& app) -> Result<> {
        app.restart();
        return {};
    });
    registry.sync("record_result", {"name"}, [](std::string name) -> Result<Foo> { return Foo{std::move(name), 7}; });
    registry.sync("nothing", {}, []() -> Result<> { return {}; });
    registry.sync("bump", {}, [](platform::State<Counter> counter) -> Result<int> { return ++counter->value; });

    registry.sync("sync_gate", {"url"}, commands::sync_on_pool, [&probe](std::string url) -> Result<std::string> {
        probe.gate(url)->wait();
        return url;
    });
    registry.sync("sync_pool_throw", {}, commands::sync_on_pool,
                  []() -> Result<> { throw std::runtime_error("数据库损坏"); });

    registry.async("async_x", {"url"}, [](std::string url) -> Result<std::string> { return url; });
    registry.async("async_gate", {"url"}, base::on_blocking_pool("闸门"), [&probe](std::string url) -> Result<std::string> {
        probe.async_started = true;
        probe.gate(url)->wait();
        return url;
    });
    registry.async("pool_throw", {}, base::on_blocking_pool("导出日志"),
                   []() -> Result<std::string> { throw std::runtime_error("权限不足"); });
    registry.async("pool_empty", {}, base::on_blocking_pool([](const std::string&) { return std::vector<std::string>{}; }),
                   []() -> Result<std::vector<std::string>> { throw std::runtime_error("扫描失败"); });
    registry.async("coroutine_gate", {"url"}, [&probe](std::string url) -> Task<std::string> {
        auto gate = probe.gate(url);
        auto wait = [gate] { gate->wait(); };
        const auto waited = co_await base::run_blocking(std::move(wait));
        if (!waited) co_return std::unexpected(waited.error());
        co_return url;
    });
    registry.async("throw_async", {}, []() -> Result<> { throw std::runtime_error("网络中断"); });
    registry.async("throw_after_await", {}, []() -> Task<int> {
        auto nothing = [] {};
        co_await base::run_blocking(std::move(nothing));
        throw std::runtime_error("解析失败");
    });

    auto dispatcher = commands::Dispatcher::build(std::move(registry));
    if (!dispatcher) throw std::logic_error(dispatcher.error());
    return *dispatcher;
}

}  // namespace dispatch_test
