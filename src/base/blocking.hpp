// Blocking work from asynchronous command bodies.
//
// An asynchronous body is a coroutine on a task thread; work that blocks (files, databases,
// processes, the network) goes to the runtime's blocking pool and is awaited there, so the task
// threads stay free:
//
//   auto query = [request] { return query_rows(request); };
//   auto rows = co_await base::run_blocking(std::move(query));
//   if (!rows) co_return std::vector<Row>{};            // the owner's own wording of a failure
//
//   auto build = [] { return build_snapshot(); };
//   co_return co_await base::blocking_task("资源快照", std::move(build));
//
// Both must be awaited from a coroutine running on the runtime (an asynchronous command body).
//
// g++ 12 destroys a lambda written inside a co_await expression twice. Name the lambda first and
// pass it by name, as above; never write `co_await run_blocking([x] { ... })`.
// Most asynchronous commands need no coroutine at all: registering the body with
// base::on_blocking_pool (command_registry.hpp) runs it on the blocking pool.
#pragma once

#include <concepts>
#include <exception>
#include <expected>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/shell.hpp"

namespace vantorel::base {

// The text of a failure that left a body: what() of a standard exception, else "未知异常".
std::string exception_cause(std::exception_ptr failure);

// "<name>线程异常：<cause>"
std::string thread_failure_message(std::string_view name, std::string_view cause);

template <class F>
using blocking_value_t = std::invoke_result_t<F&>;

// Runs `work` on the blocking pool: its value, or the cause text when it threw.
template <class F>
asio::awaitable<std::expected<blocking_value_t<F>, std::string>> run_blocking(F work) {
    using R = blocking_value_t<F>;
    using Out = std::expected<R, std::string>;
    platform::Runtime* runtime = platform::Runtime::current();
    if (runtime == nullptr) throw std::logic_error("run_blocking needs the asynchronous runtime");
    auto executor = co_await asio::this_coro::executor;
    auto initiation = [runtime, executor, &work](auto handler) {
        runtime->spawn_blocking([work = std::move(work), handler = std::move(handler), executor]() mutable {
            Out out = [&]() -> Out {
                try {
                    if constexpr (std::is_void_v<R>) {
                        work();
                        return Out{};
                    } else {
                        return Out(work());
                    }
                } catch (...) {
                    return std::unexpected(exception_cause(std::current_exception()));
                }
            }();
            // Resumes the awaiting task on a task thread, never on this one.
            asio::post(executor, [handler = std::move(handler), out = std::move(out)]() mutable {
                std::move(handler)(std::move(out));
            });
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Out)>(initiation, asio::use_awaitable);
}

namespace detail {
template <class T>
struct flatten_expected {
    using type = std::expected<T, std::string>;
};
template <class T>
struct flatten_expected<std::expected<T, std::string>> {
    using type = std::expected<T, std::string>;
};
}  // namespace detail

// Runs `work` on the blocking pool; a failure escaping it answers "<task_name>线程异常：<cause>".
// `work` may return a plain value or its own std::expected<T, std::string>.
template <class F>
asio::awaitable<typename detail::flatten_expected<blocking_value_t<F>>::type> blocking_task(std::string task_name,
                                                                                           F work) {
    using R = blocking_value_t<F>;
    auto result = co_await run_blocking(std::move(work));
    if (!result) co_return std::unexpected(thread_failure_message(task_name, result.error()));
    if constexpr (std::is_void_v<R>) {
        co_return std::expected<void, std::string>{};
    } else {
        co_return std::move(*result);
    }
}

// How an asynchronous command runs its body on the blocking pool, and what a failure escaping the
// body answers (see CommandRegistry::async).
template <class OnFailure>
struct OnBlockingPool {
    OnFailure on_failure;
};

// A failure escaping the body answers "<task_name>线程异常：<cause>".
inline auto on_blocking_pool(std::string task_name) {
    auto on_failure = [name = std::move(task_name)](const std::string& cause) {
        return std::unexpected(thread_failure_message(name, cause));
    };
    return OnBlockingPool<decltype(on_failure)>{std::move(on_failure)};
}

// A failure escaping the body answers what `on_failure(cause)` gives: the body's result type (for
// example an empty list) or a std::expected of it.
template <class F>
    requires std::invocable<const F&, const std::string&>
auto on_blocking_pool(F on_failure) {
    return OnBlockingPool<F>{std::move(on_failure)};
}

}  // namespace vantorel::base
