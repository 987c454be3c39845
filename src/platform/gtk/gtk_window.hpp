// A window of the GTK shell: a GtkWindow holding one WebKitWebView. Its state that other threads
// read without waiting (visible, minimised, maximised, keep-above, the outer rectangle) is cached
// atomically from GTK's signals; everything else is asked on the main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gtk/main_thread.hpp"
#include "platform/shell.hpp"

namespace vantorel::platform::gtk {

class GtkShell;

class GtkShellWindow final : public Window, public std::enable_shared_from_this<GtkShellWindow> {
public:
    GtkShellWindow(std::weak_ptr<GtkShell> shell, std::shared_ptr<MainThread> main, WindowConfig config);
    ~GtkShellWindow() override;

    // Creates the GTK window and its web view and starts loading `uri`. Main thread.
    void create(WebKitWebContext* context, bool automation, const std::string& uri, const Image& icon);
    // Destroys the GTK window. Main thread.
    void destroy();

    const std::string& label() const override { return config_.label; }
    const WindowConfig& declaration() const { return config_; }
    bool destroyed() const { return destroyed_.load(); }
    // Main thread; null once destroyed.
    WebKitWebView* view() const { return destroyed_ ? nullptr : view_; }

    // Calls the page's event function with the event's name and JSON payload. Main thread.
    void deliver_to_page(std::string_view event, std::string_view payload);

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

    // The cached state, for the native handle.
    bool cached_visible() const { return visible_.load(); }
    bool cached_minimized() const { return minimized_.load(); }
    bool cached_maximized() const { return maximized_.load(); }
    std::optional<Rect> cached_outer_rect() const;
    MainThread& main_thread() const { return *main_; }
    const std::shared_ptr<MainThread>& main_thread_ptr() const { return main_; }
    // Main thread.
    GtkWindow* gtk_window() const { return destroyed_ ? nullptr : window_; }
    int scale() const;
    void present_now();

private:
    template <class T>
    ShellResult<T> on_main(std::move_only_function<ShellResult<T>()> work) const;
    ShellResult<> on_main_void(std::move_only_function<void()> work) const;

    void deliver(const WindowEvent& event);
    void note_configure(const GdkEventConfigure& event);
    void note_window_state(const GdkEventWindowState& event);
    void note_button_press(const GdkEventButton& event);
    void note_drag_data(GdkDragContext* context, int x, int y, GtkSelectionData* data);
    void note_drop(GdkDragContext* context, int x, int y);
    void deliver_drop();
    void schedule_move_resize_end();
    void note_destroyed();
    void handle_script_message(JSCValue* value, WebKitScriptMessageReply* reply);

    friend struct WindowSignals;

    std::weak_ptr<GtkShell> shell_;
    std::shared_ptr<MainThread> main_;
    WindowConfig config_;

    // Main thread.
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    guint end_timer_ = 0;
    // The last button press on the view: moving the window and popping a menu up start from it.
    GdkEvent* last_press_event_ = nullptr;
    struct Drop {
        GdkDragContext* context = nullptr;  // the drag whose data or drop was seen last
        std::vector<std::string> paths;
        bool have_data = false;
        bool dropped = false;
        int x = 0;
        int y = 0;
    } drop_;

    std::atomic<bool> destroyed_{false};
    std::atomic<bool> visible_{false};
    std::atomic<bool> minimized_{false};
    std::atomic<bool> maximized_{false};
    std::atomic<bool> keep_above_{false};
    std::atomic<bool> resizable_{false};
    std::atomic<int> scale_{1};
    mutable std::mutex mutex_;  // the rectangle and the handlers
    std::optional<Rect> rect_;
    std::vector<WindowEventHandler> handlers_;
};

// Builds a GTK menu from the shell's model; each item's activation reaches the application's menu
// handler with its id. Main thread. The menu is returned with a reference owned by the caller.
GtkWidget* make_gtk_menu(const std::weak_ptr<GtkShell>& shell, const Menu& menu);

}  // namespace vantorel::platform::gtk
