#include "base/blocking.hpp"

#include <stdexcept>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace blocking_test {
namespace {

using vantorel::base::blocking_task;
using vantorel::base::run_blocking;
using vantorel::platform::Runtime;

template <class T>
T run_on(Runtime& runtime, asio::awaitable<T> task) {
    return asio::co_spawn(runtime.io_context(), std::move(task), asio::use_future).get();
}

struct NotAnException {};

TEST(Blocking, RunBlockingGivesTheValueOrTheCauseText) {
    Runtime runtime(1);

    const auto value = run_on(runtime, [&]() -> asio::awaitable<std::expected<std::thread::id, std::string>> {
        const auto task_thread = std::this_thread::get_id();
        auto which_thread = [] { return std::this_thread::get_id(); };
        auto r = co_await run_blocking(std::move(which_thread));
        EXPECT_EQ(std::this_thread::get_id(), task_thread);  // resumed on the task thread
        co_return r;
    }());
    ASSERT_TRUE(value.has_value());
    EXPECT_NE(*value, std::this_thread::get_id());

    const auto failed = run_on(runtime, run_blocking([]() -> int { throw std::runtime_error("磁盘已满"); }));
    EXPECT_EQ(failed, (std::expected<int, std::string>(std::unexpected("磁盘已满"))));

    const auto odd = run_on(runtime, run_blocking([] { throw NotAnException{}; }));
    EXPECT_EQ(odd, (std::expected<void, std::string>(std::unexpected("未知异常"))));

    // The work's own expected comes back as the value: its wording stays the caller's.
    const auto own = run_on(runtime, run_blocking([]() -> std::expected<int, std::string> {
                                return std::unexpected("读取失败");
                            }));
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->error(), "读取失败");
    runtime.shutdown();
}

TEST(Blocking, BlockingTaskAnswersTheThreadFailure) {
    Runtime runtime(1);
    using Out = std::expected<int, std::string>;

    EXPECT_EQ(run_on(runtime, blocking_task("资源快照", [] { return 4; })), Out(4));
    EXPECT_EQ(run_on(runtime, blocking_task("资源快照", []() -> int { throw std::runtime_error("索引损坏"); })),
              Out(std::unexpected("资源快照线程异常：索引损坏")));
    EXPECT_EQ(run_on(runtime, blocking_task("资源快照", []() -> Out { return std::unexpected("本地资源缓存正在更新"); })),
              Out(std::unexpected("本地资源缓存正在更新")));
    EXPECT_EQ(run_on(runtime, blocking_task("清理", [] {})), (std::expected<void, std::string>()));
    runtime.shutdown();
}

TEST(Blocking, NeedsTheRuntime) {
    asio::io_context io;
    auto future = asio::co_spawn(io, run_blocking([] { return 1; }), asio::use_future);
    io.run();
    EXPECT_THROW(future.get(), std::logic_error);
}

}  // namespace
}  // namespace blocking_test
