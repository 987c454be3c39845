#include "platform/headless/headless_shell.hpp"

#include <algorithm>

namespace vantorel::platform::headless {

struct PendingCall::State {
    bool handled = true;
    std::optional<Answer> answer;
    std::size_t answered_at = 0;
};

HeadlessShell::HeadlessShell(std::size_t task_threads) : runtime_(task_threads) {
    for (const auto label : window_labels) windows_.push_back(std::make_shared<HeadlessWindow>(std::string(label)));
}

std::shared_ptr<HeadlessShell> HeadlessShell::create(std::size_t task_threads) {
    return std::shared_ptr<HeadlessShell>(new HeadlessShell(task_threads));
}

HeadlessShell::~HeadlessShell() { runtime_.shutdown(); }

void HeadlessShell::set_invoke_handler(InvokeHandler handler) { handler_ = std::move(handler); }

void HeadlessShell::set_event_listener(std::function<void(const EmittedEvent&)> listener) {
    std::lock_guard lock(listener_mutex_);
    listener_ = std::move(listener);
}

CallingWebview HeadlessShell::webview(std::string_view label) const {
    return CallingWebview{std::string(label), get_window(label)};
}

PendingCall HeadlessShell::invoke(std::string_view webview_label, std::string command, InvokeBody body) {
    PendingCall call;
    call.shell_ = shared_from_this();
    call.state_ = std::make_shared<PendingCall::State>();

    Invocation invocation;
    invocation.command = command;
    invocation.webview = webview(webview_label);
    invocation.body = std::move(body);
    invocation.app = shared_from_this();
    // The sink holds the shell weakly: a task dropped unanswered at shutdown must not keep it alive.
    invocation.answer = AnswerChannel([weak = weak_from_this(), state = call.state_](Answer answer) {
        const auto shell = weak.lock();
        if (!shell) return;
        {
            std::lock_guard lock(shell->mutex_);
            state->answer = std::move(answer);
            state->answered_at = ++shell->sequence_;
        }
        shell->changed_.notify_all();
    });

    const bool handled = handler_ && handler_(std::move(invocation));
    if (!handled) {
        {
            std::lock_guard lock(mutex_);
            call.state_->handled = false;
            call.state_->answer = Answer::failure(command_not_found_message(command));
            call.state_->answered_at = ++sequence_;
        }
        changed_.notify_all();
    }
    return call;
}

CallOutcome PendingCall::wait() const {
    auto& shell = *shell_;
    std::unique_lock lock(shell.mutex_);
    shell.changed_.wait(lock, [&] { return state_->answer.has_value() || shell.ended_at_ != 0; });
    CallOutcome outcome;
    outcome.handled = state_->handled;
    const bool answered_first =
        state_->answer.has_value() && (shell.ended_at_ == 0 || state_->answered_at < shell.ended_at_);
    if (answered_first) {
        outcome.kind = CallOutcome::Kind::Answered;
        outcome.answer = *state_->answer;
    } else if (shell.ended_by_exit_) {
        outcome.kind = CallOutcome::Kind::Exited;
        outcome.exit_code = shell.exit_code_.value_or(0);
    } else {
        outcome.kind = CallOutcome::Kind::Restarted;
    }
    return outcome;
}

std::optional<Answer> PendingCall::answer() const {
    std::lock_guard lock(shell_->mutex_);
    return state_->answer;
}

bool PendingCall::handled() const {
    std::lock_guard lock(shell_->mutex_);
    return state_->handled;
}

void HeadlessShell::emit(std::string_view event, std::string_view payload) noexcept {
    try {
        EmittedEvent emitted{std::string(event), std::string(payload)};
        {
            std::lock_guard lock(mutex_);
            events_.push_back(emitted);
        }
        std::lock_guard lock(listener_mutex_);
        if (listener_) listener_(emitted);
    } catch (...) {
        // Emitting never fails the emitter.
    }
}

WindowPtr HeadlessShell::get_window(std::string_view label) const {
    const auto it = std::ranges::find_if(windows_, [&](const auto& w) { return w->label() == label; });
    return it == windows_.end() ? nullptr : *it;
}

void HeadlessShell::exit(int code) {
    {
        std::lock_guard lock(mutex_);
        if (!exit_code_) exit_code_ = code;
        if (ended_at_ == 0) {
            ended_at_ = ++sequence_;
            ended_by_exit_ = true;
        }
    }
    changed_.notify_all();
}

void HeadlessShell::restart() {
    {
        std::lock_guard lock(mutex_);
        ++restarts_;
        if (ended_at_ == 0) ended_at_ = ++sequence_;
    }
    changed_.notify_all();
}

std::vector<EmittedEvent> HeadlessShell::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::optional<int> HeadlessShell::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

std::size_t HeadlessShell::restart_count() const {
    std::lock_guard lock(mutex_);
    return restarts_;
}

void HeadlessShell::shutdown() { runtime_.shutdown(); }

}  // namespace vantorel::platform::headless
