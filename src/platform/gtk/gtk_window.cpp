/*
 * Runs one GTK 3 top-level window that holds a WebKit view, and carries the traffic between the
 * page, the program and GTK. create() builds the widgets, connects the signals and starts the
 * page; after that, GTK reaches the window through WindowSignals, which updates cached state and
 * hands WindowEvents to the registered handlers. A page's call comes in as a script message,
 * becomes an Invocation and is answered through a PendingReply, possibly much later. The
 * operations from show() to available_monitors() pass through on_main, which refuses once the
 * window is destroyed. Atomics and a mutex-guarded rectangle let GtkNativeHandle read the state
 * without calling GTK.
 */
#include "platform/gtk/gtk_window.hpp"

#include <gdk/gdkx.h>

#include <cmath>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/failure_log.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "platform/page_access.hpp"
#include "platform/scheme_response.hpp"
#include "platform/url.hpp"

namespace vantorel::platform::gtk {

namespace {

using WeakWindow = std::weak_ptr<GtkShellWindow>;

// The page's event function, called with the arguments `event` and `payload` (JSON text).
constexpr const char* page_event_function =
    "const bridge = window.vantorel;"
    "if (bridge && typeof bridge.__dispatch === 'function') bridge.__dispatch(event, JSON.parse(payload));";

// Registered in create(), where the signal's detail spells the same word again: the two must stay
// equal, or the page's messages reach no handler.
constexpr const char* message_handler_name = "vantorel";

// Two deleters with one body, because GLib wants two signatures: a signal closure's notify also
// receives the closure, a timeout's receives the data alone.
void free_weak_window(gpointer data, GClosure*) { delete static_cast<WeakWindow*>(data); }
void free_weak_window_notify(gpointer data) { delete static_cast<WeakWindow*>(data); }

template <class F>
void connect(gpointer instance, const char* signal, F callback, const WeakWindow& window) {
    // Each connection gets its own heap copy of the weak pointer, which GLib frees through
    // free_weak_window when the connection ends. G_CALLBACK drops the callback's type, so nothing
    // checks that its parameters fit the signal. With empty flags the data comes as the last
    // argument.
    g_signal_connect_data(instance, signal, G_CALLBACK(callback), new WeakWindow(window), &free_weak_window,
                          GConnectFlags{});
}

// Null once the window object is gone. The returned pointer keeps the window alive while a
// callback runs, even if a handler lets go of the last other owner.
std::shared_ptr<GtkShellWindow> window_of(gpointer data) { return static_cast<WeakWindow*>(data)->lock(); }

std::string missing_window(const std::string& label) { return "window " + label + " does not exist"; }

// A page of the program's own origin (the compiled-in pages, or the development server's).
bool is_own_page(const GtkShell& shell, std::string_view uri) {
    const std::string& dev_url = shell.config()->dev_url;
    // The test for an empty dev_url is needed: each string starts with the empty string, so
    // without it an unset address would match whatever the view shows.
    const bool from_dev_server = GtkShell::development_frontend() && !dev_url.empty() && uri.starts_with(dev_url);
    return is_page_origin(uri) || from_dev_server;
}

// Where a window's view may go: its own origin, and the empty documents of frames.
bool may_navigate_to(const GtkShell& shell, std::string_view uri) {
    return is_own_page(shell, uri) || uri == "about:blank" || uri == "about:srcdoc";
}

// Rounds to the nearest whole number, halves away from zero, and limits the result before the
// cast, since casting a double outside the integer's range is undefined. So -2.5 gives -3 and
// 3000000000.0 gives 2147483647.
std::int32_t to_i32(double v) {
    v = std::round(v);
    if (v < -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    if (v > 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

std::uint32_t to_u32(double v) {
    v = std::round(v);
    // Written as a negation so that NaN, for which each comparison is false, also gives 0 along
    // with zero and the negatives.
    if (!(v > 0)) return 0;
    if (v > 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

// Turns GTK's logical pixels into physical ones: {10, 20, 800, 600} at scale 2 becomes {20, 40,
// 1600, 1200}. The products are made in double, so a large value is limited by to_i32 and to_u32
// instead of overflowing an int.
Rect physical(const GdkRectangle& r, int scale) {
    return Rect{to_i32(double(r.x) * scale), to_i32(double(r.y) * scale), to_u32(double(r.width) * scale),
                to_u32(double(r.height) * scale)};
}

// The window's outer rectangle in logical pixels: the frame extents once mapped, else the position
// and size GTK keeps for it.
GdkRectangle outer_frame(GtkWindow* window) {
    GtkWidget* widget = GTK_WIDGET(window);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    GdkRectangle frame{};
    if (gdk != nullptr && gtk_widget_get_mapped(widget)) {
        gdk_window_get_frame_extents(gdk, &frame);
        return frame;
    }
    // GTK's own size leaves out the window manager's decorations, so the answer for an unmapped
    // window can be smaller than the one given once it is mapped.
    gtk_window_get_position(window, &frame.x, &frame.y);
    gtk_window_get_size(window, &frame.width, &frame.height);
    return frame;
}

Monitor to_monitor(GdkDisplay* display, GdkMonitor* monitor) {
    // A GdkMonitor does not know its number, so it is found by comparing pointers. The index
    // serves only the substitute name below; a monitor that is not found keeps 0.
    int index = 0;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        if (gdk_display_get_monitor(display, i) == monitor) index = i;
    }
    GdkRectangle geometry{}, work_area{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work_area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    Monitor m;
    // A monitor without a model name is called by its index, the second one "monitor-1". Names are
    // not unique: two screens of one model share theirs.
    m.name = model != nullptr && *model != '\0' ? std::string(model) : fmt::format("monitor-{}", index);
    m.rect = physical(geometry, scale);
    m.work_area = physical(work_area, scale);
    m.scale = scale;
    return m;
}

// X11 may have no primary monitor set; the first one then stands in. Null is left for a display
// without monitors, which the callers have to check.
GdkMonitor* primary_or_first(GdkDisplay* display) {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    return monitor;
}

// The answer to one call of a page, sent once on the main thread.
//
// Every answer travels as text, through the reply's message: "=" and the result's JSON, or "!" and
// the failure's message; the page's bridge (assets/event.js) turns it back into a result or a
// rejection. A reply value would have to be a JavaScript value of the shared context in which the
// web view deserialises script values, and that context is dropped after ten idle seconds and made
// anew: a value built for a command that answered later (an analysis of half a minute) would come
// from a context that is no longer the web view's. A message is plain text, right at any time.
class PendingReply {
public:
    // Takes its own reference to the reply, because the answer may come long after the signal
    // handler has returned. The work posted by send() gives that reference back.
    PendingReply(std::shared_ptr<MainThread> main, WebKitScriptMessageReply* reply)
        : main_(std::move(main)), reply_(webkit_script_message_reply_ref(reply)) {}
    // A copy would have its own sent_ flag, so one reply could be answered twice and its single
    // reference released twice.
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // Runs when the last holder of the shared pointer lets go, such as a command that dropped its
    // AnswerChannel. After an earlier send() the flag makes this one do nothing; otherwise it also
    // brings about the release of the reply.
    ~PendingReply() {
        // A call nobody answered: the page's promise must not wait for ever.
        send(Answer::failure("the command ended without an answer"));
    }

    // May be called from any thread and more than once: the atomic exchange lets the first caller
    // through and drops later answers without a word. The text is built on the caller's thread,
    // and only the WebKit calls are posted.
    void send(Answer answer) {
        if (sent_.exchange(true)) return;
        // Captures the raw reply and the finished text, not `this`: the PendingReply may be gone
        // before the posted work runs, above all when the destructor is the sender.
        main_->post([reply = reply_, text = reply_text(answer)] {
            webkit_script_message_reply_return_error_message(reply, text.c_str());
            webkit_script_message_reply_unref(reply);
        });
    }

private:
    static std::string reply_text(const Answer& answer) {
        // A successful result has to be JSON, an empty text included, which fails this test; a
        // failure's message is free text and is not checked. The result {"a":1} travels as
        // ={"a":1}, the failure "no file" as "!no file".
        if (answer.ok && !nlohmann::json::accept(answer.text)) return "!the command answered invalid JSON";
        std::string text = (answer.ok ? "=" : "!") + answer.text;
        // A message that is not UTF-8 would reach the page as no message at all.
        if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
        // Replaces the broken bytes by the Unicode replacement character, so the page still gets
        // an answer. The new string belongs to GLib's allocator and is copied before it is freed.
        gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
        std::string out(valid);
        g_free(valid);
        return out;
    }

    std::shared_ptr<MainThread> main_;
    WebKitScriptMessageReply* reply_;
    // Set once and not cleared again. It is atomic because a command's thread and the destructor
    // may both try to answer.
    std::atomic<bool> sent_{false};
};

// Lets the page post either JSON text or a plain object: a string is taken as it stands, another
// value is serialised, and both end as JSON text. A value that cannot be serialised gives an empty
// string, which handle_script_message then refuses as malformed.
std::string value_text(JSCValue* value) {
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
}

// Reads the drop's local files; other URIs are left out.
std::vector<std::string> local_paths(GtkSelectionData* data) {
    std::vector<std::string> paths;
    // Null when the drag carries no URI list, for example a piece of selected text; the result is
    // then empty.
    gchar** uris = gtk_selection_data_get_uris(data);
    if (uris == nullptr) return paths;
    for (gchar** uri = uris; *uri != nullptr; ++uri) {
        // Undoes the percent-escapes, so "a%20b.txt" in the URI becomes "a b.txt" in the path. It
        // gives null for a URI that is not a local file's, and the null error argument lets that
        // pass quietly.
        gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
        if (path != nullptr) paths.emplace_back(path);
        g_free(path);
    }
    g_strfreev(uris);
    return paths;
}

// A window handle for callers that must not wait for GTK. Queries read the window's cached state
// at once; changes are posted and not waited for, so a query made right after a change may still
// see the old state. The window is held weakly and the main thread strongly, so posting works
// after the window has gone and then does nothing.
class GtkNativeHandle final : public NativeHandle {
public:
    explicit GtkNativeHandle(std::shared_ptr<GtkShellWindow> window)
        : window_(window), main_(window->main_thread_ptr()) {}

    bool is_visible() const override { return read(&GtkShellWindow::cached_visible); }
    bool is_minimized() const override { return read(&GtkShellWindow::cached_minimized); }
    bool is_maximized() const override { return read(&GtkShellWindow::cached_maximized); }
    std::optional<Rect> outer_rect() const override {
        const auto w = window_.lock();
        if (!w || w->destroyed()) return std::nullopt;
        return w->cached_outer_rect();
    }
    // A window can be out of sight because it is iconified, hidden or covered: the three calls
    // undo these in turn, and present_now also asks for the focus.
    void raise_and_activate() override {
        post([](GtkShellWindow& w, GtkWindow* win) {
            gtk_window_deiconify(win);
            gtk_widget_show(GTK_WIDGET(win));
            w.present_now();
        });
    }
    void post_show() override {
        post([](GtkShellWindow&, GtkWindow* win) { gtk_widget_show(GTK_WIDGET(win)); });
    }
    void post_hide() override {
        post([](GtkShellWindow&, GtkWindow* win) { gtk_widget_hide(GTK_WIDGET(win)); });
    }
    void post_minimize() override {
        post([](GtkShellWindow&, GtkWindow* win) { gtk_window_iconify(win); });
    }
    void post_show_without_activating() override {
        post([](GtkShellWindow&, GtkWindow* win) {
            // GTK looks at this flag when the window is mapped, and gtk_widget_show maps a
            // top-level window within the call. The flag can therefore be put back at once, and a
            // later ordinary show behaves as configured.
            const gboolean focus = gtk_window_get_focus_on_map(win);
            gtk_window_set_focus_on_map(win, FALSE);
            gtk_widget_show(GTK_WIDGET(win));
            gtk_window_set_focus_on_map(win, focus);
        });
    }
    void reassert_topmost() override {
        post([](GtkShellWindow& w, GtkWindow* win) {
            // This work is already on the main thread, and set_always_on_top enters
            // MainThread::call from there: call() has to go on accepting such nested use.
            platform::log_failure(w.set_always_on_top(true), "[shell] could not keep the window on top");
            // Keeping above is a request to the window manager that sets a layer; raising also
            // moves the window up among the others of that layer.
            if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win))) gdk_window_raise(gdk);
        });
    }
    void move_topmost_to(PhysicalPosition point) override {
        post([point](GtkShellWindow& w, GtkWindow* win) {
            const double s = w.scale();
            // The point is in physical pixels, gtk_window_move wants logical ones. With s as a
            // double the division keeps its fraction for rounding: x = 301 at scale 2 is 150.5 and
            // becomes 151.
            gtk_window_move(win, to_i32(point.x / s), to_i32(point.y / s));
            platform::log_failure(w.set_always_on_top(true), "[shell] could not keep the window on top");
        });
    }

private:
    // A window that is gone or destroyed answers false, whichever state was asked for.
    bool read(bool (GtkShellWindow::*state)() const) const {
        const auto w = window_.lock();
        return w && !w->destroyed() && ((*w).*state)();
    }
    template <class F>
    void post(F f) {
        // The weak pointer is locked when the work runs, not when it is posted, as the window may
        // be destroyed in between. Both checks are needed: the object can outlive its GTK window.
        main_->post([weak = window_, f = std::move(f)] {
            const auto w = weak.lock();
            if (!w) return;
            if (GtkWindow* win = w->gtk_window()) f(*w, win);
        });
    }

    std::weak_ptr<GtkShellWindow> window_;
    std::shared_ptr<MainThread> main_;
};

// What one menu item's "activate" needs. The signal connection owns it and free_menu_item deletes
// it with the connection; the weak pointer keeps an open menu from prolonging the shell's life.
struct MenuItemData {
    std::weak_ptr<GtkShell> shell;
    std::string id;
};

void on_menu_item_activate(GtkMenuItem*, gpointer data) {
    const auto* item = static_cast<MenuItemData*>(data);
    const auto shell = item->shell.lock();
    // An item chosen while the program is ending, or before a menu handler is set, does nothing.
    if (!shell || !shell->menu_handler()) return;
    try {
        shell->menu_handler()(*shell, item->id);
    } catch (...) {
        // A menu handler's failure stays with it.
    }
}

void free_menu_item(gpointer data, GClosure*) { delete static_cast<MenuItemData*>(data); }

}  // namespace

// GTK's signals, reaching the window through a weak reference.
struct WindowSignals {
    static gboolean configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
        if (const auto w = window_of(data)) w->note_configure(*event);
        // FALSE lets the event go on to GTK's own handler, which the window needs for its layout.
        return FALSE;
    }
    static gboolean window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        if (const auto w = window_of(data)) w->note_window_state(*event);
        return FALSE;
    }
    static gboolean focus_in(GtkWidget*, GdkEventFocus*, gpointer data) { return deliver_focus(data, true); }
    static gboolean focus_out(GtkWidget*, GdkEventFocus*, gpointer data) { return deliver_focus(data, false); }
    // Shared by both focus signals. It returns FALSE so that GTK still does its own focus work.
    static gboolean deliver_focus(gpointer data, bool focused) {
        if (const auto w = window_of(data)) {
            WindowEvent e;
            e.kind = WindowEvent::Kind::Focused;
            e.focused = focused;
            w->deliver(e);
        }
        return FALSE;
    }
    // Turns a close request into an event that handlers can refuse. deliver() calls them before it
    // returns and passes them all the same event, so one refusal is enough. TRUE keeps the window;
    // FALSE lets GTK destroy it, which leads on to note_destroyed through "destroy".
    static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
        const auto w = window_of(data);
        if (!w) return FALSE;
        WindowEvent e;
        e.kind = WindowEvent::Kind::CloseRequested;
        w->deliver(e);
        return e.close_prevented() ? TRUE : FALSE;
    }
    static void destroy(GtkWidget*, gpointer data) {
        if (const auto w = window_of(data)) w->note_destroyed();
    }
    static void shown(GtkWidget*, gpointer data) {
        // visible_ follows GTK's show and hide signals, whoever caused them. Minimising a window
        // emits neither and leaves it true.
        if (const auto w = window_of(data)) w->visible_ = true;
    }
    static void hidden(GtkWidget*, gpointer data) {
        if (const auto w = window_of(data)) w->visible_ = false;
    }
    static gboolean button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
        if (const auto w = window_of(data)) w->note_button_press(*event);
        return FALSE;
    }
    // Nothing here asks for the data: the view requests it for the page's sake, and this handler
    // listens in on its arrival.
    static void drag_data_received(GtkWidget*, GdkDragContext* context, gint x, gint y, GtkSelectionData* selection,
                                   guint, guint, gpointer data) {
        if (const auto w = window_of(data)) w->note_drag_data(context, x, y, selection);
    }
    static gboolean drag_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer data) {
        if (const auto w = window_of(data)) w->note_drop(context, x, y);
        return FALSE;  // WebKit handles the drop for the page as well
    }
    // The view stays on the program's pages: a navigation elsewhere (a dropped file or link, a
    // script setting `location`, a link followed) and every new window are ignored. External
    // addresses are opened by the page through open_external.
    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) {
        // Must come before the cast below: a response decision is not a navigation decision and
        // has no navigation action. FALSE leaves it to WebKit.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        const auto w = window_of(data);
        const auto shell = w ? w->shell_.lock() : nullptr;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
        const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
        const std::string_view target = uri != nullptr ? uri : "";
        // A new window is refused whatever its target. A navigation is also refused when the
        // window or the shell is gone, since the own origin can then no longer be judged.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && shell && may_navigate_to(*shell, target))
            return FALSE;
        webkit_policy_decision_ignore(decision);
        write_navigation_refusal(w ? w->config_.label : std::string("?"), target,
                                 type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION);
        // TRUE tells WebKit that the decision has been made; after FALSE it would decide for
        // itself.
        return TRUE;
    }
    static void write_navigation_refusal(const std::string& label, std::string_view uri, bool new_window) {
        // Only the scheme and host of an address: its path or query may carry what is nobody's business.
        const auto parsed = parse_url(uri);
        const std::string shown = parsed ? parsed->scheme + "://" + parsed->host_text() : std::string("(unreadable)");
        fmt::print(stderr, "[Vantorel shell] window {} stays on its page: {} to {} ignored\n", label,
                   new_window ? "a new window" : "a navigation", shown);
    }
    // TRUE promises WebKit an answer, which may follow after this returns because PendingReply
    // holds a reference to the reply. FALSE says that nobody took the message.
    static gboolean script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer data) {
        const auto w = window_of(data);
        if (!w) return FALSE;
        w->handle_script_message(value, reply);
        return TRUE;
    }
    static gboolean move_resize_ended(gpointer data) {
        if (const auto w = window_of(data)) {
            // Cleared before the event goes out, for two reasons: this source ends on return, so
            // its id must not reach g_source_remove later, and a handler that moves the window may
            // start a new timer, whose id must not be overwritten.
            w->end_timer_ = 0;
            // A window minimised or destroyed during the wait sends no end event.
            if (!w->minimized_ && !w->destroyed_) {
                WindowEvent e;
                e.kind = WindowEvent::Kind::MoveResizeEnded;
                w->deliver(e);
            }
        }
        return G_SOURCE_REMOVE;
    }
};

// Only stores its arguments. The widgets wait for create(), which needs weak_from_this(), and that
// is empty until a shared_ptr owns the object.
GtkShellWindow::GtkShellWindow(std::weak_ptr<GtkShell> shell, std::shared_ptr<MainThread> main, WindowConfig config)
    : shell_(std::move(shell)), main_(std::move(main)), config_(std::move(config)) {}

GtkShellWindow::~GtkShellWindow() = default;

// Has to run on GTK's thread, once, on an object owned by a shared_ptr. The order matters: the
// visual is set before the window is realised, the signals are connected before the page is
// loaded, and the state is requested before the window is shown.
void GtkShellWindow::create(WebKitWebContext* context, bool automation, const std::string& uri, const Image& icon) {
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window_ = GTK_WINDOW(widget);
    const WeakWindow self = weak_from_this();

    gtk_window_set_title(window_, config_.title.c_str());
    gtk_window_set_decorated(window_, config_.decorations);
    gtk_window_set_deletable(window_, config_.closable);
    gtk_window_set_skip_taskbar_hint(window_, config_.skip_taskbar);
    gtk_window_set_skip_pager_hint(window_, config_.skip_taskbar);
    gtk_window_set_keep_above(window_, config_.always_on_top);
    // Remembered here because GTK 3 has a setter for this hint but no getter; is_always_on_top
    // answers from it.
    keep_above_ = config_.always_on_top;
    // The drag hint must not take the focus when it appears.
    gtk_window_set_focus_on_map(window_, config_.focus);

    // GTK 3 has no theme per window: the theme is a style class that the shell's style sheet knows.
    GtkStyleContext* style = gtk_widget_get_style_context(widget);
    if (config_.theme == WindowTheme::Dark) gtk_style_context_add_class(style, "vantorel-dark");
    if (config_.theme == WindowTheme::Light) gtk_style_context_add_class(style, "vantorel-light");
    if (config_.transparent) {
        // The visual must be set before gtk_widget_realize below, as a native window keeps the one
        // it was made with. Without an RGBA visual on the screen the default stays.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
            gtk_widget_set_visual(widget, visual);
        // Stops GTK from painting its theme background over the transparent area.
        gtk_widget_set_app_paintable(widget, TRUE);
        gtk_style_context_add_class(style, "vantorel-transparent");
    }
    // The pixbuf reads height times width times 4 bytes, so a buffer of another length must not
    // reach it: a 32 by 32 icon needs exactly 4096. The first factor is a size_t, so the product
    // is not computed in a narrower type. An icon that does not fit is left out.
    if (icon.width > 0 && icon.height > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
        GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                      static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
        gtk_window_set_icon(window_, pixbuf);
        // The window keeps its own reference to the pixbuf, and the pixbuf to the bytes; only the
        // local ones are dropped here.
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The null world name means the page's own script world. Registering before connecting loses
    // no message, because no view uses this content manager yet.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, message_handler_name, nullptr);
    connect(content, "script-message-with-reply-received::vantorel", &WindowSignals::script_message, self);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, config_.devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The context, the content manager and the automation flag can be given only at construction,
    // hence g_object_new with properties instead of setters on a finished view.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "settings", settings, "is-controlled-by-automation",
                                              automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    view_ = WEBKIT_WEB_VIEW(view);
    // GDK wants colour parts from 0 to 1: a configured 51 becomes 0.2.
    const GdkRGBA background{config_.background.r / 255.0, config_.background.g / 255.0,
                             config_.background.b / 255.0, config_.background.a / 255.0};
    webkit_web_view_set_background_color(view_, &background);
    gtk_container_add(GTK_CONTAINER(widget), view);
    gtk_widget_show(view);

    // A window the user cannot resize keeps its size request, so the request is the size.
    const int width = std::max(1, static_cast<int>(std::lround(config_.width)));
    const int height = std::max(1, static_cast<int>(std::lround(config_.height)));
    resizable_ = config_.resizable;
    if (!config_.resizable) gtk_widget_set_size_request(widget, width, height);
    gtk_window_set_default_size(window_, width, height);
    gtk_window_set_resizable(window_, config_.resizable);
    GdkDisplay* display = gtk_widget_get_display(widget);
    // A configured position wins over centring; with neither, or without a monitor, the window
    // manager chooses the place.
    if (config_.position) {
        const int s = std::max(1, gtk_widget_get_scale_factor(widget));
        // The configured position is in physical pixels, so it is divided by the scale; the max
        // above keeps the divisor from being 0.
        gtk_window_move(window_, config_.position->x / s, config_.position->y / s);
    } else if (config_.center) {
        if (GdkMonitor* monitor = primary_or_first(display)) {
            GdkRectangle area{};
            gdk_monitor_get_workarea(monitor, &area);
            // The work area leaves out panels and docks, and its own origin counts on a second
            // screen. With a work area 1920 wide starting at 0, a window 800 wide goes to x = 560.
            // The configured size is used because the window has not been laid out yet.
            gtk_window_move(window_, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
        }
    }

    // Window state is watched on the top-level widget; presses, drops and navigations are watched
    // on the view, which covers the window and receives them.
    connect(widget, "configure-event", &WindowSignals::configure, self);
    connect(widget, "window-state-event", &WindowSignals::window_state, self);
    connect(widget, "focus-in-event", &WindowSignals::focus_in, self);
    connect(widget, "focus-out-event", &WindowSignals::focus_out, self);
    connect(widget, "delete-event", &WindowSignals::delete_event, self);
    connect(widget, "destroy", &WindowSignals::destroy, self);
    connect(widget, "show", &WindowSignals::shown, self);
    connect(widget, "hide", &WindowSignals::hidden, self);
    connect(view, "button-press-event", &WindowSignals::button_press, self);
    connect(view, "drag-data-received", &WindowSignals::drag_data_received, self);
    connect(view, "drag-drop", &WindowSignals::drag_drop, self);
    connect(view, "decide-policy", &WindowSignals::decide_policy, self);

    // Makes the native window without showing it, so the scale can be read and rect_ filled even
    // for a window that starts hidden.
    gtk_widget_realize(widget);
    scale_ = std::max(1, gtk_widget_get_scale_factor(widget));
    {
        int x = 0, y = 0, w = 0, h = 0;
        gtk_window_get_position(window_, &x, &y);
        gtk_window_get_size(window_, &w, &h);
        // GTK is asked before the lock is taken, so mutex_ covers only the assignment. Configure
        // events replace this first value later.
        std::lock_guard lock(mutex_);
        rect_ = physical(GdkRectangle{x, y, w, h}, scale_);
    }

    // Comes after the signals are connected, so decide_policy also judges the first navigation and
    // an early script message finds its handler.
    webkit_web_view_load_uri(view_, uri.c_str());
    // Asked for before the window is shown, so it can appear in that state at once instead of
    // changing size in view.
    if (config_.maximized) gtk_window_maximize(window_);
    if (config_.fullscreen) gtk_window_fullscreen(window_);
    if (config_.visible) gtk_widget_show(widget);
}

// Ends the window without a CloseRequested event, so handlers cannot refuse it. The widget's
// "destroy" signal then runs note_destroyed within this call. A second call, or one before
// create(), does nothing.
void GtkShellWindow::destroy() {
    if (destroyed_ || window_ == nullptr) return;
    gtk_widget_destroy(GTK_WIDGET(window_));
}

void GtkShellWindow::note_destroyed() {
    // The exchange lets the body run once. window_ keeps its old value afterwards, so other code
    // must test destroyed_ before using it.
    if (destroyed_.exchange(true)) return;
    visible_ = false;
    // Removing the source also frees the weak pointer it carries.
    if (end_timer_ != 0) g_source_remove(end_timer_);
    end_timer_ = 0;
    if (last_press_event_ != nullptr) gdk_event_free(last_press_event_);
    last_press_event_ = nullptr;
    WindowEvent e;
    e.kind = WindowEvent::Kind::Destroyed;
    // destroyed_ is already set, so a handler that calls an operation on this window gets the
    // "does not exist" failure instead of touching dying widgets.
    deliver(e);
    // Stays last, since the shell may drop its reference here. The object lives on until the
    // return because WindowSignals::destroy holds a shared pointer to it.
    if (const auto shell = shell_.lock()) shell->forget_window(this);
}

// At least 1, so the code that divides by it needs no check for zero.
int GtkShellWindow::scale() const { return std::max(1, scale_.load()); }

// Returns a copy made under the lock, because callers on other threads may ask while
// note_configure writes.
std::optional<Rect> GtkShellWindow::cached_outer_rect() const {
    std::lock_guard lock(mutex_);
    return rect_;
}

void GtkShellWindow::present_now() {
    // on_main has checked this already for set_focus, but the native handle calls in without going
    // through it.
    if (window_ == nullptr || destroyed_) return;
    // Focus-stealing prevention refuses GDK_CURRENT_TIME: the X server's own time is used.
    guint32 time = GDK_CURRENT_TIME;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    // Only an X11 window can supply a server time; under another GDK backend GDK_CURRENT_TIME
    // stays.
    if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
    gtk_window_present_with_time(window_, time);
}

// Copies the handler list under the lock and calls the copies after releasing it: a handler may
// then add another one or ask for the cached rectangle without locking mutex_ twice. A handler
// added meanwhile gets its first call with the next event. Handlers run on the caller's thread, in
// the order they were added.
void GtkShellWindow::deliver(const WindowEvent& event) {
    std::vector<WindowEventHandler> handlers;
    {
        std::lock_guard lock(mutex_);
        handlers = handlers_;
    }
    for (const auto& handler : handlers) {
        try {
            handler(event);
        } catch (...) {
            // A handler's failure stays with it; GTK's loop must not unwind.
        }
    }
}

// Compares the new physical rectangle with the last one and reports just what differs, since GTK
// also sends configure events that change nothing. A new scale alone alters the physical numbers
// too: {100, 50, 400, 300} going from scale 1 to 2 becomes {200, 100, 800, 600} and counts as
// moved and resized.
void GtkShellWindow::note_configure(const GdkEventConfigure& event) {
    // Stored first, because scale() in the next statement reads it back.
    scale_ = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
    const Rect now = physical(GdkRectangle{event.x, event.y, event.width, event.height}, scale());
    std::optional<Rect> before;
    {
        // The old value is taken and the new one stored under one lock; the events go out after it
        // is released, so handlers already see the new rectangle.
        std::lock_guard lock(mutex_);
        before = rect_;
        rect_ = now;
    }
    const bool moved = !before || before->x != now.x || before->y != now.y;
    const bool resized = !before || before->width != now.width || before->height != now.height;
    if (moved) {
        WindowEvent e;
        e.kind = WindowEvent::Kind::Moved;
        e.position = PhysicalPosition{now.x, now.y};
        deliver(e);
    }
    if (resized) {
        WindowEvent e;
        e.kind = WindowEvent::Kind::Resized;
        e.size = PhysicalSize{now.width, now.height};
        deliver(e);
    }
    if (moved || resized) schedule_move_resize_end();
}

// Starts the 300 ms wait afresh, so a whole drag ends in one MoveResizeEnded: changes at 0, 100
// and 200 ms give a single event at about 500 ms. Removing the old source frees its weak pointer,
// so the new one needs its own.
void GtkShellWindow::schedule_move_resize_end() {
    if (end_timer_ != 0) g_source_remove(end_timer_);
    end_timer_ = g_timeout_add_full(G_PRIORITY_DEFAULT, 300, &WindowSignals::move_resize_ended,
                                    new WeakWindow(weak_from_this()), &free_weak_window_notify);
}

void GtkShellWindow::note_window_state(const GdkEventWindowState& event) {
    // Read before it is overwritten, so the event below goes out on the step into the minimised
    // state and not on later state events.
    const bool was_minimized = minimized_.load();
    minimized_ = (event.new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    maximized_ = (event.new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    if (!was_minimized && minimized_) {
        // Becoming iconified is also a resize, so that a handler asking "minimised?" sees it.
        WindowEvent e;
        e.kind = WindowEvent::Kind::Resized;
        if (const auto rect = cached_outer_rect()) e.size = PhysicalSize{rect->width, rect->height};
        deliver(e);
    }
}

// Keeps a copy of the last press, as GTK frees the event after the signal. start_dragging,
// drag_files_out and popup_menu are called later and need its data. The second and third presses
// of a multiple click also arrive as extra event types, which are skipped because a plain press
// has come for them already.
void GtkShellWindow::note_button_press(const GdkEventButton& event) {
    if (event.type != GDK_BUTTON_PRESS) return;
    if (last_press_event_ != nullptr) gdk_event_free(last_press_event_);
    last_press_event_ = gdk_event_copy(reinterpret_cast<const GdkEvent*>(&event));
}

// The paths and the drop come in two signals, in either order. drop_ collects both halves for one
// drag context, and whichever comes second calls deliver_drop.
void GtkShellWindow::note_drag_data(GdkDragContext* context, int x, int y, GtkSelectionData* data) {
    auto paths = local_paths(data);
    // A drag without local files leaves drop_ untouched and leads to no FileDrop event.
    if (paths.empty()) return;
    // Another context means another drag: what was collected for the earlier one is thrown away,
    // so paths and position of two drags do not mix.
    if (drop_.context != context) drop_ = Drop{};
    drop_.context = context;
    drop_.paths = std::move(paths);
    drop_.have_data = true;
    // The place of the drop counts, not the place the pointer had when the data came, so a
    // position set by note_drop is kept.
    if (!drop_.dropped) {
        drop_.x = x;
        drop_.y = y;
    }
    if (drop_.dropped) deliver_drop();
}

// The other half of note_drag_data. If the paths are not here yet, it only notes the drop and its
// position and leaves the delivery to that method.
void GtkShellWindow::note_drop(GdkDragContext* context, int x, int y) {
    if (drop_.context != context) drop_ = Drop{};
    drop_.context = context;
    drop_.dropped = true;
    drop_.x = x;
    drop_.y = y;
    if (drop_.have_data) deliver_drop();
}

void GtkShellWindow::deliver_drop() {
    // Empties drop_ before the handlers run, so the drop is delivered once and a signal that
    // arrives meanwhile starts a fresh record.
    const Drop drop = std::exchange(drop_, Drop{});
    const int s = scale();
    WindowEvent e;
    e.kind = WindowEvent::Kind::FileDrop;
    e.paths = drop.paths;
    // The signals give logical pixels relative to the view; handlers and page get physical ones,
    // so (120, 40) at scale 2 becomes (240, 80).
    e.position = PhysicalPosition{drop.x * s, drop.y * s};
    deliver(e);
    if (const auto shell = shell_.lock()) {
        const nlohmann::json payload = {{"paths", drop.paths},
                                        {"position", {{"x", e.position.x}, {"y", e.position.y}}}};
        std::string text;
        try {
            // dump() throws on text that is not UTF-8. The native handlers have had the paths by
            // then; only the page misses the event.
            text = payload.dump();
        } catch (...) {
            return;  // a path that is not UTF-8 cannot travel as JSON text
        }
        shell->emit_to(config_.label, file_drop_event, text);
    }
}

// Passes name and payload to the page's function as arguments, not pasted into script text, so no
// character in them needs escaping. If the page has not set up its bridge yet, the function finds
// none and the event is lost.
void GtkShellWindow::deliver_to_page(std::string_view event, std::string_view payload) {
    WebKitWebView* view = this->view();
    if (view == nullptr) return;
    const std::string name(event);
    const std::string json(payload);
    // A GVariant string must be valid UTF-8, so an event that is not is dropped here.
    if (!g_utf8_validate(name.c_str(), -1, nullptr) || !g_utf8_validate(json.c_str(), -1, nullptr)) return;
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "event", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(json.c_str()));
    // The call takes over the floating variant, and -1 says that the function body ends at its
    // null character. Without a callback, a script error on the page is not reported back.
    webkit_web_view_call_async_javascript_function(view, page_event_function, -1, g_variant_builder_end(&arguments),
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Checks a page's call, turns it into an Invocation and offers it to the shell's own commands,
// then to the program's. The PendingReply is made first, so that each way out, early or late,
// leads to an answer.
void GtkShellWindow::handle_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>(main_, reply);
    const auto shell = shell_.lock();
    if (!shell) {
        pending->send(Answer::failure(std::string(application_ended)));
        return;
    }
    // With exceptions turned off, a parse error gives a discarded value. The expected shape is
    // {"cmd": "name", "args": {...}}. contains() must come before call["cmd"], because on a const
    // object that operator requires the key to be there.
    const auto call = nlohmann::json::parse(value_text(value), nullptr, false);
    if (call.is_discarded() || !call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
        pending->send(Answer::failure("malformed command call"));
        return;
    }
    const std::string command = call["cmd"].get<std::string>();
    // Only the program's own pages reach the commands, not a page the view was taken to.
    const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
    if (uri == nullptr || !is_own_page(*shell, uri)) {
        pending->send(Answer::failure(not_allowed_message(command)));
        return;
    }

    Invocation invocation;
    invocation.command = command;
    invocation.webview = CallingWebview{config_.label, shared_from_this()};
    const auto args = call.find("args");
    // Missing or null arguments become an empty object. Another value, an array for instance, is
    // passed on as it is.
    invocation.body = args == call.end() || args->is_null() ? nlohmann::json::object() : *args;
    // The channel shares ownership of the pending reply, so a command may keep it and answer after
    // this method has returned. When the last copy goes without an answer, the destructor answers
    // for it.
    invocation.answer = AnswerChannel([pending](Answer answer) { pending->send(std::move(answer)); });
    invocation.app = shell;
    try {
        // The shell's commands come first, so a program command with the name of one it answers is
        // not reached. The invocation is moved only in the second step, after the shell has
        // declined it; `command` was copied earlier because the message below still needs it.
        const bool handled = answer_shell_call(*shell, invocation) ||
                             (shell->invoke_handler() && shell->invoke_handler()(std::move(invocation)));
        if (!handled) pending->send(Answer::failure(command_not_found_message(command)));
    } catch (const std::exception& e) {
        // If the handler had already answered before it threw, send() drops this second answer.
        pending->send(Answer::failure(e.what()));
    } catch (...) {
        pending->send(Answer::failure("the command failed"));
    }
}

// ---------------------------------------------------------------------------------------------
// Operations.

template <class T>
ShellResult<T> GtkShellWindow::on_main(std::move_only_function<ShellResult<T>()> work) const {
    // Runs the work through MainThread::call and hands back its result. The work is captured by
    // reference, so call() must not return before it has run. The check stands inside the posted
    // part because the window can be destroyed while the call waits its turn; work passed in here
    // may therefore use window_ without testing it.
    return main_->call<T>([this, &work]() -> ShellResult<T> {
        if (destroyed_ || window_ == nullptr) return std::unexpected(missing_window(config_.label));
        return work();
    });
}

// For work that cannot fail by itself: the one error it reports itself is that of the missing
// window.
ShellResult<> GtkShellWindow::on_main_void(std::move_only_function<void()> work) const {
    return on_main<void>([&]() -> ShellResult<> {
        work();
        return {};
    });
}

ShellResult<> GtkShellWindow::show() {
    return on_main_void([this] { gtk_widget_show(GTK_WIDGET(window_)); });
}

ShellResult<> GtkShellWindow::hide() {
    return on_main_void([this] { gtk_widget_hide(GTK_WIDGET(window_)); });
}

// Asks the window manager and does not wait. minimized_ changes when the window-state event
// arrives, so is_minimized() right after this may still say false; maximized_ follows in the same
// way.
ShellResult<> GtkShellWindow::minimize() {
    return on_main_void([this] { gtk_window_iconify(window_); });
}

ShellResult<> GtkShellWindow::unminimize() {
    return on_main_void([this] { gtk_window_deiconify(window_); });
}

ShellResult<> GtkShellWindow::maximize() {
    return on_main_void([this] { gtk_window_maximize(window_); });
}

ShellResult<> GtkShellWindow::unmaximize() {
    return on_main_void([this] { gtk_window_unmaximize(window_); });
}

// Uses the monitor the window is on, so centring does not carry it to another screen; the primary
// or first monitor serves when that one is unknown. All values are logical pixels, so no scale
// enters.
ShellResult<> GtkShellWindow::center() {
    return on_main<void>([this]() -> ShellResult<> {
        GtkWidget* widget = GTK_WIDGET(window_);
        GdkDisplay* display = gtk_widget_get_display(widget);
        GdkMonitor* monitor = nullptr;
        if (GdkWindow* gdk = gtk_widget_get_window(widget)) monitor = gdk_display_get_monitor_at_window(display, gdk);
        if (monitor == nullptr) monitor = primary_or_first(display);
        if (monitor == nullptr) return std::unexpected(std::string("no monitor to centre the window on"));
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        int width = 0, height = 0;
        gtk_window_get_size(window_, &width, &height);
        gtk_window_move(window_, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
        return {};
    });
}

ShellResult<> GtkShellWindow::set_focus() {
    return on_main_void([this] { present_now(); });
}

ShellResult<> GtkShellWindow::set_size(WindowSize size) {
    return on_main<void>([this, size]() -> ShellResult<> {
        // NaN would pass through std::clamp unchanged, and casting it to int is undefined, so it
        // is refused here together with the infinities.
        if (!std::isfinite(size.width) || !std::isfinite(size.height))
            return std::unexpected(std::string("invalid window size"));
        const double s = scale();
        const double width = size.unit == WindowSize::Unit::Logical ? size.width : size.width / s;
        const double height = size.unit == WindowSize::Unit::Logical ? size.height : size.height / s;
        // Physical sizes have been divided by the scale: 1601 at scale 2 is 800.5 and becomes 801.
        // The lower limit is there because gtk_window_resize demands a positive size, the upper
        // one keeps the cast within int.
        const int w = static_cast<int>(std::clamp(std::round(width), 1.0, 1.0e6));
        const int h = static_cast<int>(std::clamp(std::round(height), 1.0, 1.0e6));
        // GTK keeps a window the user cannot resize at its size request: the request moves along.
        if (!resizable_) gtk_widget_set_size_request(GTK_WIDGET(window_), w, h);
        gtk_window_resize(window_, w, h);
        return {};
    });
}

ShellResult<> GtkShellWindow::set_position(PhysicalPosition position) {
    return on_main_void([this, position] {
        const double s = scale();
        // Rounds down on both sides of zero, so positions left of or above the origin behave like
        // the others: at scale 2, 301 gives 150 and -3 gives -2.
        gtk_window_move(window_, to_i32(std::floor(position.x / s)), to_i32(std::floor(position.y / s)));
    });
}

ShellResult<> GtkShellWindow::set_resizable(bool on) {
    return on_main_void([this, on] {
        GtkWidget* widget = GTK_WIDGET(window_);
        if (on) {
            // -1 takes the size request away; left in place, it would be the smallest size the
            // user could shrink the window to.
            gtk_widget_set_size_request(widget, -1, -1);
        } else {
            int width = 0, height = 0;
            // The present size is made the request before resizing is turned off, as GTK would
            // otherwise shrink the window to what its content asks for.
            gtk_window_get_size(window_, &width, &height);
            gtk_widget_set_size_request(widget, width, height);
        }
        gtk_window_set_resizable(window_, on);
        // set_size reads this to know whether the size request has to move along.
        resizable_ = on;
    });
}

// Windows have no shadow of their own on X11.
ShellResult<> GtkShellWindow::set_shadow(bool) {
    // Goes through on_main all the same, so a destroyed window is reported here as elsewhere.
    return on_main_void([] {});
}

ShellResult<> GtkShellWindow::set_always_on_top(bool on) {
    return on_main_void([this, on] {
        gtk_window_set_keep_above(window_, on);
        // Records what was asked for; whether the window manager complies is not known here.
        keep_above_ = on;
    });
}

// Hands the move to the window manager, which follows the pointer from the stored press on. It
// needs that press's button, root position and time, so it fails until a button has been pressed
// on the view.
ShellResult<> GtkShellWindow::start_dragging() {
    return on_main<void>([this]() -> ShellResult<> {
        if (last_press_event_ == nullptr)
            return std::unexpected(std::string("no mouse button press on the window to move it with"));
        const GdkEventButton& press = last_press_event_->button;
        gtk_window_begin_move_drag(window_, static_cast<gint>(press.button), static_cast<gint>(press.x_root),
                                   static_cast<gint>(press.y_root), press.time);
        return {};
    });
}

namespace {

// One file drag out of a window, from its start to its end; owned by the signal handlers, freed
// at the drag's end.
struct FileDrag {
    // Borrowed, without a reference: it is the window's own widget.
    GtkWidget* source = nullptr;
    std::vector<std::string> uris;
    GdkPixbuf* icon = nullptr;
    int hot_x = 0;
    int hot_y = 0;
    FileDragEndHandler on_end;
    // Set by "drag-failed" and read at "drag-end", which GTK emits afterwards.
    bool failed = false;
    std::vector<gulong> handlers;

    ~FileDrag() {
        // The handlers sit on the window's widget, which outlives the drag. Left connected, they
        // would run at the next drag with a pointer to this freed record.
        for (const gulong id : handlers) g_signal_handler_disconnect(source, id);
        if (icon != nullptr) g_object_unref(icon);
    }
};

void file_drag_begin(GtkWidget*, GdkDragContext* context, gpointer data) {
    const auto* drag = static_cast<FileDrag*>(data);
    // Without an icon GTK shows its default one.
    if (drag->icon != nullptr) gtk_drag_set_icon_pixbuf(context, drag->icon, drag->hot_x, drag->hot_y);
}

void file_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint, gpointer data) {
    const auto* drag = static_cast<FileDrag*>(data);
    std::vector<gchar*> uris;
    // GTK copies the list and does not change the strings, so pointers into drag->uris are enough.
    // The list must end with a null pointer.
    for (const auto& uri : drag->uris) uris.push_back(const_cast<gchar*>(uri.c_str()));
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(selection, uris.data());
}

gboolean file_drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer data) {
    static_cast<FileDrag*>(data)->failed = true;
    return TRUE;  // no slide-back animation
}

void file_drag_end(GtkWidget* widget, GdkDragContext* context, gpointer data) {
    // Takes over the record that drag_files_out released, so it is freed on each way out of this
    // function.
    std::unique_ptr<FileDrag> drag(static_cast<FileDrag*>(data));
    // Only a drop the target accepted counts; Escape and a drop on nothing are cancels.
    const bool cancel = drag->failed || !gdk_drag_drop_succeeded(context);
    ShellResult<FileDragEnd> end;
    GdkDevice* device = gdk_drag_context_get_device(context);
    if (device == nullptr) {
        end = std::unexpected(std::string("the pointer position cannot be read"));
    } else {
        gint x = 0;
        gint y = 0;
        gdk_device_get_position(device, nullptr, &x, &y);
        GdkWindow* gdk = gtk_widget_get_window(widget);
        const int scale = gdk != nullptr ? gdk_window_get_scale_factor(gdk) : 1;
        // The pointer's place on the screen in physical pixels: (500, 300) at scale 2 is reported
        // as (1000, 600).
        end = FileDragEnd{cancel, PhysicalPosition{x * scale, y * scale}};
    }
    // The callback is moved out and the record freed before it is called. Its handlers are
    // disconnected by then, so the callback may start another drag without the old ones answering
    // it.
    auto on_end = std::move(drag->on_end);
    drag.reset();
    on_end(std::move(end));
}

}  // namespace

// GTK needs no preparation for a drag out, so this only reports whether one could be made.
ShellResult<> GtkShellWindow::prepare_file_drags() {
    return on_main<void>([this]() -> ShellResult<> {
        if (gtk_widget_get_display(GTK_WIDGET(window_)) == nullptr)
            return std::unexpected(std::string("no display for drag and drop"));
        return {};
    });
}

// Starts the drag and returns; the outcome comes later through on_end. When this returns a
// failure, on_end is not called, so the caller hears of each drag in one place. References suffice
// in the capture because on_main waits for the work.
ShellResult<> GtkShellWindow::drag_files_out(FileDragRequest request, FileDragEndHandler on_end) {
    return on_main<void>([this, &request, &on_end]() -> ShellResult<> {
        auto drag = std::make_unique<FileDrag>();
        drag->source = GTK_WIDGET(window_);
        for (const auto& path : request.paths) {
            GError* error = nullptr;
            // Needs an absolute path. One path that cannot be converted ends the whole request,
            // before a handler is connected or a drag begun.
            gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
            if (uri == nullptr) {
                // Copied into a string of its own because the message dies with the error on the
                // next line.
                std::string text = error != nullptr ? error->message : "the path cannot be written as a URI";
                g_clear_error(&error);
                return std::unexpected(text);
            }
            drag->uris.emplace_back(uri);
            g_free(uri);
        }
        if (request.image) {
            const auto& image = *request.image;
            GBytes* pixels = g_bytes_new(image.rgba.data(), image.rgba.size());
            // As with the window's icon, the byte count must fit the dimensions exactly. An image
            // that does not fit costs only the picture: on_image_error is told and the drag goes
            // on.
            const bool sized = image.width > 0 && image.height > 0 &&
                               image.rgba.size() == static_cast<std::size_t>(image.width) * image.height * 4;
            drag->icon = sized ? gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                           image.height, image.width * 4)
                               : nullptr;
            g_bytes_unref(pixels);
            drag->hot_x = image.hot_x;
            drag->hot_y = image.hot_y;
            if (drag->icon == nullptr && request.on_image_error)
                request.on_image_error("the drag image cannot be made into a pixbuf");
        }
        drag->on_end = std::move(on_end);
        // Kept because `drag` is empty after the release below, while the failure path still needs
        // the record.
        FileDrag* raw = drag.get();
        GtkWidget* source = drag->source;
        // The ids are kept for the destructor. The handlers must be in place before the drag
        // starts, since GTK emits "drag-begin" from within the starting call.
        drag->handlers = {
            g_signal_connect(source, "drag-begin", G_CALLBACK(&file_drag_begin), raw),
            g_signal_connect(source, "drag-data-get", G_CALLBACK(&file_drag_data_get), raw),
            g_signal_connect(source, "drag-failed", G_CALLBACK(&file_drag_failed), raw),
        };
        GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add_uri_targets(targets, 0);
        const GdkDragAction action = request.mode == FileDragMode::copy ? GDK_ACTION_COPY : GDK_ACTION_MOVE;
        // From here the end handler owns the drag.
        drag->handlers.push_back(g_signal_connect(source, "drag-end", G_CALLBACK(&file_drag_end), drag.release()));
        // Button 1 and the stored press tell GTK which pointer holds the drag; the coordinates -1
        // and -1 leave the starting point to GTK.
        GdkDragContext* context =
            gtk_drag_begin_with_coordinates(source, targets, action, 1, last_press_event_, -1, -1);
        gtk_target_list_unref(targets);
        if (context == nullptr) {
            // Never started: no end will come.
            std::unique_ptr<FileDrag> unused(raw);
            // The caller learns of this failure from the return value, not from the callback.
            unused->on_end = nullptr;
            return std::unexpected(std::string("the drag could not start"));
        }
        return {};
    });
}

ShellResult<> GtkShellWindow::set_ignore_cursor_events(bool on) {
    return on_main<void>([this, on]() -> ShellResult<> {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        if (gdk == nullptr) return std::unexpected(std::string("the window has no native window"));
        // An empty region and a null one mean opposite things: with the empty one no part of the
        // window takes the pointer and clicks go to what lies beneath; null removes the shape, and
        // the whole window takes input again.
        if (on) {
            cairo_region_t* nothing = cairo_region_create();
            gdk_window_input_shape_combine_region(gdk, nothing, 0, 0);
            cairo_region_destroy(nothing);
        } else {
            gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
        }
        return {};
    });
}

ShellResult<> GtkShellWindow::eval(std::string_view script) {
    const std::string text(script);
    return on_main_void([this, text] {
        // Starts the script and does not wait for it. With no callback its result and its errors
        // are dropped, so success here means just that the window existed.
        webkit_web_view_evaluate_javascript(view_, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    });
}

ShellResult<> GtkShellWindow::popup_menu(const Menu& menu, double x, double y) {
    return on_main<void>([this, &menu, x, y]() -> ShellResult<> {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        if (gdk == nullptr) return std::unexpected(std::string("the window has no native window"));
        // The caller's reference comes with the menu; the idle step after the close destroys the
        // widget and gives that reference back.
        GtkWidget* popup = make_gtk_menu(shell_, menu);
        // The menu lives until it closes; an item's activation comes after the close.
        g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                             g_idle_add(
                                 +[](gpointer data) -> gboolean {
                                     gtk_widget_destroy(GTK_WIDGET(data));
                                     g_object_unref(data);
                                     return G_SOURCE_REMOVE;
                                 },
                                 shell);
                         }),
                         nullptr);
        // The place is in logical pixels relative to the window, as a rectangle of one pixel whose
        // corner the menu's corner meets. Negative values are moved to the edge: (-5, 12.6)
        // becomes (0, 13).
        const GdkRectangle at{static_cast<int>(std::lround(std::max(0.0, x))),
                              static_cast<int>(std::lround(std::max(0.0, y))), 1, 1};
        // The stored press gives GTK the device and time for grabbing the pointer; without a press
        // it is null.
        gtk_menu_popup_at_rect(GTK_MENU(popup), gdk, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                               last_press_event_);
        return {};
    });
}

// Asks GTK itself, not visible_. A minimised window still counts as visible, since it has not been
// hidden.
ShellResult<bool> GtkShellWindow::is_visible() const {
    return on_main<bool>(
        [this]() -> ShellResult<bool> { return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE; });
}

ShellResult<bool> GtkShellWindow::is_minimized() const {
    return on_main<bool>([this]() -> ShellResult<bool> { return minimized_.load(); });
}

ShellResult<bool> GtkShellWindow::is_maximized() const {
    return on_main<bool>([this]() -> ShellResult<bool> { return maximized_.load(); });
}

ShellResult<bool> GtkShellWindow::is_focused() const {
    return on_main<bool>([this]() -> ShellResult<bool> { return gtk_window_is_active(window_) != FALSE; });
}

ShellResult<bool> GtkShellWindow::is_always_on_top() const {
    return on_main<bool>([this]() -> ShellResult<bool> { return keep_above_.load(); });
}

ShellResult<PhysicalPosition> GtkShellWindow::outer_position() const {
    return on_main<PhysicalPosition>([this]() -> ShellResult<PhysicalPosition> {
        const Rect frame = physical(outer_frame(window_), scale());
        return PhysicalPosition{frame.x, frame.y};
    });
}

ShellResult<PhysicalSize> GtkShellWindow::outer_size() const {
    return on_main<PhysicalSize>([this]() -> ShellResult<PhysicalSize> {
        const Rect frame = physical(outer_frame(window_), scale());
        return PhysicalSize{frame.width, frame.height};
    });
}

ShellResult<PhysicalPosition> GtkShellWindow::inner_position() const {
    return on_main<PhysicalPosition>([this]() -> ShellResult<PhysicalPosition> {
        const int s = scale();
        GtkWidget* widget = GTK_WIDGET(window_);
        GdkWindow* gdk = gtk_widget_get_window(widget);
        int x = 0, y = 0;
        // Once the window is mapped, this is the screen position of its content, inside the window
        // manager's frame; outer_position gives the frame's corner instead.
        if (gdk != nullptr && gtk_widget_get_mapped(widget)) gdk_window_get_origin(gdk, &x, &y);
        else gtk_window_get_position(window_, &x, &y);
        return PhysicalPosition{to_i32(double(x) * s), to_i32(double(y) * s)};
    });
}

ShellResult<PhysicalSize> GtkShellWindow::inner_size() const {
    return on_main<PhysicalSize>([this]() -> ShellResult<PhysicalSize> {
        const int s = scale();
        int w = 0, h = 0;
        // The content's size without decorations, whether the window is mapped or not.
        gtk_window_get_size(window_, &w, &h);
        return PhysicalSize{to_u32(double(w) * s), to_u32(double(h) * s)};
    });
}

ShellResult<double> GtkShellWindow::scale_factor() const {
    return on_main<double>([this]() -> ShellResult<double> {
        // Asks GTK directly, so it is right even when the scale has changed and no configure event
        // has updated scale_ yet.
        return static_cast<double>(std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_))));
    });
}

ShellResult<std::string> GtkShellWindow::title() const {
    return on_main<std::string>([this]() -> ShellResult<std::string> {
        const char* t = gtk_window_get_title(window_);
        return std::string(t != nullptr ? t : "");
    });
}

ShellResult<WindowTheme> GtkShellWindow::theme() const {
    // The theme the window was configured with, not the one the desktop uses.
    return on_main<WindowTheme>([this]() -> ShellResult<WindowTheme> { return config_.theme; });
}

ShellResult<std::optional<Monitor>> GtkShellWindow::current_monitor() const {
    return on_main<std::optional<Monitor>>([this]() -> ShellResult<std::optional<Monitor>> {
        GtkWidget* widget = GTK_WIDGET(window_);
        GdkDisplay* display = gtk_widget_get_display(widget);
        GdkWindow* gdk = gtk_widget_get_window(widget);
        GdkMonitor* monitor = gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
        // An unknown monitor is an empty optional, not a failure; a failure here means that the
        // window is gone.
        if (monitor == nullptr) return std::optional<Monitor>{};
        return std::optional<Monitor>(to_monitor(display, monitor));
    });
}

ShellResult<std::optional<Monitor>> GtkShellWindow::primary_monitor() const {
    return on_main<std::optional<Monitor>>([this]() -> ShellResult<std::optional<Monitor>> {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
        // Does not fall back to the first monitor as primary_or_first does: the caller is told
        // when none is marked as primary.
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (monitor == nullptr) return std::optional<Monitor>{};
        return std::optional<Monitor>(to_monitor(display, monitor));
    });
}

ShellResult<std::vector<Monitor>> GtkShellWindow::available_monitors() const {
    return on_main<std::vector<Monitor>>([this]() -> ShellResult<std::vector<Monitor>> {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
        std::vector<Monitor> all;
        const int count = gdk_display_get_n_monitors(display);
        for (int i = 0; i < count; ++i) all.push_back(to_monitor(display, gdk_display_get_monitor(display, i)));
        return all;
    });
}

// The lock allows registering from another thread while deliver() copies the list. Events sent
// before the registration are not repeated.
void GtkShellWindow::on_event(WindowEventHandler handler) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
}

// Works without the main thread, because it reads just the atomic flag. The const cast is needed
// as shared_from_this() yields a pointer to const here, while the handle also changes the window.
// The handle keeps it weakly and does not prolong its life.
ShellResult<std::shared_ptr<NativeHandle>> GtkShellWindow::native_handle() const {
    if (destroyed_) return std::unexpected(missing_window(config_.label));
    auto self = std::const_pointer_cast<GtkShellWindow>(shared_from_this());
    return std::shared_ptr<NativeHandle>(std::make_shared<GtkNativeHandle>(std::move(self)));
}

GtkWidget* make_gtk_menu(const std::weak_ptr<GtkShell>& shell, const Menu& menu) {
    GtkWidget* popup = gtk_menu_new();
    // A new widget has a floating reference; sinking it gives the caller a real one, to be
    // released when the menu is done with, as popup_menu does.
    g_object_ref_sink(popup);
    for (const auto& item : menu.items) {
        GtkWidget* entry = nullptr;
        switch (item.kind) {
        case MenuItem::Kind::Separator: entry = gtk_separator_menu_item_new(); break;
        case MenuItem::Kind::Text: entry = gtk_menu_item_new_with_label(item.text.c_str()); break;
        case MenuItem::Kind::Check:
            entry = gtk_check_menu_item_new_with_label(item.text.c_str());
            // Setting the mark emits "activate": it is set before the handler is connected.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), item.checked);
            break;
        }
        // Separators cannot be chosen, so they get no handler. For the others the connection owns
        // the item's data.
        if (item.kind != MenuItem::Kind::Separator) {
            gtk_widget_set_sensitive(entry, item.enabled);
            g_signal_connect_data(entry, "activate", G_CALLBACK(&on_menu_item_activate),
                                  new MenuItemData{shell, item.id}, &free_menu_item, GConnectFlags{});
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(popup), entry);
    }
    // For a GtkMenu this shows the items and not the menu itself, which appears when the caller
    // pops it up.
    gtk_widget_show_all(popup);
    return popup;
}

}  // namespace vantorel::platform::gtk
