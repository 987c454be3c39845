// The web-view shell on GTK 3 and WebKitGTK (X11): one GtkWindow with one WebKitWebView per
// configured window, the page and asset schemes, the invoke bridge, events to the pages, the
// tray (AppIndicator), global shortcuts (keybinder), the single-instance guard and the pointer
// for the polling threads.
//
// GTK runs on the thread that builds the shell, which must also run it. Every operation of the
// shell's interface may be called from any thread: on the main thread it runs inline, from
// another thread it is carried to the main thread and, when it answers, waited for. The native
// handles' posted operations never wait.
//
// The tray icon is a StatusNotifierItem of the shell's own (status_notifier.hpp): a left click
// (Activate) arrives as a left click event, a middle click as a middle one, the right click opens
// the menu. Limits of the Linux desktop that callers see: without a StatusNotifierWatcher the
// icon falls back to an AppIndicator, which opens its menu on every click and has no tooltip, so
// no tray click events arrive and the title stands in for the tooltip. Without a window manager
// (a bare X server) minimising, maximising, keep-above and work areas have no effect.
#pragma once

#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"
#include "platform/shell_builder.hpp"
#include "platform/shell_runner.hpp"
#include "platform/single_instance.hpp"

namespace vantorel::platform::gtk {

class MainThread;
class GtkShellWindow;
class GtkShellTray;

// The event a page receives for local files dropped on its window: payload
// {"paths": [absolute paths], "position": {"x", "y"}} (physical pixels of the client area).
inline constexpr std::string_view file_drop_event = "shell://file-drop";

class GtkShell final : public AppHandle, public std::enable_shared_from_this<GtkShell> {
public:
    // Forwards to a running instance when the builder has a single-instance callback and one
    // runs (the returned shell then has no windows and run() answers 0 at once); otherwise opens
    // the display, creates the windows, registers the managed states and runs the setup hook,
    // whose error fails the build. Call on the thread that will run the shell.
    static ShellResult<std::shared_ptr<GtkShell>> build(ShellBuilder builder, const AppConfig& config,
                                                       ShellLaunch launch);
    ~GtkShell() override;

    bool forwarded() const { return forwarded_; }

    // Runs the event loop until exit() or restart(), then gives the callback the exit event once,
    // releases the single-instance socket, closes the windows and answers the exit code.
    int run(RunEventHandler on_event = nullptr);

    // Joins the runtime's threads; the destructor does it too.
    void shutdown();

    // AppHandle
    void emit(std::string_view event, std::string_view payload) noexcept override;
    WindowPtr get_window(std::string_view label) const override;
    void exit(int code) override;
    void restart() override;
    ManagedStates& states() override { return states_; }
    Runtime& runtime() override { return runtime_; }
    std::shared_ptr<AppHandle> shared_handle() override { return shared_from_this(); }
    const AppConfig* config() const override { return &config_; }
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
    ShellResult<std::optional<std::string>> pick_folder(std::string_view owner, std::string_view title) override;
    PickerResult<std::vector<std::string>> pick_files(std::string_view owner, std::string_view title,
                                                      const std::vector<FileFilter>& filters,
                                                      bool multiple = true) override;
    PickerResult<std::vector<std::string>> pick_import_paths(std::string_view owner, std::string_view title,
                                                             bool folders) override;
    ShellResult<std::optional<std::string>> pick_save_file(std::string_view owner,
                                                           const SaveFileRequest& request) override;
    ShellResult<std::unique_ptr<ClipboardSession>> open_clipboard() override;
    bool reveal_in_file_manager(const std::filesystem::path& path) override;

    // For the shell's own parts.
    MainThread& main_thread() const { return *main_; }
    const std::shared_ptr<MainThread>& main_thread_ptr() const { return main_; }
    const ShellLaunch& launch() const { return launch_; }
    const MenuEventHandler& menu_handler() const { return menu_handler_; }
    const TrayEventHandler& tray_handler() const { return tray_handler_; }
    // The bus name of the tray's StatusNotifierItem; empty when the tray is an AppIndicator or
    // there is no such tray.
    std::string tray_status_notifier_name(std::string_view id) const;
    const InvokeHandler& invoke_handler() const { return invoke_handler_; }
    void forget_window(const GtkShellWindow* window);
    void shortcut_pressed(const Hotkey& hotkey);
    // Pages come from the development server ("dev_url") instead of the compiled-in table.
    static bool development_frontend();

private:
    GtkShell(AppConfig config, ShellLaunch launch);
    ShellResult<> open_display();
    void create_web_context();
    ShellResult<> create_window(const WindowConfig& config);
    void end_loop();
    void close_everything();
    void receive_second_start(InstanceMessage message);

    AppConfig config_;
    ShellLaunch launch_;
    bool forwarded_ = false;
    std::shared_ptr<MainThread> main_;
    SingleInstanceCallback single_instance_;
    MenuEventHandler menu_handler_;
    TrayEventHandler tray_handler_;
    InvokeHandler invoke_handler_;
    std::unique_ptr<SingleInstance> instance_;
    AssetScope asset_scope_;
    ManagedStates states_;

    // GTK objects: main thread only.
    void* web_context_ = nullptr;  // WebKitWebContext*
    void* loop_ = nullptr;         // GMainLoop*
    std::optional<ShortcutHandler> shortcut_handler_;
    std::map<Hotkey, std::string> bound_;  // hotkey -> accelerator

    mutable std::mutex mutex_;  // the lists below
    std::vector<std::shared_ptr<GtkShellWindow>> windows_;
    std::vector<std::shared_ptr<GtkShellTray>> trays_;

    std::atomic<bool> exit_requested_{false};
    std::atomic<int> exit_code_{0};
    bool closed_ = false;

    // Last: its threads stop first.
    Runtime runtime_;
};

// The runner the desktop program installs: builds on GTK, runs, and ends the process with the
// exit code (it returns only a build failure).
std::expected<int, std::string> run_gtk_application(ShellBuilder builder, const AppConfig& config, ShellLaunch launch,
                                                    RunEventHandler on_event);

}  // namespace vantorel::platform::gtk
