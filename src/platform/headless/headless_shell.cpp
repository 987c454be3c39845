#include "platform/headless/headless_shell.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stop_token>

#include "platform/clipboard_text.hpp"
#include "platform/failure_log.hpp"
#include "platform/page_access.hpp"

namespace vantorel::platform::headless {

struct PendingCall::State {
    bool handled = true;
    std::optional<Answer> answer;
    std::size_t answered_at = 0;
};

HeadlessShell::HeadlessShell(std::size_t task_threads) : runtime_(task_threads) {
    monitors_.push_back(Monitor{"headless-1", Rect{0, 0, 1920, 1080}, Rect{0, 0, 1920, 1040}, 1.0});
    primary_ = 0;
}

std::shared_ptr<HeadlessShell> HeadlessShell::create(std::size_t task_threads) {
    auto shell = std::shared_ptr<HeadlessShell>(new HeadlessShell(task_threads));
    for (const auto label : window_labels) {
        WindowConfig config;
        config.label = std::string(label);
        shell->add_window(config);
    }
    return shell;
}

HeadlessShell::~HeadlessShell() {
    end_single_instance();
    runtime_.shutdown();
}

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

    // Shell operations are answered (or refused) here and never reach the handler.
    const bool handled = answer_shell_call(*this, invocation) || (handler_ && handler_(std::move(invocation)));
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
            if (failure("emit")) return;
            events_.push_back(emitted);
        }
        std::lock_guard lock(listener_mutex_);
        if (listener_) listener_(emitted);
    } catch (...) {
        // Emitting never fails the emitter.
    }
}

WindowPtr HeadlessShell::get_window(std::string_view label) const {
    std::lock_guard lock(mutex_);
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

std::vector<TargetedEvent> HeadlessShell::targeted_events() const {
    std::lock_guard lock(mutex_);
    return targeted_events_;
}

std::optional<int> HeadlessShell::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

std::size_t HeadlessShell::restart_count() const {
    std::lock_guard lock(mutex_);
    return restarts_;
}

void HeadlessShell::shutdown() {
    end_single_instance();
    runtime_.shutdown();
}

// ---------------------------------------------------------------------------------------------
// Building and running.

namespace {

std::mutex instances_mutex;
// Running shells by application identifier, for the in-process single-instance guard.
std::map<std::string, std::weak_ptr<HeadlessShell>, std::less<>>& instances() {
    static std::map<std::string, std::weak_ptr<HeadlessShell>, std::less<>> all;
    return all;
}

std::int32_t clamp_i32(double v) {
    v = std::round(v);
    if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

std::uint32_t clamp_u32(double v) {
    v = std::round(v);
    if (!(v > 0)) return 0;
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

bool contains(const Rect& r, std::int64_t x, std::int64_t y) {
    return x >= r.x && y >= r.y && x < std::int64_t{r.x} + r.width && y < std::int64_t{r.y} + r.height;
}

Rect centered_in(const Rect& area, std::uint32_t width, std::uint32_t height) {
    const std::int64_t x = area.x + (std::int64_t{area.width} - width) / 2;
    const std::int64_t y = area.y + (std::int64_t{area.height} - height) / 2;
    return Rect{clamp_i32(static_cast<double>(x)), clamp_i32(static_cast<double>(y)), width, height};
}

}  // namespace

void HeadlessShell::add_window(const WindowConfig& config) {
    auto window = std::make_shared<HeadlessWindow>(config.label, weak_from_this());
    std::lock_guard lock(mutex_);
    WindowState& st = window->state_;
    st.visible = config.visible;
    st.focused = config.focus;
    st.always_on_top = config.always_on_top;
    st.resizable = config.resizable;
    st.shadow = config.shadow;
    st.title = config.title;
    st.theme = config.theme;
    const auto monitor = primary();
    const double scale = monitor ? monitor->scale : 1.0;
    const std::uint32_t w = clamp_u32(config.width * scale);
    const std::uint32_t h = clamp_u32(config.height * scale);
    st.outer = Rect{0, 0, w, h};
    if (config.center && monitor) st.outer = centered_in(monitor->work_area, w, h);
    windows_.push_back(std::move(window));
}

ShellResult<std::shared_ptr<HeadlessShell>> HeadlessShell::build(ShellBuilder builder, const AppConfig& config,
                                                                 StartInfo start, std::size_t task_threads) {
    auto shell = std::shared_ptr<HeadlessShell>(new HeadlessShell(task_threads));
    shell->config_ = config;
    shell->single_instance_ = std::move(builder.single_instance_callback());
    shell->menu_handler_ = std::move(builder.menu_handler());
    shell->tray_handler_ = std::move(builder.tray_handler());
    shell->handler_ = std::move(builder.invoke());

    if (shell->single_instance_) {
        std::shared_ptr<HeadlessShell> running;
        {
            std::lock_guard lock(instances_mutex);
            auto& entry = instances()[config.identifier];
            running = entry.lock();
            if (!running) entry = shell;
        }
        if (running) {
            // A second start: the running instance gets the arguments, and this one ends with 0
            // before any window exists.
            if (running->single_instance_) running->single_instance_(*running, start.args, start.cwd);
            shell->forwarded_ = true;
            shell->single_instance_ = nullptr;
            shell->exit(0);
            return shell;
        }
    }

    for (const auto& window : config.windows) shell->add_window(window);
    for (const auto& [type, adder] : builder.states()) {
        if (!adder(shell->states_)) {
            shell->end_single_instance();
            return std::unexpected("state " + std::string(type.name()) + " is managed already");
        }
        shell->managed_order_.push_back(type);
    }
    if (auto& hook = builder.setup_hook()) {
        auto done = hook(*shell);
        if (!done) {
            shell->end_single_instance();
            shell->runtime_.shutdown();
            return std::unexpected(done.error());
        }
    }
    return shell;
}

void HeadlessShell::end_single_instance() {
    std::lock_guard lock(instances_mutex);
    if (!config_) return;
    const auto it = instances().find(config_->identifier);
    if (it == instances().end()) return;
    const auto owner = it->second.lock();
    if (!owner || owner.get() == this) instances().erase(it);
}

int HeadlessShell::run(RunEventHandler on_event) {
    int code = 0;
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ended_at_ != 0; });
        code = ended_by_exit_ ? exit_code_.value_or(0) : 0;
    }
    // The guard is released before the exit event, so a restart can take it.
    end_single_instance();
    if (on_event) on_event(*this, RunEvent{RunEvent::Kind::Exit, code});
    return code;
}

// ---------------------------------------------------------------------------------------------
// Scripting.

std::optional<std::string> HeadlessShell::failure(const std::string& key) const {
    const auto it = failures_.find(key);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
}

void HeadlessShell::inject_failure(std::string key, std::string text) {
    std::lock_guard lock(mutex_);
    failures_[std::move(key)] = std::move(text);
}

void HeadlessShell::clear_failure(const std::string& key) {
    std::lock_guard lock(mutex_);
    failures_.erase(key);
}

WindowState HeadlessShell::window_state(std::string_view label) const {
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_) {
        if (w->label_ == label) return w->state_;
    }
    return {};
}

void HeadlessShell::remove_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    std::erase_if(windows_, [&](const auto& w) { return w->label_ == label; });
}

void HeadlessShell::set_native_handle_available(std::string_view label, bool available) {
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_) {
        if (w->label_ == label) w->has_native_handle_ = available;
    }
}

void HeadlessShell::set_ignores_show(std::string_view label, bool ignores) {
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_) {
        if (w->label_ == label) w->ignores_show_ = ignores;
    }
}

std::vector<std::string> HeadlessShell::window_operations() const {
    std::lock_guard lock(mutex_);
    return window_operations_;
}

void HeadlessShell::clear_window_operations() {
    std::lock_guard lock(mutex_);
    window_operations_.clear();
}

void HeadlessShell::set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
    primary_ = primary && *primary < monitors_.size() ? primary : std::nullopt;
}

std::optional<Monitor> HeadlessShell::monitor_at(const Rect& r) const {
    const std::int64_t cx = r.x + std::int64_t{r.width} / 2;
    const std::int64_t cy = r.y + std::int64_t{r.height} / 2;
    for (const auto& m : monitors_) {
        if (contains(m.rect, cx, cy)) return m;
    }
    return std::nullopt;
}

std::optional<Monitor> HeadlessShell::primary() const {
    if (!primary_) return std::nullopt;
    return monitors_[*primary_];
}

double HeadlessShell::scale_of(const Rect& r) const {
    if (auto m = monitor_at(r)) return m->scale;
    if (auto m = primary()) return m->scale;
    return 1.0;
}

bool HeadlessShell::inject_window_event(std::string_view label, const WindowEvent& event) {
    std::shared_ptr<HeadlessWindow> window;
    std::vector<WindowEventHandler> handlers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& w : windows_) {
            if (w->label_ == label) window = w;
        }
        if (!window) return false;
        handlers = window->handlers_;
        WindowState& st = window->state_;
        switch (event.kind) {
        case WindowEvent::Kind::Resized:
            st.outer.width = event.size.width;
            st.outer.height = event.size.height;
            break;
        case WindowEvent::Kind::Moved:
            st.outer.x = event.position.x;
            st.outer.y = event.position.y;
            break;
        case WindowEvent::Kind::Focused: st.focused = event.focused; break;
        default: break;
        }
    }
    for (const auto& handler : handlers) handler(event);
    if (event.kind != WindowEvent::Kind::CloseRequested) return false;
    if (event.close_prevented()) return true;
    remove_window(label);
    WindowEvent destroyed;
    destroyed.kind = WindowEvent::Kind::Destroyed;
    for (const auto& handler : handlers) handler(destroyed);
    return false;
}

void HeadlessShell::inject_menu_event(const std::string& item_id) {
    if (menu_handler_) menu_handler_(*this, item_id);
}

void HeadlessShell::inject_tray_event(const TrayEvent& event) {
    if (tray_handler_) tray_handler_(*this, event);
}

bool HeadlessShell::inject_shortcut(const Hotkey& hotkey, ShortcutState state) {
    ShortcutHandler handler;
    {
        std::lock_guard lock(mutex_);
        if (!shortcut_handler_ || !registered_.contains(hotkey)) return false;
        handler = *shortcut_handler_;
    }
    if (handler) handler(*this, hotkey, state);
    return true;
}

void HeadlessShell::hold_elsewhere(Hotkey hotkey) {
    std::lock_guard lock(mutex_);
    held_elsewhere_.insert(std::move(hotkey));
}

std::vector<Hotkey> HeadlessShell::registered_shortcuts() const {
    std::lock_guard lock(mutex_);
    return {registered_.begin(), registered_.end()};
}

std::vector<HeadlessShell::ShortcutCall> HeadlessShell::shortcut_calls() const {
    std::lock_guard lock(mutex_);
    return shortcut_calls_;
}

void HeadlessShell::clear_shortcut_calls() {
    std::lock_guard lock(mutex_);
    shortcut_calls_.clear();
}

std::vector<Popup> HeadlessShell::popups() const {
    std::lock_guard lock(mutex_);
    return popups_;
}

void HeadlessShell::set_pointer_timeline(std::vector<PointerSample> samples) {
    std::lock_guard lock(mutex_);
    pointer_ = std::move(samples);
    std::ranges::stable_sort(pointer_, {}, &PointerSample::at);
}

std::chrono::milliseconds HeadlessShell::virtual_now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::vector<std::chrono::milliseconds> HeadlessShell::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

void HeadlessShell::set_clipboard_text(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    clipboard_ = std::move(text);
}

void HeadlessShell::set_clipboard_busy(std::size_t attempts) {
    std::lock_guard lock(mutex_);
    clipboard_busy_ = attempts;
}

std::size_t HeadlessShell::clipboard_opens() const {
    std::lock_guard lock(mutex_);
    return clipboard_opens_;
}

std::size_t HeadlessShell::clipboard_closes() const {
    std::lock_guard lock(mutex_);
    return clipboard_closes_;
}

void HeadlessShell::push_folder_answer(ShellResult<std::optional<std::string>> answer) {
    std::lock_guard lock(mutex_);
    folder_answers_.push_back(std::move(answer));
    changed_.notify_all();
}

void HeadlessShell::push_files_answer(PickerResult<std::vector<std::string>> answer) {
    std::lock_guard lock(mutex_);
    files_answers_.push_back(std::move(answer));
    changed_.notify_all();
}

void HeadlessShell::push_save_file_answer(ShellResult<std::optional<std::string>> answer) {
    std::lock_guard lock(mutex_);
    save_file_answers_.push_back(std::move(answer));
    changed_.notify_all();
}

std::vector<SaveFileRequest> HeadlessShell::save_file_requests() const {
    std::lock_guard lock(mutex_);
    return save_file_requests_;
}

std::vector<bool> HeadlessShell::files_picker_multiple() const {
    std::lock_guard lock(mutex_);
    return files_multiple_;
}

std::vector<bool> HeadlessShell::import_picker_folders() const {
    std::lock_guard lock(mutex_);
    return import_folders_;
}

std::vector<std::vector<FileFilter>> HeadlessShell::files_picker_filters() const {
    std::lock_guard lock(mutex_);
    return files_filters_;
}

void HeadlessShell::set_pickers_wait(bool wait) {
    std::lock_guard lock(mutex_);
    pickers_wait_ = wait;
}

void HeadlessShell::wait_for_open_picker() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_pickers_ > 0; });
}

std::vector<std::string> HeadlessShell::picker_titles() const {
    std::lock_guard lock(mutex_);
    return picker_titles_;
}

std::vector<std::string> HeadlessShell::picker_owners() const {
    std::lock_guard lock(mutex_);
    return picker_owners_;
}

void HeadlessShell::set_reveal_result(bool result) {
    std::lock_guard lock(mutex_);
    reveal_result_ = result;
}

std::vector<std::filesystem::path> HeadlessShell::reveals() const {
    std::lock_guard lock(mutex_);
    return reveals_;
}

void HeadlessShell::set_top_level_windows(std::vector<TopLevelWindow> windows) {
    std::lock_guard lock(mutex_);
    top_level_ = std::move(windows);
}

// ---------------------------------------------------------------------------------------------
// Application services.

void HeadlessShell::emit_to(std::string_view label, std::string_view event, std::string_view payload) noexcept {
    try {
        std::lock_guard lock(mutex_);
        if (failure("emit_to")) return;
        targeted_events_.push_back(TargetedEvent{std::string(label), std::string(event), std::string(payload)});
    } catch (...) {
        // Emitting never fails the emitter.
    }
}

ShellResult<> HeadlessShell::run_on_main_thread(std::move_only_function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (auto f = failure("run_on_main_thread")) return std::unexpected(*f);
    }
    task();
    return {};
}

ShellResult<std::vector<TopLevelWindow>> HeadlessShell::top_level_windows() const {
    std::lock_guard lock(mutex_);
    if (auto f = failure("top_level_windows")) return std::unexpected(*f);
    return top_level_;
}

ShellResult<> HeadlessShell::show_foreign_window_without_activating(std::uint64_t window) {
    std::lock_guard lock(mutex_);
    if (auto f = failure("show_foreign_window_without_activating")) return std::unexpected(*f);
    foreign_operations_.push_back("show_without_activating " + std::to_string(window));
    return {};
}

ShellResult<> HeadlessShell::place_foreign_window(std::uint64_t window, Rect rect) {
    std::lock_guard lock(mutex_);
    if (auto f = failure("place_foreign_window")) return std::unexpected(*f);
    foreign_operations_.push_back("place " + std::to_string(window) + " " + std::to_string(rect.x) + "," +
                                  std::to_string(rect.y) + " " + std::to_string(rect.width) + "x" +
                                  std::to_string(rect.height));
    return {};
}

std::vector<std::string> HeadlessShell::foreign_window_operations() const {
    std::lock_guard lock(mutex_);
    return foreign_operations_;
}

ShellResult<TrayPtr> HeadlessShell::create_tray(TrayConfig config) {
    std::lock_guard lock(mutex_);
    if (auto f = failure("create_tray")) return std::unexpected(*f);
    for (const auto& t : trays_) {
        if (t->id() == config.id) return std::unexpected("tray " + config.id + " exists already");
    }
    auto tray = std::make_shared<HeadlessTray>(std::move(config), weak_from_this());
    trays_.push_back(tray);
    return tray;
}

TrayPtr HeadlessShell::tray_by_id(std::string_view id) const {
    std::lock_guard lock(mutex_);
    for (const auto& t : trays_) {
        if (t->id() == id) return t;
    }
    return nullptr;
}

ShellResult<Menu> HeadlessShell::build_menu(std::vector<MenuItem> items) {
    std::lock_guard lock(mutex_);
    if (auto f = failure("build_menu")) return std::unexpected(*f);
    for (const auto& item : items) {
        if (item.kind != MenuItem::Kind::Separator && item.id.empty())
            return std::unexpected("menu item \"" + item.text + "\" has no id");
    }
    return Menu{std::move(items)};
}

ShellResult<> HeadlessShell::add_global_shortcut(ShortcutHandler handler) {
    std::lock_guard lock(mutex_);
    if (auto f = failure("add_global_shortcut")) return std::unexpected(*f);
    if (shortcut_handler_) return std::unexpected(std::string("the global shortcut facility is added already"));
    shortcut_handler_ = std::move(handler);
    return {};
}

ShellResult<> HeadlessShell::register_shortcut(const Hotkey& hotkey) {
    std::lock_guard lock(mutex_);
    const auto outcome = [&]() -> ShellResult<> {
        if (auto f = failure("register_shortcut")) return std::unexpected(*f);
        if (!shortcut_handler_) return std::unexpected(std::string("the global shortcut facility is not added"));
        if (held_elsewhere_.contains(hotkey) || registered_.contains(hotkey))
            return std::unexpected("hotkey " + hotkey.code + " is already registered");
        registered_.insert(hotkey);
        return {};
    }();
    shortcut_calls_.push_back(ShortcutCall{true, hotkey, outcome.has_value()});
    return outcome;
}

ShellResult<> HeadlessShell::unregister_shortcut(const Hotkey& hotkey) {
    std::lock_guard lock(mutex_);
    const auto outcome = [&]() -> ShellResult<> {
        if (auto f = failure("unregister_shortcut")) return std::unexpected(*f);
        if (registered_.erase(hotkey) == 0) return std::unexpected("hotkey " + hotkey.code + " is not registered");
        return {};
    }();
    shortcut_calls_.push_back(ShortcutCall{false, hotkey, outcome.has_value()});
    return outcome;
}

namespace {

ShellResult<FileDragEnd> file_drag_end_result(const FileDragScript& end) {
    if (end.kind == FileDragScript::Kind::pointer_failure) return std::unexpected(end.error);
    return FileDragEnd{end.kind != FileDragScript::Kind::drop, end.pointer};
}

}  // namespace

void HeadlessShell::queue_file_drag_end(FileDragScript end) {
    std::lock_guard lock(mutex_);
    file_drag_ends_.push_back(std::move(end));
}

bool HeadlessShell::end_file_drag(FileDragScript end) {
    FileDragEndHandler handler;
    {
        std::lock_guard lock(mutex_);
        if (open_file_drags_.empty()) return false;
        handler = std::move(open_file_drags_.front());
        open_file_drags_.erase(open_file_drags_.begin());
    }
    handler(file_drag_end_result(end));
    return true;
}

std::size_t HeadlessShell::open_file_drags() const {
    std::lock_guard lock(mutex_);
    return open_file_drags_.size();
}

std::vector<RecordedFileDrag> HeadlessShell::file_drags() const {
    std::lock_guard lock(mutex_);
    return file_drags_;
}

void HeadlessShell::set_drag_image_failure(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    drag_image_failure_ = std::move(text);
}

ShellResult<PhysicalPosition> HeadlessShell::cursor_position() const {
    std::lock_guard lock(mutex_);
    if (auto f = failure("cursor_position")) return std::unexpected(*f);
    PhysicalPosition at;
    for (const auto& sample : pointer_) {
        if (sample.at > now_) break;
        at = sample.position;
    }
    return at;
}

bool HeadlessShell::left_button_down() const {
    std::lock_guard lock(mutex_);
    bool down = false;
    for (const auto& sample : pointer_) {
        if (sample.at > now_) break;
        down = sample.left_button;
    }
    return down;
}

std::optional<std::uint32_t> HeadlessShell::foreground_process_id() const {
    std::lock_guard lock(mutex_);
    std::optional<std::uint32_t> process;
    for (const auto& sample : pointer_) {
        if (sample.at > now_) break;
        process = sample.foreground_process;
    }
    return process;
}

// The picker's scripted answer; none when the picker was cancelled (nothing scripted, or the
// application ended while it waited).
template <class T>
std::optional<T> HeadlessShell::picker_answer(std::string_view owner, std::string_view title, std::vector<T>& answers) {
    std::unique_lock lock(mutex_);
    picker_titles_.emplace_back(title);
    picker_owners_.emplace_back(owner);
    if (answers.empty() && pickers_wait_) {
        ++open_pickers_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !answers.empty() || ended_at_ != 0; });
        --open_pickers_;
    }
    if (answers.empty()) return std::nullopt;
    auto answer = std::move(answers.front());
    answers.erase(answers.begin());
    return answer;
}

PickerResult<std::vector<std::string>> HeadlessShell::pick_import_paths(std::string_view owner, std::string_view title,
                                                                        bool folders) {
    {
        std::lock_guard lock(mutex_);
        import_folders_.push_back(folders);
    }
    auto answer = picker_answer(owner, title, files_answers_);
    if (!answer) return std::vector<std::string>{};
    return std::move(*answer);
}

ShellResult<std::optional<std::string>> HeadlessShell::pick_folder(std::string_view owner, std::string_view title) {
    auto answer = picker_answer(owner, title, folder_answers_);
    if (!answer) return std::optional<std::string>{};
    return std::move(*answer);
}

PickerResult<std::vector<std::string>> HeadlessShell::pick_files(std::string_view owner, std::string_view title,
                                                                 const std::vector<FileFilter>& filters,
                                                                 bool multiple) {
    {
        std::lock_guard lock(mutex_);
        files_filters_.push_back(filters);
        files_multiple_.push_back(multiple);
    }
    auto answer = picker_answer(owner, title, files_answers_);
    if (!answer) return std::vector<std::string>{};
    return std::move(*answer);
}

ShellResult<std::optional<std::string>> HeadlessShell::pick_save_file(std::string_view owner,
                                                                     const SaveFileRequest& request) {
    {
        std::lock_guard lock(mutex_);
        save_file_requests_.push_back(request);
    }
    auto answer = picker_answer(owner, request.title, save_file_answers_);
    if (!answer) return std::optional<std::string>{};
    return std::move(*answer);
}

ShellResult<std::unique_ptr<ClipboardSession>> HeadlessShell::open_clipboard() {
    std::lock_guard lock(mutex_);
    if (clipboard_busy_ > 0) {
        --clipboard_busy_;
        return std::unexpected(std::string("the clipboard is held by another program"));
    }
    ++clipboard_opens_;
    return std::make_unique<ClipboardSnapshot>(clipboard_.has_value(), clipboard_, [weak = weak_from_this()] {
        if (const auto shell = weak.lock()) {
            std::lock_guard lock(shell->mutex_);
            ++shell->clipboard_closes_;
        }
    });
}

bool HeadlessShell::reveal_in_file_manager(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    reveals_.push_back(path);
    return reveal_result_;
}

namespace {

// Runs its actions when the thread that owns it ends.
struct ThreadExitActions {
    std::vector<std::function<void()>> actions;
    ~ThreadExitActions() {
        for (auto& action : actions) action();
    }
};

thread_local ThreadExitActions thread_exit_actions;

}  // namespace

void HeadlessShell::sleep_for(std::chrono::milliseconds duration) {
    // A sleep on the manual clock also ends when the runtime stops, as a real one would. The
    // callback is made before the lock is taken: it takes the lock itself, and runs at once when
    // the stop came first.
    const std::stop_token stop = runtime_.stop_token();
    const std::stop_callback wake_on_stop(stop, [this] {
        std::lock_guard wake_lock(mutex_);
        changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    sleeps_.push_back(duration);
    if (!manual_clock_) {
        now_ += duration;
        return;
    }
    const auto id = std::this_thread::get_id();
    if (clock_threads_.try_emplace(id).second) {
        // The thread leaves the clock when it ends, so that advancing stops waiting for it.
        thread_exit_actions.actions.push_back([weak = weak_from_this(), id] {
            const auto shell = weak.lock();
            if (!shell) return;
            {
                std::lock_guard exit_lock(shell->mutex_);
                shell->clock_threads_.erase(id);
            }
            shell->changed_.notify_all();
        });
    }
    const auto wake = now_ + duration;
    clock_threads_[id] = wake;
    changed_.notify_all();
    changed_.wait(lock, [&] { return now_ >= wake || !manual_clock_ || stop.stop_requested(); });
    clock_threads_[id] = std::nullopt;
}

void HeadlessShell::set_manual_clock(bool on) {
    {
        std::lock_guard lock(mutex_);
        manual_clock_ = on;
    }
    changed_.notify_all();
}

std::size_t HeadlessShell::asleep_on_clock() const {
    return static_cast<std::size_t>(std::ranges::count_if(
        clock_threads_, [&](const auto& entry) { return entry.second && *entry.second > now_; }));
}

bool HeadlessShell::clock_settled(std::size_t sleepers) const {
    return asleep_on_clock() == clock_threads_.size() && clock_threads_.size() >= sleepers;
}

bool HeadlessShell::settle_clock(std::size_t sleepers, std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return clock_settled(sleepers); });
}

bool HeadlessShell::advance_clock(std::chrono::milliseconds duration, std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    const auto target = now_ + duration;
    for (;;) {
        if (!changed_.wait_for(lock, patience, [&] { return clock_settled(0); })) return false;
        std::optional<std::chrono::milliseconds> next;
        for (const auto& [id, wake] : clock_threads_) {
            if (wake && *wake > now_ && (!next || *wake < *next)) next = *wake;
        }
        if (!next || *next > target) {
            now_ = target;
            break;
        }
        now_ = *next;
        changed_.notify_all();
    }
    return true;
}

std::size_t HeadlessShell::sleeping_threads() const {
    std::lock_guard lock(mutex_);
    return asleep_on_clock();
}

// ---------------------------------------------------------------------------------------------
// Windows.

template <class F>
ShellResult<std::invoke_result_t<F, WindowState&>> HeadlessWindow::with_state(std::string_view op, F&& f) const {
    const auto shell = shell_.lock();
    if (!shell) return std::unexpected(std::string("the application has ended"));
    std::lock_guard lock(shell->mutex_);
    if (auto fail = shell->failure(label_ + "." + std::string(op))) return std::unexpected(*fail);
    const bool exists = std::ranges::any_of(shell->windows_, [&](const auto& w) { return w.get() == this; });
    if (!exists) return std::unexpected("window " + label_ + " does not exist");
    shell->window_operations_.push_back(label_ + "." + std::string(op));
    if constexpr (std::is_void_v<std::invoke_result_t<F, WindowState&>>) {
        f(const_cast<WindowState&>(state_));
        return {};
    } else {
        return f(const_cast<WindowState&>(state_));
    }
}

ShellResult<> HeadlessWindow::show() {
    return with_state("show", [this](WindowState& st) {
        if (!ignores_show_) st.visible = true;
    });
}
ShellResult<> HeadlessWindow::hide() {
    return with_state("hide", [](WindowState& st) {
        st.visible = false;
        st.focused = false;
    });
}
ShellResult<> HeadlessWindow::minimize() {
    return with_state("minimize", [](WindowState& st) {
        st.minimized = true;
        st.focused = false;
    });
}
ShellResult<> HeadlessWindow::unminimize() {
    return with_state("unminimize", [this](WindowState& st) {
        if (!ignores_show_) st.minimized = false;
    });
}
ShellResult<> HeadlessWindow::maximize() {
    const auto shell = shell_.lock();
    return with_state("maximize", [&](WindowState& st) {
        if (st.maximized) return;
        auto monitor = shell->monitor_at(st.outer);
        if (!monitor) monitor = shell->primary();
        st.normal = st.outer;
        if (monitor) st.outer = monitor->work_area;
        st.maximized = true;
    });
}
ShellResult<> HeadlessWindow::unmaximize() {
    return with_state("unmaximize", [](WindowState& st) {
        if (!st.maximized) return;
        if (st.normal) st.outer = *st.normal;
        st.normal.reset();
        st.maximized = false;
    });
}
ShellResult<> HeadlessWindow::center() {
    const auto shell = shell_.lock();
    return with_state("center", [&](WindowState& st) {
        auto monitor = shell->monitor_at(st.outer);
        if (!monitor) monitor = shell->primary();
        if (monitor) st.outer = centered_in(monitor->work_area, st.outer.width, st.outer.height);
    });
}
ShellResult<> HeadlessWindow::set_focus() {
    const auto shell = shell_.lock();
    return with_state("set_focus", [&](WindowState& st) {
        for (const auto& w : shell->windows_) w->state_.focused = false;
        st.focused = true;
    });
}
ShellResult<> HeadlessWindow::set_size(WindowSize size) {
    const auto shell = shell_.lock();
    return with_state("set_size", [&](WindowState& st) {
        const double scale = size.unit == WindowSize::Unit::Logical ? shell->scale_of(st.outer) : 1.0;
        st.outer.width = clamp_u32(size.width * scale);
        st.outer.height = clamp_u32(size.height * scale);
        st.maximized = false;
        st.normal.reset();
    });
}
ShellResult<> HeadlessWindow::set_position(PhysicalPosition position) {
    return with_state("set_position", [&](WindowState& st) {
        st.outer.x = position.x;
        st.outer.y = position.y;
    });
}
ShellResult<> HeadlessWindow::set_resizable(bool on) {
    return with_state("set_resizable", [&](WindowState& st) { st.resizable = on; });
}
ShellResult<> HeadlessWindow::set_shadow(bool on) {
    return with_state("set_shadow", [&](WindowState& st) { st.shadow = on; });
}
ShellResult<> HeadlessWindow::set_always_on_top(bool on) {
    return with_state("set_always_on_top", [&](WindowState& st) { st.always_on_top = on; });
}
ShellResult<> HeadlessWindow::prepare_file_drags() {
    return with_state("prepare_file_drags", [](WindowState&) {});
}

ShellResult<> HeadlessWindow::drag_files_out(FileDragRequest request, FileDragEndHandler on_end) {
    const auto shell = shell_.lock();
    if (!shell) return std::unexpected(std::string("the application has ended"));
    std::optional<std::string> image_error;
    std::optional<FileDragScript> end;
    {
        std::lock_guard lock(shell->mutex_);
        if (auto fail = shell->failure(label_ + ".drag_files_out")) return std::unexpected(*fail);
        shell->window_operations_.push_back(label_ + ".drag_files_out");
        if (request.image && shell->drag_image_failure_) image_error = shell->drag_image_failure_;
        shell->file_drags_.push_back(RecordedFileDrag{
            label_, request.paths, image_error ? std::nullopt : request.image, request.mode});
        if (!shell->file_drag_ends_.empty()) {
            end = shell->file_drag_ends_.front();
            shell->file_drag_ends_.pop_front();
        } else {
            shell->open_file_drags_.push_back(std::move(on_end));
        }
    }
    if (image_error && request.on_image_error) request.on_image_error(*image_error);
    if (end) on_end(file_drag_end_result(*end));
    return {};
}

ShellResult<> HeadlessWindow::start_dragging() {
    return with_state("start_dragging", [](WindowState& st) { ++st.drags; });
}
ShellResult<> HeadlessWindow::set_ignore_cursor_events(bool on) {
    return with_state("set_ignore_cursor_events", [&](WindowState& st) { st.ignore_cursor_events = on; });
}
ShellResult<> HeadlessWindow::eval(std::string_view script) {
    return with_state("eval", [&](WindowState& st) { st.scripts.emplace_back(script); });
}
ShellResult<> HeadlessWindow::popup_menu(const Menu& menu, double x, double y) {
    const auto shell = shell_.lock();
    return with_state("popup_menu", [&](WindowState&) { shell->popups_.push_back(Popup{label_, menu, x, y}); });
}

ShellResult<bool> HeadlessWindow::is_visible() const {
    return with_state("is_visible", [](WindowState& st) { return st.visible; });
}
ShellResult<bool> HeadlessWindow::is_minimized() const {
    return with_state("is_minimized", [](WindowState& st) { return st.minimized; });
}
ShellResult<bool> HeadlessWindow::is_maximized() const {
    return with_state("is_maximized", [](WindowState& st) { return st.maximized; });
}
ShellResult<bool> HeadlessWindow::is_focused() const {
    return with_state("is_focused", [](WindowState& st) { return st.focused; });
}
ShellResult<bool> HeadlessWindow::is_always_on_top() const {
    return with_state("is_always_on_top", [](WindowState& st) { return st.always_on_top; });
}
ShellResult<PhysicalPosition> HeadlessWindow::outer_position() const {
    return with_state("outer_position", [](WindowState& st) { return PhysicalPosition{st.outer.x, st.outer.y}; });
}
ShellResult<PhysicalSize> HeadlessWindow::outer_size() const {
    return with_state("outer_size", [](WindowState& st) { return PhysicalSize{st.outer.width, st.outer.height}; });
}
ShellResult<PhysicalPosition> HeadlessWindow::inner_position() const {
    return with_state("inner_position", [](WindowState& st) { return PhysicalPosition{st.outer.x, st.outer.y}; });
}
ShellResult<PhysicalSize> HeadlessWindow::inner_size() const {
    return with_state("inner_size", [](WindowState& st) { return PhysicalSize{st.outer.width, st.outer.height}; });
}
ShellResult<double> HeadlessWindow::scale_factor() const {
    const auto shell = shell_.lock();
    return with_state("scale_factor", [&](WindowState& st) { return shell->scale_of(st.outer); });
}
ShellResult<std::string> HeadlessWindow::title() const {
    return with_state("title", [](WindowState& st) { return st.title; });
}
ShellResult<WindowTheme> HeadlessWindow::theme() const {
    return with_state("theme", [](WindowState& st) { return st.theme; });
}

ShellResult<std::optional<Monitor>> HeadlessWindow::current_monitor() const {
    const auto shell = shell_.lock();
    auto r = with_state("current_monitor", [&](WindowState& st) -> ShellResult<std::optional<Monitor>> {
        if (auto f = shell->failure("monitors")) return std::unexpected(*f);
        return shell->monitor_at(st.outer);
    });
    if (!r) return std::unexpected(r.error());
    return *r;
}
ShellResult<std::optional<Monitor>> HeadlessWindow::primary_monitor() const {
    const auto shell = shell_.lock();
    auto r = with_state("primary_monitor", [&](WindowState&) -> ShellResult<std::optional<Monitor>> {
        if (auto f = shell->failure("monitors")) return std::unexpected(*f);
        return shell->primary();
    });
    if (!r) return std::unexpected(r.error());
    return *r;
}
ShellResult<std::vector<Monitor>> HeadlessWindow::available_monitors() const {
    const auto shell = shell_.lock();
    auto r = with_state("available_monitors", [&](WindowState&) -> ShellResult<std::vector<Monitor>> {
        if (auto f = shell->failure("monitors")) return std::unexpected(*f);
        return shell->monitors_;
    });
    if (!r) return std::unexpected(r.error());
    return *r;
}

void HeadlessWindow::on_event(WindowEventHandler handler) {
    const auto shell = shell_.lock();
    if (!shell) return;
    std::lock_guard lock(shell->mutex_);
    handlers_.push_back(std::move(handler));
}

namespace {

// Reads and posts on the window's state under the shell's lock; never waits for anything else.
class HeadlessNativeHandle final : public NativeHandle {
public:
    HeadlessNativeHandle(std::weak_ptr<HeadlessShell> shell, WindowPtr window)
        : shell_(std::move(shell)), window_(std::move(window)) {}

    bool is_visible() const override { return read([](const WindowState& st) { return st.visible; }); }
    bool is_minimized() const override { return read([](const WindowState& st) { return st.minimized; }); }
    bool is_maximized() const override { return read([](const WindowState& st) { return st.maximized; }); }
    std::optional<Rect> outer_rect() const override {
        const auto shell = shell_.lock();
        if (!shell || !shell->get_window(window_->label())) return std::nullopt;
        return shell->window_state(window_->label()).outer;
    }
    void raise_and_activate() override { static_cast<HeadlessWindow&>(*window_).native_raise_and_activate(); }
    // Posted calls have nobody to answer; a failure is logged.
    void post_show() override { posted("show", window_->show()); }
    void post_hide() override { posted("hide", window_->hide()); }
    void post_minimize() override { posted("minimize", window_->minimize()); }
    void post_show_without_activating() override { posted("show", window_->show()); }
    void reassert_topmost() override { posted("set_always_on_top", window_->set_always_on_top(true)); }
    void move_topmost_to(PhysicalPosition point) override {
        posted("set_position", window_->set_position(point));
        posted("set_always_on_top", window_->set_always_on_top(true));
    }

private:
    void posted(std::string_view op, const ShellResult<>& done) const {
        log_failure(done, "[shell] posted {} of window {}", op, window_->label());
    }

    template <class F>
    bool read(F f) const {
        const auto shell = shell_.lock();
        if (!shell || !shell->get_window(window_->label())) return false;
        return f(shell->window_state(window_->label()));
    }

    std::weak_ptr<HeadlessShell> shell_;
    WindowPtr window_;
};

}  // namespace

void HeadlessWindow::native_raise_and_activate() {
    const auto shell = shell_.lock();
    if (!shell) return;
    std::lock_guard lock(shell->mutex_);
    if (!std::ranges::any_of(shell->windows_, [&](const auto& w) { return w.get() == this; })) return;
    shell->window_operations_.push_back(label_ + ".raise_and_activate");
    if (!ignores_show_) {
        state_.minimized = false;
        state_.visible = true;
    }
    for (const auto& w : shell->windows_) w->state_.focused = false;
    state_.focused = true;
}

ShellResult<std::shared_ptr<NativeHandle>> HeadlessWindow::native_handle() const {
    const auto shell = shell_.lock();
    if (!shell) return std::unexpected(std::string("the application has ended"));
    auto self = shell->get_window(label_);
    std::lock_guard lock(shell->mutex_);
    if (auto f = shell->failure(label_ + ".native_handle")) return std::unexpected(*f);
    if (!self || self.get() != this) return std::unexpected("window " + label_ + " does not exist");
    if (!has_native_handle_) return std::unexpected("window " + label_ + " has no native handle");
    return std::make_shared<HeadlessNativeHandle>(shell_, std::move(self));
}

// ---------------------------------------------------------------------------------------------
// Tray.

HeadlessTray::HeadlessTray(TrayConfig config, std::weak_ptr<HeadlessShell> shell)
    : config_(std::move(config)), shell_(std::move(shell)) {
    menus_.push_back(config_.menu);
}

ShellResult<> HeadlessTray::set_menu(Menu menu) {
    const auto shell = shell_.lock();
    if (!shell) return std::unexpected(std::string("the application has ended"));
    std::lock_guard lock(shell->mutex_);
    if (auto f = shell->failure("set_menu")) return std::unexpected(*f);
    config_.menu = menu;
    menus_.push_back(std::move(menu));
    return {};
}

TrayConfig HeadlessTray::config() const {
    const auto shell = shell_.lock();
    if (!shell) return config_;
    std::lock_guard lock(shell->mutex_);
    return config_;
}

std::vector<Menu> HeadlessTray::menus() const {
    const auto shell = shell_.lock();
    if (!shell) return menus_;
    std::lock_guard lock(shell->mutex_);
    return menus_;
}

}  // namespace vantorel::platform::headless
