#include "test_commands.hpp"

#include <fstream>
#include <stdexcept>

#include "base/blocking.hpp"
#include "commands/command_registry.hpp"

namespace dispatch_test {

VANTOREL_RECORD_TABLE(Foo,
    VANTOREL_FIELD(name, "name", Required),
    VANTOREL_FIELD(size, "size", Defaulted))

using namespace vantorel;
using commands::CommandKind;
using commands::Result;
using commands::Task;

std::shared_ptr<const commands::Dispatcher> make_test_dispatcher(Probe& probe) {
    using enum CommandKind;
    commands::CommandRegistry registry({
        {"open_x", Sync, {"url"}, false, 1},
        {"pair_keys", Sync, {"first", "second"}, false, 1},
        {"with_context", Sync, {"url", "context"}, false, 4},
        {"no_args", Sync, {}, false, 4},
        {"window_echo", Sync, {"enabled"}, true, 3},
        {"throw_sync", Sync, {}, false, 1},
        {"emit_progress", Sync, {"done"}, false, 7},
        {"exit_app", Sync, {"code"}, false, 1},
        {"restart_app", Sync, {}, false, 1},
        {"record_result", Sync, {"name"}, false, 2},
        {"nothing", Sync, {}, false, 2},
        {"bump", Sync, {}, false, 3},
        {"unregistered_sync", Sync, {}, false, 5},
        {"sync_gate", Sync, {"url"}, false, 1},
        {"sync_pool_throw", Sync, {}, false, 1},
        {"async_x", Async, {"url"}, false, 4},
        {"async_gate", Async, {"url"}, false, 4},
        {"pool_throw", Async, {}, false, 16},
        {"pool_empty", Async, {}, false, 16},
        {"coroutine_gate", Async, {"url"}, false, 4},
        {"throw_async", Async, {}, false, 4},
        {"throw_after_await", Async, {}, false, 4},
        {"unregistered_async", Async, {"x"}, false, 5},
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
