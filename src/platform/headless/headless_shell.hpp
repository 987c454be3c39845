// A shell without a display, for tests and for vantorel-invoke.
//
// It has the three windows of the desktop program ("main", "desktop-icon", "drag-hint"), runs
// the invocation handler on the thread that calls invoke(), and records what the application
// does with it: emitted events, exit requests and restarts.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"

namespace vantorel::platform::headless {

class HeadlessWindow final : public Window {
public:
    explicit HeadlessWindow(std::string label) : label_(std::move(label)) {}
    const std::string& label() const override { return label_; }

private:
    std::string label_;
};

struct EmittedEvent {
    std::string name;
    std::string payload;  // compact JSON
    friend bool operator==(const EmittedEvent&, const EmittedEvent&) = default;
};

class HeadlessShell;

// What became of one call.
struct CallOutcome {
    enum class Kind { Answered, Exited, Restarted };
    Kind kind = Kind::Answered;
    bool handled = true;  // false: the handler released the call ("Command NAME not found")
    Answer answer;        // Answered only
    int exit_code = 0;    // Exited only
};

class PendingCall {
public:
    // Waits for the answer, or for the application to exit or restart before it.
    CallOutcome wait() const;
    // The answer when it has come; none before.
    std::optional<Answer> answer() const;
    bool handled() const;

private:
    friend class HeadlessShell;
    struct State;
    std::shared_ptr<HeadlessShell> shell_;
    std::shared_ptr<State> state_;
};

class HeadlessShell final : public AppHandle, public std::enable_shared_from_this<HeadlessShell> {
public:
    static constexpr std::string_view window_labels[] = {"main", "desktop-icon", "drag-hint"};

    // task_threads as for Runtime.
    static std::shared_ptr<HeadlessShell> create(std::size_t task_threads = 0);
    ~HeadlessShell() override;

    void set_invoke_handler(InvokeHandler handler);
    // Called for each event as it is emitted, on the emitting thread, one at a time.
    void set_event_listener(std::function<void(const EmittedEvent&)> listener);

    // Delivers a call from the web view `webview_label` on this thread. A label of one of the
    // three windows calls from that window; any other label from a web view that is not a window
    // of its own.
    PendingCall invoke(std::string_view webview_label, std::string command, InvokeBody body);

    // The calling web view for a label, as invoke() builds it.
    CallingWebview webview(std::string_view label) const;

    std::vector<EmittedEvent> events() const;
    std::optional<int> exit_code() const;
    std::size_t restart_count() const;

    // Joins the runtime's threads; call before the shell goes away.
    void shutdown();

    // AppHandle
    void emit(std::string_view event, std::string_view payload) noexcept override;
    WindowPtr get_window(std::string_view label) const override;
    void exit(int code) override;
    void restart() override;
    ManagedStates& states() override { return states_; }
    Runtime& runtime() override { return runtime_; }

private:
    friend class PendingCall;
    explicit HeadlessShell(std::size_t task_threads);

    std::vector<std::shared_ptr<HeadlessWindow>> windows_;
    ManagedStates states_;
    Runtime runtime_;

    InvokeHandler handler_;
    std::mutex listener_mutex_;
    std::function<void(const EmittedEvent&)> listener_;

    // Guards everything below and the state of every pending call.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<EmittedEvent> events_;
    std::optional<int> exit_code_;
    std::size_t restarts_ = 0;
    std::size_t sequence_ = 0;  // counts answers, exits and restarts, to order them
    std::size_t ended_at_ = 0;  // sequence number of the first exit or restart (0: none)
    bool ended_by_exit_ = false;
};

}  // namespace vantorel::platform::headless
