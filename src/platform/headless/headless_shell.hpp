// A shell without a display, for tests and for vantorel-invoke.
//
// It has the three windows of the desktop program ("main", "desktop-icon", "drag-hint"), runs
// the invocation handler on the thread that calls invoke(), and records what the application
// does with it: emitted events, exit requests and restarts. Windows keep their state as a window
// manager would (maximise fills the work area, logical sizes scale to physical pixels), monitors
// may have fractional scales, and tests script what the desktop would answer: the pointer,
// clipboard, pickers, shortcuts held by other programs, failures of single operations. The
// "main thread" is whichever thread calls; every operation takes the shell's one lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <chrono>
#include <functional>
#include <deque>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <vector>

#include "platform/shell.hpp"
#include "platform/shell_builder.hpp"

namespace vantorel::platform::headless {

class HeadlessShell;

// What a window is, as the window manager sees it.
struct WindowState {
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    bool always_on_top = false;
    bool resizable = false;
    bool shadow = true;
    bool ignore_cursor_events = false;
    Rect outer;  // physical; inner equals outer (no decorations)
    std::optional<Rect> normal;  // the rectangle before maximising
    std::string title;
    WindowTheme theme = WindowTheme::System;
    std::vector<std::string> scripts;  // eval log
    std::size_t drags = 0;             // start_dragging calls
};

class HeadlessWindow final : public Window {
public:
    HeadlessWindow(std::string label, std::weak_ptr<HeadlessShell> shell)
        : label_(std::move(label)), shell_(std::move(shell)) {}
    const std::string& label() const override { return label_; }

    ShellResult<> show() override;
    ShellResult<> hide() override;
    ShellResult<> minimize() override;
    ShellResult<> unminimize() override;
    ShellResult<> maximize() override;
    ShellResult<> unmaximize() override;
    ShellResult<> center() override;
    ShellResult<> set_focus() override;
    ShellResult<> set_size(WindowSize size) override;
    ShellResult<> set_position(PhysicalPosition position) override;
    ShellResult<> set_resizable(bool on) override;
    ShellResult<> set_shadow(bool on) override;
    ShellResult<> set_always_on_top(bool on) override;
    ShellResult<> start_dragging() override;
    ShellResult<> set_ignore_cursor_events(bool on) override;
    ShellResult<> eval(std::string_view script) override;
    ShellResult<> popup_menu(const Menu& menu, double x, double y) override;

    ShellResult<bool> is_visible() const override;
    ShellResult<bool> is_minimized() const override;
    ShellResult<bool> is_maximized() const override;
    ShellResult<bool> is_focused() const override;
    ShellResult<bool> is_always_on_top() const override;
    ShellResult<PhysicalPosition> outer_position() const override;
    ShellResult<PhysicalSize> outer_size() const override;
    ShellResult<PhysicalPosition> inner_position() const override;
    ShellResult<PhysicalSize> inner_size() const override;
    ShellResult<double> scale_factor() const override;
    ShellResult<std::string> title() const override;
    ShellResult<WindowTheme> theme() const override;
    ShellResult<std::optional<Monitor>> current_monitor() const override;
    ShellResult<std::optional<Monitor>> primary_monitor() const override;
    ShellResult<std::vector<Monitor>> available_monitors() const override;
    void on_event(WindowEventHandler handler) override;
    ShellResult<std::shared_ptr<NativeHandle>> native_handle() const override;
    ShellResult<> prepare_file_drags() override;
    ShellResult<> drag_files_out(FileDragRequest request, FileDragEndHandler on_end) override;

    // The native handle's raise-and-activate: restores, shows and focuses the window at once,
    // recorded as one operation "<label>.raise_and_activate".
    void native_raise_and_activate();

private:
    friend class HeadlessShell;
    template <class F>
    ShellResult<std::invoke_result_t<F, WindowState&>> with_state(std::string_view op, F&& f) const;

    std::string label_;
    std::weak_ptr<HeadlessShell> shell_;
    // Guarded by the shell's lock.
    WindowState state_;
    std::vector<WindowEventHandler> handlers_;
    bool has_native_handle_ = true;
    bool ignores_show_ = false;
};

struct EmittedEvent {
    std::string name;
    std::string payload;  // compact JSON
    friend bool operator==(const EmittedEvent&, const EmittedEvent&) = default;
};

// An event sent to the windows of one label only.
struct TargetedEvent {
    std::string target;
    std::string name;
    std::string payload;
    friend bool operator==(const TargetedEvent&, const TargetedEvent&) = default;
};

struct Popup {
    std::string window;
    Menu menu;
    double x = 0;
    double y = 0;
    friend bool operator==(const Popup&, const Popup&) = default;
};

class HeadlessTray final : public Tray {
public:
    HeadlessTray(TrayConfig config, std::weak_ptr<HeadlessShell> shell);
    const std::string& id() const override { return config_.id; }
    ShellResult<> set_menu(Menu menu) override;

    TrayConfig config() const;
    // Every menu the tray has had, the one it was created with first.
    std::vector<Menu> menus() const;

private:
    TrayConfig config_;
    std::weak_ptr<HeadlessShell> shell_;
    std::vector<Menu> menus_;  // guarded by the shell's lock
};

// Where the pointer is from a moment of the virtual clock on.
struct PointerSample {
    std::chrono::milliseconds at{0};
    PhysicalPosition position;
    bool left_button = false;
    // The process of the foreground window; none when it cannot be told.
    std::optional<std::uint32_t> foreground_process = std::nullopt;
};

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

// A file drag a window started, as the fake drag backend saw it.
struct RecordedFileDrag {
    std::string window;
    std::vector<std::filesystem::path> paths;
    std::optional<FileDragImage> image;
    FileDragMode mode = FileDragMode::copy;
};

// How a file drag ends: a drop the target accepted, a cancel (Escape, a drop on nothing), or a
// failed read of the pointer after the end (`error`).
struct FileDragScript {
    enum class Kind { drop, cancel, pointer_failure };
    Kind kind = Kind::drop;
    PhysicalPosition pointer;
    std::string error;
};

class HeadlessShell final : public AppHandle, public std::enable_shared_from_this<HeadlessShell> {
public:
    static constexpr std::string_view window_labels[] = {"main", "desktop-icon", "drag-hint"};

    // The three windows with default declarations; task_threads as for Runtime.
    static std::shared_ptr<HeadlessShell> create(std::size_t task_threads = 0);
    // Builds the application from the builder and the configuration: forwards to a running
    // instance of the same identifier when the builder has a single-instance callback (the
    // returned shell then has no windows and run() ends with 0), else creates the windows,
    // registers the managed states and runs the setup hook, whose error fails the build.
    static ShellResult<std::shared_ptr<HeadlessShell>> build(ShellBuilder builder, const AppConfig& config,
                                                             StartInfo start = {}, std::size_t task_threads = 0);
    ~HeadlessShell() override;

    // Waits until the application exits or restarts, gives the callback the exit event once and
    // returns the exit code (0 after a restart or a forwarded start).
    int run(RunEventHandler on_event = nullptr);
    bool forwarded() const { return forwarded_; }
    // The managed state types in registration order.
    std::vector<std::type_index> managed_order() const { return managed_order_; }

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
    std::vector<TargetedEvent> targeted_events() const;
    std::optional<int> exit_code() const;
    std::size_t restart_count() const;

    // --- Scripting and inspection for tests.
    // Makes an operation fail with `text` until cleared. Keys: "<label>.<operation>" for window
    // operations ("main.show"), the operation's name for the others ("emit", "emit_to",
    // "create_tray", "set_menu", "build_menu", "add_global_shortcut", "register_shortcut",
    // "unregister_shortcut", "cursor_position", "run_on_main_thread", "top_level_windows"), and
    // "monitors" for every monitor query.
    void inject_failure(std::string key, std::string text);
    void clear_failure(const std::string& key);
    WindowState window_state(std::string_view label) const;
    void remove_window(std::string_view label);
    void set_native_handle_available(std::string_view label, bool available);
    // While set, the window manager leaves the window hidden or minimised: show, unminimise and the
    // native raise succeed without effect.
    void set_ignores_show(std::string_view label, bool ignores);
    // Every window operation that reached a window, in order, as "<label>.<operation>" (state
    // reads included, the native handle's reads not).
    std::vector<std::string> window_operations() const;
    void clear_window_operations();
    // The primary monitor is `primary` (none: no monitor is primary).
    void set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary = 0);
    // Delivers a window event to the window's handlers and applies it (a close that no handler
    // prevented destroys the window). Returns whether the close was prevented.
    bool inject_window_event(std::string_view label, const WindowEvent& event);
    void inject_menu_event(const std::string& item_id);
    void inject_tray_event(const TrayEvent& event);
    // Presses or releases a registered hotkey; false when it is not registered.
    bool inject_shortcut(const Hotkey& hotkey, ShortcutState state);
    void hold_elsewhere(Hotkey hotkey);
    std::vector<Hotkey> registered_shortcuts() const;
    // Every register_shortcut and unregister_shortcut call, in order, failed ones included.
    struct ShortcutCall {
        bool registers = true;  // false: unregister_shortcut
        Hotkey hotkey;
        bool succeeded = true;
        friend bool operator==(const ShortcutCall&, const ShortcutCall&) = default;
    };
    std::vector<ShortcutCall> shortcut_calls() const;
    void clear_shortcut_calls();
    std::vector<Popup> popups() const;
    void set_pointer_timeline(std::vector<PointerSample> samples);
    // The fake drag backend. A drag started while ends are queued ends at once with the first of
    // them (its end handler runs before drag_files_out returns); otherwise it stays open until
    // end_file_drag(). Fail the start with inject_failure("<label>.drag_files_out") and the
    // preparation with "<label>.prepare_file_drags".
    void queue_file_drag_end(FileDragScript end);
    // Ends the open drag; false when none is open.
    bool end_file_drag(FileDragScript end);
    std::size_t open_file_drags() const;
    std::vector<RecordedFileDrag> file_drags() const;
    // While set, attaching a drag image fails with this text.
    void set_drag_image_failure(std::optional<std::string> text);
    std::chrono::milliseconds virtual_now() const;
    std::vector<std::chrono::milliseconds> sleeps() const;
    // The manual clock. Off (the default), sleep_for() returns at once and moves the virtual clock
    // itself. On, sleep_for() blocks its thread until advance_clock() has moved the clock to the
    // sleep's end, so that several threads share one time line; threads that loop for the whole
    // run (the desktop icon's top-most keeper) need it. A shell whose threads sleep on the manual
    // clock for ever must outlive them. Turning it off, or stopping the runtime, wakes every sleeper.
    void set_manual_clock(bool on);
    // Moves the manual clock forward by `duration`, stopping at each sleeper's end in turn. Before
    // each stop, and at the end, it waits until every thread that has slept on this clock is
    // asleep again or has ended. False when they did not settle within `patience` (a hang).
    bool advance_clock(std::chrono::milliseconds duration,
                       std::chrono::milliseconds patience = std::chrono::seconds(30));
    // Waits until every thread that has slept on this clock is asleep again or has ended and at
    // least `sleepers` threads are asleep; false when that did not happen within `patience`.
    bool settle_clock(std::size_t sleepers = 0, std::chrono::milliseconds patience = std::chrono::seconds(30));
    // Threads asleep on the manual clock now.
    std::size_t sleeping_threads() const;
    // No value: the clipboard holds no text (it is empty or holds only other kinds of data).
    // The text is taken as the clipboard's bytes and need not be valid UTF-8.
    void set_clipboard_text(std::optional<std::string> text);
    // The next `attempts` opens fail as if another program held the clipboard.
    void set_clipboard_busy(std::size_t attempts);
    // Successful opens of the clipboard, and closes of those sessions.
    std::size_t clipboard_opens() const;
    std::size_t clipboard_closes() const;
    void push_folder_answer(ShellResult<std::optional<std::string>> answer);
    void push_files_answer(PickerResult<std::vector<std::string>> answer);
    void push_save_file_answer(ShellResult<std::optional<std::string>> answer);
    // What every save-file picker was asked to show, in order (owners and titles are also in
    // picker_owners() and picker_titles()).
    std::vector<SaveFileRequest> save_file_requests() const;
    // The filters every file picker was given, in order.
    std::vector<std::vector<FileFilter>> files_picker_filters() const;
    // Whether each file picker allowed several files, in order.
    std::vector<bool> files_picker_multiple() const;
    // Whether each import chooser was asked for folders (else files), in order.
    std::vector<bool> import_picker_folders() const;
    // With waiting on, a picker without a scripted answer stays open until one is pushed (or the
    // application ends: cancelled) instead of answering "cancelled" at once.
    void set_pickers_wait(bool wait);
    // Blocks until a picker is open and waiting for its answer.
    void wait_for_open_picker() const;
    std::vector<std::string> picker_titles() const;
    // The owner window label each picker was given, in order.
    std::vector<std::string> picker_owners() const;
    void set_reveal_result(bool result);
    std::vector<std::filesystem::path> reveals() const;
    void set_top_level_windows(std::vector<TopLevelWindow> windows);
    // The foreign-window operations in order: "show_without_activating <id>" and
    // "place <id> <x>,<y> <width>x<height>".
    std::vector<std::string> foreign_window_operations() const;

    // Joins the runtime's threads; call before the shell goes away.
    void shutdown();

    // AppHandle
    void emit(std::string_view event, std::string_view payload) noexcept override;
    WindowPtr get_window(std::string_view label) const override;
    void exit(int code) override;
    void restart() override;
    ManagedStates& states() override { return states_; }
    Runtime& runtime() override { return runtime_; }
    std::shared_ptr<AppHandle> shared_handle() override { return shared_from_this(); }
    const AppConfig* config() const override { return config_ ? &*config_ : nullptr; }
    void emit_to(std::string_view label, std::string_view event, std::string_view payload) noexcept override;
    ShellResult<> run_on_main_thread(std::move_only_function<void()> task) override;
    ShellResult<std::vector<TopLevelWindow>> top_level_windows() const override;
    ShellResult<> show_foreign_window_without_activating(std::uint64_t window) override;
    ShellResult<> place_foreign_window(std::uint64_t window, Rect rect) override;
    ShellResult<TrayPtr> create_tray(TrayConfig config) override;
    TrayPtr tray_by_id(std::string_view id) const override;
    ShellResult<Menu> build_menu(std::vector<MenuItem> items) override;
    ShellResult<> add_global_shortcut(ShortcutHandler handler) override;
    ShellResult<> register_shortcut(const Hotkey& hotkey) override;
    ShellResult<> unregister_shortcut(const Hotkey& hotkey) override;
    AssetScope& asset_scope() override { return asset_scope_; }
    ShellResult<PhysicalPosition> cursor_position() const override;
    bool left_button_down() const override;
    std::optional<std::uint32_t> foreground_process_id() const override;
    std::chrono::milliseconds monotonic_now() const override { return virtual_now(); }
    ShellResult<std::optional<std::string>> pick_folder(std::string_view owner, std::string_view title) override;
    PickerResult<std::vector<std::string>> pick_files(std::string_view owner, std::string_view title,
                                                      const std::vector<FileFilter>& filters,
                                                      bool multiple = true) override;
    // The import chooser takes the scripted answers of the file picker.
    PickerResult<std::vector<std::string>> pick_import_paths(std::string_view owner, std::string_view title,
                                                             bool folders) override;
    ShellResult<std::optional<std::string>> pick_save_file(std::string_view owner,
                                                           const SaveFileRequest& request) override;
    ShellResult<std::unique_ptr<ClipboardSession>> open_clipboard() override;
    bool reveal_in_file_manager(const std::filesystem::path& path) override;
    void sleep_for(std::chrono::milliseconds duration) override;

private:
    friend class PendingCall;
    friend class HeadlessWindow;
    friend class HeadlessTray;
    explicit HeadlessShell(std::size_t task_threads);
    void add_window(const WindowConfig& config);
    // The injected failure for `key`, if any; call with mutex_ held.
    std::optional<std::string> failure(const std::string& key) const;
    template <class T>
    std::optional<T> picker_answer(std::string_view owner, std::string_view title, std::vector<T>& answers);
    // Whether every clock thread is asleep and at least `sleepers` are; mutex_ held.
    bool clock_settled(std::size_t sleepers) const;
    std::size_t asleep_on_clock() const;  // mutex_ held
    std::optional<Monitor> monitor_at(const Rect& rect) const;   // mutex_ held
    std::optional<Monitor> primary() const;                      // mutex_ held
    double scale_of(const Rect& rect) const;                     // mutex_ held
    void end_single_instance();

    std::optional<AppConfig> config_;
    bool forwarded_ = false;
    std::vector<std::type_index> managed_order_;
    SingleInstanceCallback single_instance_;
    MenuEventHandler menu_handler_;
    TrayEventHandler tray_handler_;
    AssetScope asset_scope_;

    std::vector<std::shared_ptr<HeadlessWindow>> windows_;
    std::vector<std::string> window_operations_;
    std::map<std::string, std::string, std::less<>> failures_;
    std::vector<Monitor> monitors_;
    std::optional<std::size_t> primary_;
    std::vector<std::shared_ptr<HeadlessTray>> trays_;
    std::vector<Popup> popups_;
    std::optional<ShortcutHandler> shortcut_handler_;
    std::set<Hotkey> registered_;
    std::set<Hotkey> held_elsewhere_;
    std::vector<ShortcutCall> shortcut_calls_;
    std::vector<PointerSample> pointer_;
    std::vector<RecordedFileDrag> file_drags_;
    std::deque<FileDragScript> file_drag_ends_;
    std::vector<FileDragEndHandler> open_file_drags_;
    std::optional<std::string> drag_image_failure_;
    std::chrono::milliseconds now_{0};
    std::vector<std::chrono::milliseconds> sleeps_;
    bool manual_clock_ = false;
    // Every live thread that has slept on the manual clock: its wake-up time while asleep, none
    // while awake. A thread leaves the map when it ends.
    std::map<std::thread::id, std::optional<std::chrono::milliseconds>> clock_threads_;
    std::optional<std::string> clipboard_;
    std::size_t clipboard_busy_ = 0;
    std::size_t clipboard_opens_ = 0;
    std::size_t clipboard_closes_ = 0;
    std::vector<ShellResult<std::optional<std::string>>> folder_answers_;
    std::vector<PickerResult<std::vector<std::string>>> files_answers_;
    std::vector<std::vector<FileFilter>> files_filters_;
    std::vector<bool> files_multiple_;
    std::vector<bool> import_folders_;
    std::vector<ShellResult<std::optional<std::string>>> save_file_answers_;
    std::vector<SaveFileRequest> save_file_requests_;
    bool pickers_wait_ = false;
    std::size_t open_pickers_ = 0;
    std::vector<std::string> picker_titles_;
    std::vector<std::string> picker_owners_;
    bool reveal_result_ = true;
    std::vector<std::filesystem::path> reveals_;
    std::vector<TopLevelWindow> top_level_;
    std::vector<std::string> foreign_operations_;
    ManagedStates states_;
    Runtime runtime_;

    InvokeHandler handler_;
    std::mutex listener_mutex_;
    std::function<void(const EmittedEvent&)> listener_;

    // Guards the windows' and trays' state, everything above and below, and the state of every
    // pending call.
    mutable std::recursive_mutex mutex_;
    mutable std::condition_variable_any changed_;
    std::vector<EmittedEvent> events_;
    std::vector<TargetedEvent> targeted_events_;
    std::optional<int> exit_code_;
    std::size_t restarts_ = 0;
    std::size_t sequence_ = 0;  // counts answers, exits and restarts, to order them
    std::size_t ended_at_ = 0;  // sequence number of the first exit or restart (0: none)
    bool ended_by_exit_ = false;
};

}  // namespace vantorel::platform::headless
