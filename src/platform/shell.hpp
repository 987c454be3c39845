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
#include <expected>
#include <filesystem>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/asset_scope.hpp"
#include "platform/shell_types.hpp"

namespace asio {
class io_context;
}

namespace vantorel::platform {

// ---------------------------------------------------------------------------------------------
// Windows and web views.

template <class T = void>
using ShellResult = std::expected<T, std::string>;

// The text of an operation a shell does not offer.
std::string unsupported_operation(std::string_view operation);

// The native side of a window. Its operations never wait for the window's thread: state reads
// answer at once, the others are posted. Results of posted operations are not reported.
class NativeHandle {
public:
    virtual ~NativeHandle() = default;
    virtual bool is_visible() const = 0;
    virtual bool is_minimized() const = 0;
    virtual bool is_maximized() const = 0;
    virtual std::optional<Rect> outer_rect() const = 0;
    // Restore, show, raise to the top and make the foreground window.
    virtual void raise_and_activate() = 0;
    virtual void post_show() = 0;
    virtual void post_hide() = 0;
    virtual void post_minimize() = 0;
    virtual void post_show_without_activating() = 0;
    // Puts the window back on top of the top-most band without moving, sizing or activating it.
    virtual void reassert_topmost() = 0;
    // Moves the window, top-most, to a physical point without activating or resizing it.
    virtual void move_topmost_to(PhysicalPosition point) = 0;
};

// A drag of local files out of a window (what the file manager hands over for files dragged from a
// folder window: the URIs of the files).
enum class FileDragMode { copy, move };

// The image under the pointer during a file drag: 8-bit RGBA pixels, rows top to bottom, and the
// point of the image the pointer holds.
struct FileDragImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t hot_x = 0;
    std::int32_t hot_y = 0;
    std::uint32_t color_key = 0xFFFFFFFF;  // no colour is transparent
    std::vector<std::uint8_t> rgba;
};

struct FileDragRequest {
    std::vector<std::filesystem::path> paths;  // absolute, resolved
    std::optional<FileDragImage> image;        // none: the system's own feedback
    FileDragMode mode = FileDragMode::copy;
    // Called, before the drag runs, with the reason the image could not be attached; the drag
    // then runs without it.
    std::move_only_function<void(std::string_view)> on_image_error;
};

// How a file drag ended: `cancel` unless the target accepted the drop, and the pointer's physical
// position read right after the end.
struct FileDragEnd {
    bool cancel = true;
    PhysicalPosition pointer;
};

// Called once, on the main thread, when the drag has ended: its end, or the error of reading the
// pointer afterwards.
using FileDragEndHandler = std::move_only_function<void(ShellResult<FileDragEnd>)>;

// A window of the shell, known by its label ("main", "desktop-icon", "drag-hint"). Every
// operation may be called from any thread and answers success or the shell's error text.
class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;

    virtual ShellResult<> show() { return fail("show"); }
    virtual ShellResult<> hide() { return fail("hide"); }
    virtual ShellResult<> minimize() { return fail("minimize"); }
    virtual ShellResult<> unminimize() { return fail("unminimize"); }
    virtual ShellResult<> maximize() { return fail("maximize"); }
    virtual ShellResult<> unmaximize() { return fail("unmaximize"); }
    virtual ShellResult<> center() { return fail("center"); }
    virtual ShellResult<> set_focus() { return fail("set_focus"); }
    virtual ShellResult<> set_size(WindowSize) { return fail("set_size"); }
    virtual ShellResult<> set_position(PhysicalPosition) { return fail("set_position"); }
    virtual ShellResult<> set_resizable(bool) { return fail("set_resizable"); }
    virtual ShellResult<> set_shadow(bool) { return fail("set_shadow"); }
    virtual ShellResult<> set_always_on_top(bool) { return fail("set_always_on_top"); }
    // The system's move loop, as from a press on a caption.
    virtual ShellResult<> start_dragging() { return fail("start_dragging"); }
    virtual ShellResult<> set_ignore_cursor_events(bool) { return fail("set_ignore_cursor_events"); }
    // Runs a script in the window's page; its result is not returned.
    virtual ShellResult<> eval(std::string_view) { return fail("eval"); }
    // Pops the menu up over the window at a logical point of its client area.
    virtual ShellResult<> popup_menu(const Menu&, double, double) { return fail("popup_menu"); }

    virtual ShellResult<bool> is_visible() const { return fail("is_visible"); }
    virtual ShellResult<bool> is_minimized() const { return fail("is_minimized"); }
    virtual ShellResult<bool> is_maximized() const { return fail("is_maximized"); }
    virtual ShellResult<bool> is_focused() const { return fail("is_focused"); }
    virtual ShellResult<bool> is_always_on_top() const { return fail("is_always_on_top"); }
    virtual ShellResult<PhysicalPosition> outer_position() const { return fail("outer_position"); }
    virtual ShellResult<PhysicalSize> outer_size() const { return fail("outer_size"); }
    virtual ShellResult<PhysicalPosition> inner_position() const { return fail("inner_position"); }
    virtual ShellResult<PhysicalSize> inner_size() const { return fail("inner_size"); }
    virtual ShellResult<double> scale_factor() const { return fail("scale_factor"); }
    virtual ShellResult<std::string> title() const { return fail("title"); }
    virtual ShellResult<WindowTheme> theme() const { return fail("theme"); }

    // None when the window lies on no monitor (current) or no monitor is primary.
    virtual ShellResult<std::optional<Monitor>> current_monitor() const { return fail("current_monitor"); }
    virtual ShellResult<std::optional<Monitor>> primary_monitor() const { return fail("primary_monitor"); }
    virtual ShellResult<std::vector<Monitor>> available_monitors() const { return fail("available_monitors"); }

    // Adds a handler of the window's events; handlers run on the main thread.
    virtual void on_event(WindowEventHandler) {}

    // The one-time preparation of the drag machinery that file drags need; the caller remembers
    // the first answer for the process.
    virtual ShellResult<> prepare_file_drags() { return fail("prepare_file_drags"); }
    // Starts dragging the files out of this window with the left button and returns at once (call
    // on the main thread); `on_end` runs when the drag has ended and only when the drag started.
    virtual ShellResult<> drag_files_out(FileDragRequest, FileDragEndHandler) {
        return fail("drag_files_out");
    }

    // The native handle, or the shell's text when it cannot be had.
    virtual ShellResult<std::shared_ptr<NativeHandle>> native_handle() const { return fail("native_handle"); }

private:
    static std::unexpected<std::string> fail(std::string_view operation) {
        return std::unexpected(unsupported_operation(operation));
    }
};

using WindowPtr = std::shared_ptr<Window>;

// ---------------------------------------------------------------------------------------------
// Tray icon.

class Tray {
public:
    virtual ~Tray() = default;
    virtual const std::string& id() const = 0;
    // Replaces the whole menu.
    virtual ShellResult<> set_menu(Menu menu) = 0;
};

using TrayPtr = std::shared_ptr<Tray>;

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
    // Runs `work` on a blocking thread. After shutdown the work is dropped unrun. A failure that
    // leaves `work` is logged under `name` and the thread goes on serving.
    void spawn_blocking(std::move_only_function<void()> work, std::string name = "blocking work");

    // Starts a thread the runtime owns, for loops and long waits. `body` gets the runtime's stop
    // token and should return soon after it is set (wait with wait_unless_stopped, never a plain
    // sleep). A failure that leaves `body` is logged under `name`. False when no thread could be
    // started (or the runtime is shut down), and then nothing runs.
    bool spawn_thread(std::string name, std::move_only_function<void(std::stop_token)> body);
    // Sets the stop token of every runtime thread. The exit path calls it through stop_threads()
    // or shutdown().
    void request_stop();
    // Sets the stop token, takes no more runtime threads and waits for them up to the stop bound;
    // threads still running then are left to end with the process. The task threads and the
    // blocking pool are not touched.
    void stop_threads();
    std::stop_token stop_token() const;
    // How long shutdown() waits for the runtime's threads to see the stop token; threads still
    // running after that are left to end with the process.
    void set_thread_stop_bound(std::chrono::milliseconds bound);
    // The names of runtime threads that are still running.
    std::vector<std::string> running_threads() const;

    // The task threads' context; valid on task threads until shutdown.
    asio::io_context& io_context();

    // Sets the stop token, stops taking work, joins the task threads and the blocking threads (work
    // already running finishes first), drops whatever was still queued and waits for the runtime's
    // threads up to the stop bound. Idempotent.
    void shutdown();

    // The runtime whose task or blocking thread this is; null on any other thread.
    static Runtime* current();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Waits for `duration` or until `stop` is set: false when it was set.
bool wait_unless_stopped(std::stop_token stop, std::chrono::milliseconds duration);

// ---------------------------------------------------------------------------------------------
// The clipboard, while this program holds it open: dropping the session closes it.

class ClipboardSession {
public:
    virtual ~ClipboardSession() = default;
    virtual bool has_unicode_text() const = 0;
    // The Unicode text as the clipboard stores it: UTF-16 units in the machine's byte order, the
    // text and then a terminating NUL. None when the text cannot be had.
    virtual std::optional<std::vector<std::uint8_t>> unicode_text_block() const = 0;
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
    // An owning handle to this application, for threads that must keep it alive; null when the
    // application is not owned by a shared pointer.
    virtual std::shared_ptr<AppHandle> shared_handle() { return nullptr; }

    // The configuration the application was built from; null when there is none.
    virtual const AppConfig* config() const { return nullptr; }

    // Sends an event to the windows with this label only. Never fails the emitter.
    virtual void emit_to(std::string_view, std::string_view, std::string_view) noexcept {}
    // Runs `task` on the main thread (inline when called there).
    virtual ShellResult<> run_on_main_thread(std::move_only_function<void()>) {
        return std::unexpected(unsupported_operation("run_on_main_thread"));
    }
    // Every top-level window in stacking order, front first.
    virtual ShellResult<std::vector<TopLevelWindow>> top_level_windows() const {
        return std::unexpected(unsupported_operation("top_level_windows"));
    }
    // A window of another program, by its id in top_level_windows(): shown without activating it.
    virtual ShellResult<> show_foreign_window_without_activating(std::uint64_t /*window*/) {
        return std::unexpected(unsupported_operation("show_foreign_window_without_activating"));
    }
    // Raised to the top of the stacking order and given this position and size, without
    // activating it.
    virtual ShellResult<> place_foreign_window(std::uint64_t /*window*/, Rect /*rect*/) {
        return std::unexpected(unsupported_operation("place_foreign_window"));
    }

    // Tray.
    virtual ShellResult<TrayPtr> create_tray(TrayConfig) { return std::unexpected(unsupported_operation("create_tray")); }
    virtual TrayPtr tray_by_id(std::string_view) const { return nullptr; }
    // Builds a menu from its items; the first item that cannot be built fails the whole menu.
    virtual ShellResult<Menu> build_menu(std::vector<MenuItem>) {
        return std::unexpected(unsupported_operation("build_menu"));
    }

    // Global shortcuts. The facility is added once, with its one handler.
    using ShortcutHandler = std::function<void(AppHandle&, const Hotkey&, ShortcutState)>;
    virtual ShellResult<> add_global_shortcut(ShortcutHandler) {
        return std::unexpected(unsupported_operation("add_global_shortcut"));
    }
    // Fails when the combination is held by another program.
    virtual ShellResult<> register_shortcut(const Hotkey&) {
        return std::unexpected(unsupported_operation("register_shortcut"));
    }
    virtual ShellResult<> unregister_shortcut(const Hotkey&) {
        return std::unexpected(unsupported_operation("unregister_shortcut"));
    }

    // The asset protocol's allow-list; it only grows.
    virtual AssetScope& asset_scope() = 0;

    // Pointer.
    virtual ShellResult<PhysicalPosition> cursor_position() const {
        return std::unexpected(unsupported_operation("cursor_position"));
    }
    virtual bool left_button_down() const { return false; }
    // The process of the foreground window; none when it cannot be told.
    virtual std::optional<std::uint32_t> foreground_process_id() const { return std::nullopt; }

    // Pickers block the calling thread; none when the user cancelled.
    virtual ShellResult<std::optional<std::string>> pick_folder(std::string_view /*owner label*/,
                                                                std::string_view /*title*/) {
        return std::unexpected(unsupported_operation("pick_folder"));
    }
    // Open-file picker for existing files: the chosen paths in the picker's order; empty when the
    // user cancelled. The filters, when given, are the file types offered, the first one chosen at
    // the start; their patterns match regardless of letter case, as the Windows dialog's do. With
    // `multiple` false one file at most can be chosen.
    virtual PickerResult<std::vector<std::string>> pick_files(std::string_view /*owner label*/,
                                                              std::string_view /*title*/,
                                                              const std::vector<FileFilter>& /*filters*/,
                                                              bool /*multiple*/ = true) {
        return std::unexpected(PickerFailure{picker_unavailable_code, unsupported_operation("pick_files")});
    }
    // The import chooser that pages open: several files, or several folders when `folders` is
    // true; the chosen paths, empty when the user cancelled.
    virtual PickerResult<std::vector<std::string>> pick_import_paths(std::string_view /*owner label*/,
                                                                     std::string_view /*title*/, bool /*folders*/) {
        return std::unexpected(PickerFailure{picker_unavailable_code, unsupported_operation("pick_import_paths")});
    }
    // The path chosen in a save-file picker; none when the user cancelled.
    virtual ShellResult<std::optional<std::string>> pick_save_file(std::string_view /*owner label*/,
                                                                   const SaveFileRequest& /*request*/) {
        return std::unexpected(unsupported_operation("pick_save_file"));
    }
    // One attempt to open the clipboard; fails while another program holds it. The clipboard
    // stays open until the session is dropped.
    virtual ShellResult<std::unique_ptr<ClipboardSession>> open_clipboard() {
        return std::unexpected(unsupported_operation("open_clipboard"));
    }
    // Opens the file manager with the item selected; false when that failed.
    virtual bool reveal_in_file_manager(const std::filesystem::path&) { return false; }

    // The sleep of the window threads (start-up check, top-most keeper, debounces, pollers); it
    // ends early when the runtime's stop token is set. A shell for tests may advance a virtual
    // clock instead of waiting.
    virtual void sleep_for(std::chrono::milliseconds duration) {
        (void)wait_unless_stopped(runtime().stop_token(), duration);
    }
    // The clock that sleep_for() runs on: a monotonic time since an arbitrary start.
    virtual std::chrono::milliseconds monotonic_now() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    }
};

}  // namespace vantorel::platform
