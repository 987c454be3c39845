// The web-view shell as the rest of the program sees it.
//
// A page calls a command by name; the shell carries the call to the program as an Invocation and
// hands it to the one invocation handler the application installed. The handler owns the
// invocation from then on: it answers it exactly once through its AnswerChannel, or returns false
// and so releases it unanswered (the shell then rejects the page's call with
// "Command NAME not found").
//
// Besides the invocation side this header holds the application handle (events, windows, exit,
// restart), the managed states and the asynchronous runtime. Two shells implement it: the
// headless one (platform/headless, used by tests and by vantorel-invoke) and the GTK one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace asio {
class io_context;
}

namespace vantorel::platform {

// ---------------------------------------------------------------------------------------------
// Windows and web views.

// A window of the shell, known by its label ("main", "desktop-icon", "drag-hint").
class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
};

using WindowPtr = std::shared_ptr<Window>;

// The web view that sent a call.
struct CallingWebview {
    std::string label;
    // The window when the web view is a window of its own; null when it is not.
    WindowPtr window;
};

// ---------------------------------------------------------------------------------------------
// The invocation.

// A call's body when the page sent raw bytes instead of a JSON object.
struct RawBytes {
    std::vector<std::uint8_t> bytes;
};

using InvokeBody = std::variant<nlohmann::json, RawBytes>;

// One answer: the result as compact JSON text, or a failure message (the shell sends it to the
// page as a JSON string).
struct Answer {
    bool ok = true;
    std::string text;

    static Answer success(std::string json) { return Answer{true, std::move(json)}; }
    static Answer failure(std::string message) { return Answer{false, std::move(message)}; }
    friend bool operator==(const Answer&, const Answer&) = default;
};

// Takes one answer. Sending consumes the channel, so a second answer cannot reach the page: a
// channel that has sent (or was moved from) is empty and ignores anything sent to it.
class AnswerChannel {
public:
    using Sink = std::move_only_function<void(Answer)>;

    AnswerChannel() = default;
    explicit AnswerChannel(Sink sink) : sink_(std::move(sink)) {}
    AnswerChannel(AnswerChannel&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
    AnswerChannel& operator=(AnswerChannel&& other) noexcept {
        sink_ = std::exchange(other.sink_, nullptr);
        return *this;
    }
    AnswerChannel(const AnswerChannel&) = delete;
    AnswerChannel& operator=(const AnswerChannel&) = delete;

    void send(Answer answer) && noexcept;
    bool empty() const { return !sink_; }

private:
    Sink sink_;
};

class AppHandle;

struct Invocation {
    std::string command;  // exactly as the page sent it
    CallingWebview webview;
    InvokeBody body = nlohmann::json::object();
    AnswerChannel answer;
    // The access rules the shell resolved for the caller; passed on, never read.
    std::shared_ptr<const void> access_rules;
    std::shared_ptr<AppHandle> app;
};

// The application's invocation handler: true when it took the call (answered or will answer),
// false when it released it unanswered.
using InvokeHandler = std::function<bool(Invocation)>;

// The rejection a shell sends when the handler released a call.
std::string command_not_found_message(std::string_view command);

// ---------------------------------------------------------------------------------------------
// Managed states: one shared object per type, registered before the first window opens.

template <class T>
class State {
public:
    using element_type = T;
    explicit State(std::shared_ptr<T> state) : state_(std::move(state)) {}
    T& operator*() const { return *state_; }
    T* operator->() const { return state_.get(); }
    const std::shared_ptr<T>& shared() const { return state_; }

private:
    std::shared_ptr<T> state_;
};

class ManagedStates {
public:
    // False (and the state is not replaced) when a state of this type is managed already.
    template <class T>
    bool manage(std::shared_ptr<T> state) {
        std::lock_guard lock(mutex_);
        return states_.try_emplace(std::type_index(typeid(T)), std::move(state)).second;
    }

    // Null when no state of this type is managed.
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        const auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// ---------------------------------------------------------------------------------------------
// The asynchronous runtime: task threads running an Asio io_context (kept alive by a work guard
// for the application's life) and a blocking pool that grows on demand.

class Runtime {
public:
    // task_threads 0: one per hardware thread (at least two).
    explicit Runtime(std::size_t task_threads = 0, std::size_t max_blocking_threads = 512);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs `task` on a task thread. After shutdown the task is dropped unrun.
    void spawn(std::move_only_function<void()> task);
    // Runs `work` on a blocking thread. After shutdown the work is dropped unrun.
    void spawn_blocking(std::move_only_function<void()> work);

    // The task threads' context; valid on task threads until shutdown.
    asio::io_context& io_context();

    // Stops taking work, joins the task threads and the blocking threads (work already running
    // finishes first) and drops whatever was still queued. Idempotent.
    void shutdown();

    // The runtime whose task or blocking thread this is; null on any other thread.
    static Runtime* current();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// The application handle.

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Sends an event to every window; `payload` is compact JSON text. Never fails the emitter.
    virtual void emit(std::string_view event, std::string_view payload) noexcept = 0;
    // The window with this label, or null.
    virtual WindowPtr get_window(std::string_view label) const = 0;
    // Ends the application with this exit code once the current callback returns.
    virtual void exit(int code) = 0;
    // Ends the application and starts it again.
    virtual void restart() = 0;

    virtual ManagedStates& states() = 0;
    virtual Runtime& runtime() = 0;
};

}  // namespace vantorel::platform
