// Attaching command bodies to the command table.
//
// Every command of the table starts with a placeholder body. A subsystem attaches its bodies in
// its own register_commands(CommandRegistry&), one call per command:
//
//   registry.sync("open_external", {"url"}, &open_external);
//   registry.sync("set_always_on_top", {"enabled"},
//                 [](bool enabled, platform::WindowPtr window) -> commands::Result<> { ... });
//   registry.async("query_local_resources", {"request"}, base::on_blocking_pool("本地资源查询"),
//                  [](LocalResourceQuery request) -> commands::Result<LocalResourceQueryResult> { ... });
//
// The body's parameters, in declaration order, say what each argument is:
//   - platform::WindowPtr                 the calling window (the table must say it takes one);
//   - platform::AppHandle& or std::shared_ptr<platform::AppHandle>   the application handle;
//   - platform::State<T>                  the managed state of type T;
//   - any other type                      the JSON argument under the next key of the list,
//                                         read with json::from_value; std::optional<T> makes the
//                                         argument optional (a missing key and null are absent).
// A body returns Result<T> (std::expected<T, std::string>); T is written with json::to_compact,
// Result<> answers null, the error is the failure message.
//
// Asynchronous commands decode their arguments in their task, then run the body:
//   - with base::on_blocking_pool("任务名"): on the blocking pool, awaited by the task; a failure
//     escaping the body answers "任务名线程异常：<cause>". on_blocking_pool(handler) lets the owner
//     choose that answer from the cause (the cause text alone, an empty list, ...);
//   - as a coroutine returning Task<T>: on a task thread, awaiting blocking work with
//     base::run_blocking / base::blocking_task (blocking.hpp);
//   - returning Result<T> without a policy: on a task thread as it is (for quick bodies only).
// A failure escaping any body answers "<command name>线程异常：<cause>".
//
// A synchronous body runs on the thread that delivered the call, which in the desktop program is
// the window's main thread. A body that touches the disk, the network or a process is registered
// with commands::sync_on_pool instead, so that it never freezes the windows:
//
//   registry.sync("reveal_file_path", {"path"}, commands::sync_on_pool, [](std::string path) ...);
//
// It keeps the synchronous contract (the same answer and the same failure texts) and runs on the
// blocking pool. The calls of one web view still run and answer in call order: while one of its
// pool calls is waiting or running, its later synchronous calls queue behind it on the pool, the
// inline ones too.
//
// A body may capture by reference whatever outlives the dispatcher. A registration that names no
// command of the table, has the other kind, other keys, or takes the calling window where the
// table says otherwise (or the reverse) is recorded as an error, and the dispatcher then refuses to
// start.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/blocking.hpp"
#include "commands/command_table.hpp"
#include "platform/shell.hpp"
#include "records/json_codec.hpp"

namespace vantorel::commands {

template <class T = void>
using Result = std::expected<T, std::string>;
template <class T = void>
using Task = asio::awaitable<std::expected<T, std::string>>;

// The registration option that runs a synchronous body on the blocking pool (see above).
struct SyncOnPool {};
inline constexpr SyncOnPool sync_on_pool{};

// What one call offers a body besides its JSON arguments; points into the invocation.
struct CallContext {
    std::string_view command;
    const platform::InvokeBody* body = nullptr;
    const platform::CallingWebview* webview = nullptr;
    const std::shared_ptr<platform::AppHandle>* app = nullptr;
};

// The answer of a command whose owner has not attached its body yet.
std::string placeholder_message(std::string_view command);

namespace detail {

// "invalid args `KEY` for command `NAME`: CAUSE"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause);
std::string missing_key_cause(std::string_view command, std::string_view key);
inline constexpr std::string_view not_a_window_message = "current webview is not a WebviewWindow";
std::string state_not_managed_message(std::string_view command);

// The value under `key`: null when the key is missing; an error when the body is raw bytes.
std::expected<const nlohmann::json*, std::string> find_argument(const CallContext& ctx, std::string_view key);

enum class Role { Json, Window, App, AppRef, State };

template <class D>
struct role_of : std::integral_constant<Role, Role::Json> {};
template <>
struct role_of<platform::WindowPtr> : std::integral_constant<Role, Role::Window> {};
template <>
struct role_of<std::shared_ptr<platform::AppHandle>> : std::integral_constant<Role, Role::App> {};
template <>
struct role_of<platform::AppHandle> : std::integral_constant<Role, Role::AppRef> {};
template <class T>
struct role_of<platform::State<T>> : std::integral_constant<Role, Role::State> {};

template <class P>
struct param {
    using decayed = std::remove_cvref_t<P>;
    static constexpr Role role = role_of<decayed>::value;
    static_assert(role != Role::AppRef || std::is_lvalue_reference_v<P>,
                  "take the application handle as platform::AppHandle&");
    using stored = std::conditional_t<role == Role::AppRef, platform::AppHandle*, decayed>;
};

template <class T>
std::expected<T, std::string> decode_json(const CallContext& ctx, std::string_view key) {
    const auto found = find_argument(ctx, key);
    if (!found) return std::unexpected(found.error());
    const nlohmann::json* value = *found;
    if constexpr (json::is_optional<T>::value) {
        if (value == nullptr || value->is_null()) return T{};
        auto decoded = json::from_value<typename T::value_type>(*value);
        if (!decoded) return std::unexpected(invalid_args(key, ctx.command, decoded.error()));
        return T(std::move(*decoded));
    } else {
        if (value == nullptr) return std::unexpected(invalid_args(key, ctx.command, missing_key_cause(ctx.command, key)));
        auto decoded = json::from_value<T>(*value);
        if (!decoded) return std::unexpected(invalid_args(key, ctx.command, decoded.error()));
        return decoded;
    }
}

// Fills `slot` with the argument; false (and `error` set) at a failure.
template <class P>
bool decode_param(std::optional<typename param<P>::stored>& slot, const CallContext& ctx, const std::string* key,
                  std::string& error) {
    using D = typename param<P>::decayed;
    if constexpr (param<P>::role == Role::Json) {
        auto decoded = decode_json<D>(ctx, *key);
        if (!decoded) {
            error = std::move(decoded.error());
            return false;
        }
        slot.emplace(std::move(*decoded));
    } else if constexpr (param<P>::role == Role::Window) {
        if (!ctx.webview->window) {
            error = std::string(not_a_window_message);
            return false;
        }
        slot.emplace(ctx.webview->window);
    } else if constexpr (param<P>::role == Role::App) {
        slot.emplace(*ctx.app);
    } else if constexpr (param<P>::role == Role::AppRef) {
        slot.emplace(ctx.app->get());
    } else {
        auto state = (*ctx.app)->states().template get<typename D::element_type>();
        if (!state) {
            error = state_not_managed_message(ctx.command);
            return false;
        }
        slot.emplace(D(std::move(state)));
    }
    return true;
}

template <class P>
decltype(auto) pass(typename param<P>::stored& value) {
    if constexpr (param<P>::role == Role::AppRef) return (*value);
    else return std::move(value);
}

template <class R>
struct result_traits {
    static constexpr bool valid = false;
};
template <class T>
struct result_traits<std::expected<T, std::string>> {
    static constexpr bool valid = true;
    static constexpr bool awaitable = false;
    using value = T;
};
template <class T>
struct result_traits<asio::awaitable<std::expected<T, std::string>>> {
    static constexpr bool valid = true;
    static constexpr bool awaitable = true;
    using value = T;
};

template <class T>
platform::Answer to_answer(std::expected<T, std::string>&& result) {
    if (!result) return platform::Answer::failure(std::move(result.error()));
    if constexpr (std::is_void_v<T>) return platform::Answer::success("null");
    else return platform::Answer::success(json::to_compact(*result));
}

template <class F>
struct body_signature : body_signature<decltype(&F::operator())> {};
template <class R, class... A>
struct body_signature<R (*)(A...)> {
    using result = R;
    using params = std::tuple<A...>;
};
template <class R, class... A>
struct body_signature<R (*)(A...) noexcept> : body_signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct body_signature<R (C::*)(A...) const> : body_signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct body_signature<R (C::*)(A...) const noexcept> : body_signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct body_signature<R (C::*)(A...)> : body_signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct body_signature<R (C::*)(A...) noexcept> : body_signature<R (*)(A...)> {};

template <class F, class Params = typename body_signature<std::decay_t<F>>::params,
          class Indices = std::make_index_sequence<std::tuple_size_v<Params>>>
struct binder;

template <class F, class... P, std::size_t... I>
struct binder<F, std::tuple<P...>, std::index_sequence<I...>> {
    using result = typename body_signature<std::decay_t<F>>::result;
    static_assert(result_traits<result>::valid,
                  "a command body returns commands::Result<T> or commands::Task<T> (std::expected<T, std::string>)");

    static constexpr std::size_t json_count = ((param<P>::role == Role::Json ? 1 : 0) + ... + 0);
    static constexpr bool takes_window = ((param<P>::role == Role::Window) || ... || false);

    // For each parameter, the index of its key among the JSON arguments.
    static constexpr std::array<std::size_t, sizeof...(P)> key_index = [] {
        std::array<std::size_t, sizeof...(P)> out{};
        std::size_t next = 0;
        ((out[I] = (param<P>::role == Role::Json ? next++ : 0)), ...);
        return out;
    }();

    using slots = std::tuple<std::optional<typename param<P>::stored>...>;

    // Decodes in declaration order and stops at the first failure.
    static bool decode(slots& s, const CallContext& ctx, const std::vector<std::string>& keys, std::string& error) {
        return (decode_param<P>(std::get<I>(s), ctx, param<P>::role == Role::Json ? &keys[key_index[I]] : nullptr,
                                error) &&
                ...);
    }

    static platform::Answer call(const F& body, const CallContext& ctx, const std::vector<std::string>& keys) {
        slots s;
        std::string error;
        if (!decode(s, ctx, keys, error)) return platform::Answer::failure(std::move(error));
        return to_answer(std::invoke(body, pass<P>(*std::get<I>(s))...));
    }

    static asio::awaitable<platform::Answer> call_async(const F& body, CallContext ctx,
                                                        const std::vector<std::string>& keys) {
        slots s;
        std::string error;
        if (!decode(s, ctx, keys, error)) co_return platform::Answer::failure(std::move(error));
        if constexpr (result_traits<result>::awaitable) {
            auto r = co_await std::invoke(body, pass<P>(*std::get<I>(s))...);
            co_return to_answer(std::move(r));
        } else {
            co_return to_answer(std::invoke(body, pass<P>(*std::get<I>(s))...));
        }
    }

    // Decodes on the task thread, then runs the body on the blocking pool and awaits it.
    template <class OnFailure>
    static asio::awaitable<platform::Answer> call_on_pool(const F& body, const OnFailure& on_failure, CallContext ctx,
                                                          const std::vector<std::string>& keys) {
        slots s;
        std::string error;
        if (!decode(s, ctx, keys, error)) co_return platform::Answer::failure(std::move(error));
        auto work = [&body, &s] { return std::invoke(body, pass<P>(*std::get<I>(s))...); };
        auto done = co_await base::run_blocking(std::move(work));
        if (!done) {
            result failed = on_failure(done.error());
            co_return to_answer(std::move(failed));
        }
        co_return to_answer(std::move(*done));
    }
};

}  // namespace detail

class CommandRegistry {
public:
    using SyncCall = std::function<platform::Answer(const CallContext&)>;
    using AsyncCall = std::function<asio::awaitable<platform::Answer>(CallContext)>;

    struct Entry {
        CommandSignature signature;
        SyncCall sync;    // empty: the placeholder (synchronous commands)
        AsyncCall async;  // empty: the placeholder (asynchronous commands)
        bool on_pool = false;  // a synchronous body registered with sync_on_pool
        bool has_body() const { return sync || async; }
    };

    // The desktop program's table, or another one (tests).
    CommandRegistry();
    explicit CommandRegistry(std::vector<CommandSignature> table);

    template <class F>
    void sync(std::string_view name, std::initializer_list<std::string_view> keys, F body) {
        (void)attach_sync(name, keys, std::move(body));
    }

    // As sync() above, with the body run on the blocking pool.
    template <class F>
    void sync(std::string_view name, std::initializer_list<std::string_view> keys, SyncOnPool, F body) {
        if (Entry* entry = attach_sync(name, keys, std::move(body))) entry->on_pool = true;
    }

    template <class F>
    void async(std::string_view name, std::initializer_list<std::string_view> keys, F body) {
        using B = detail::binder<F>;
        Entry* entry = claim(name, CommandKind::Async, keys, B::json_count, B::takes_window);
        if (!entry) return;
        entry->async = [body = std::move(body), keys = entry->signature.keys](CallContext ctx) {
            return B::call_async(body, ctx, keys);
        };
    }

    // The body runs on the blocking pool; what a failure escaping it answers is the policy's
    // (base::on_blocking_pool).
    template <class OnFailure, class F>
    void async(std::string_view name, std::initializer_list<std::string_view> keys, base::OnBlockingPool<OnFailure> pool,
               F body) {
        using B = detail::binder<F>;
        static_assert(!detail::result_traits<typename B::result>::awaitable,
                      "a body run on the blocking pool returns commands::Result<T>, not a coroutine");
        Entry* entry = claim(name, CommandKind::Async, keys, B::json_count, B::takes_window);
        if (!entry) return;
        entry->async = [body = std::move(body), on_failure = std::move(pool.on_failure),
                        keys = entry->signature.keys](CallContext ctx) {
            return B::call_on_pool(body, on_failure, ctx, keys);
        };
    }

    // In table order.
    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<Entry> take_entries() && { return std::move(entries_); }
    // Registrations that did not fit the table, one message each.
    const std::vector<std::string>& errors() const { return errors_; }

private:
    // The entry a registration names, checked against the table; null (with an error recorded)
    // when it does not fit.
    Entry* claim(std::string_view name, CommandKind kind, std::initializer_list<std::string_view> keys,
                 std::size_t json_params, bool takes_window);

    template <class F>
    Entry* attach_sync(std::string_view name, std::initializer_list<std::string_view> keys, F body) {
        using B = detail::binder<F>;
        static_assert(!detail::result_traits<typename B::result>::awaitable,
                      "a synchronous body returns commands::Result<T>, not a coroutine");
        Entry* entry = claim(name, CommandKind::Sync, keys, B::json_count, B::takes_window);
        if (!entry) return nullptr;
        entry->sync = [body = std::move(body), keys = entry->signature.keys](const CallContext& ctx) {
            return B::call(body, ctx, keys);
        };
        return entry;
    }

    std::vector<Entry> entries_;
    std::map<std::string, std::size_t, std::less<>> index_;
    std::vector<std::string> errors_;
};

}  // namespace vantorel::commands
