#include "platform/gtk/gtk_shell.hpp"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>
#include <spawn.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <X11/Xlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "platform/desktop_launcher.hpp"
#include "platform/errno_text.hpp"
#include "platform/gtk/gtk_dialogs.hpp"
#include "platform/gtk/gtk_window.hpp"
#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/status_notifier.hpp"
#include "platform/gtk/x11_close_request.hpp"
#include "platform/gtk/x11_desktop.hpp"
#include "platform/key_table.hpp"
#include "platform/scheme_response.hpp"

extern char** environ;

namespace vantorel::platform::gtk {

namespace {

namespace fs = std::filesystem;

using WeakShell = std::weak_ptr<GtkShell>;

void free_weak_shell(gpointer data) { delete static_cast<WeakShell*>(data); }
void free_weak_shell_closure(gpointer data, GClosure*) { delete static_cast<WeakShell*>(data); }
std::shared_ptr<GtkShell> shell_of(gpointer data) { return static_cast<WeakShell*>(data)->lock(); }

void write_diagnostic(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Styles of the windows' theme classes: GTK 3 has no theme per window.
constexpr const char* window_styles =
    "window.vantorel-dark { background-color: #15171a; color: #e6e6e6; }"
    "window.vantorel-light { background-color: #ffffff; color: #1a1a1a; }"
    "window.vantorel-transparent { background-color: transparent; }";

// ---------------------------------------------------------------------------------------------
// The schemes.

void finish(WebKitURISchemeRequest* request, const SchemeResponse& response) {
    GInputStream* stream = nullptr;
    gint64 length = static_cast<gint64>(response.body_length());
    if (response.file && response.file->offset == 0 && response.status == 200) {
        // A whole file is streamed from the descriptor opened at the check (a copy, so that the
        // stream owns its own); WebKit reads it off the main thread.
        const int fd = response.file->fd ? ::fcntl(response.file->fd->get(), F_DUPFD_CLOEXEC, 0) : -1;
        if (fd < 0) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED,
                                                ("cannot read " + response.file->path.string()).c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        stream = g_unix_input_stream_new(fd, TRUE);
    } else {
        auto body = read_response_body(response);
        if (!body) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, body.error().c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        GBytes* bytes = g_bytes_new(body->data(), body->size());
        stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        length = static_cast<gint64>(body->size());
    }
    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
    if (!response.media_type.empty()) webkit_uri_scheme_response_set_content_type(answer, response.media_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
}

void refuse(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, std::string(application_ended).c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto shell = shell_of(data);
    if (!shell) return refuse(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    finish(request, answer_page_request(uri != nullptr ? uri : "", shell->launch().pages,
                                        shell->config()->content_security_policy));
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto shell = shell_of(data);
    if (!shell) return refuse(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<std::string_view> range;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        if (const char* value = soup_message_headers_get_one(headers, "Range")) range = value;
    }
    finish(request, answer_asset_request(uri != nullptr ? uri : "", shell->asset_scope(), range));
}

// ---------------------------------------------------------------------------------------------
// Automation: a WebDriver's browsing context is the main window's view.

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    const auto shell = shell_of(data);
    if (!shell) return nullptr;
    auto window = std::dynamic_pointer_cast<GtkShellWindow>(shell->get_window("main"));
    return window ? window->view() : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    const auto shell = shell_of(data);
    if (!shell) return;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, shell->config()->product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    if (std::sscanf(shell->config()->version.c_str(), "%u.%u.%u", &major, &minor, &micro) >= 1)
        webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                            static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect_data(session, "create-web-view", G_CALLBACK(&on_create_web_view), new WeakShell(shell),
                          &free_weak_shell_closure, GConnectFlags{});
}

// ---------------------------------------------------------------------------------------------
// Global shortcuts.

struct BoundKey {
    WeakShell shell;
    Hotkey hotkey;
};

void on_key(const char*, void* data) {
    const auto* key = static_cast<BoundKey*>(data);
    if (const auto shell = key->shell.lock()) shell->shortcut_pressed(key->hotkey);
}

void free_bound_key(gpointer data) { delete static_cast<BoundKey*>(data); }

// ---------------------------------------------------------------------------------------------
// The tray icon's image: a PNG in the application's private runtime folder.

std::expected<fs::path, std::string> write_tray_icon(const std::string& identifier, const Image& icon) {
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4)
        return std::unexpected(std::string("the window icon is not an RGBA image"));
    const auto folder = single_instance_folder(identifier);
    if (!folder) return std::unexpected(folder.error());
    const fs::path file = *folder / "vantorel-tray.png";
    const fs::path partial = *folder / "vantorel-tray.png.partial";
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    GError* error = nullptr;
    const gboolean saved = gdk_pixbuf_save(pixbuf, partial.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string message = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) g_error_free(error);
        return std::unexpected("cannot write the tray icon: " + message);
    }
    std::error_code ec;
    fs::rename(partial, file, ec);
    if (ec) return std::unexpected("cannot write the tray icon: " + ec.message());
    return file;
}

// Whether the default icon theme searches `folder` already.
bool icon_theme_has_folder(const std::string& folder) {
    gchar** paths = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &paths, &count);
    bool found = false;
    for (gint i = 0; i < count && !found; ++i) found = folder == paths[i];
    g_strfreev(paths);
    return found;
}

void spawn_self(const std::vector<std::string>& args) {
    std::vector<std::string> copy = args.empty() ? std::vector<std::string>{"/proc/self/exe"} : args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ);
    if (rc != 0) write_diagnostic(fmt::format("[Vantorel startup] restart failed: {}", errno_text(rc)));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tray.

class GtkShellTray final : public Tray {
public:
    GtkShellTray(std::string id, WeakShell shell, std::shared_ptr<MainThread> main)
        : id_(std::move(id)), shell_(std::move(shell)), main_(std::move(main)) {}

    const std::string& id() const override { return id_; }

    ShellResult<> set_menu(Menu menu) override {
        return main_->call<void>([this, &menu]() -> ShellResult<> {
            if (item_ == nullptr && indicator_ == nullptr) return std::unexpected("tray " + id_ + " does not exist");
            GtkWidget* gtk_menu = make_gtk_menu(shell_, menu);
            if (item_ != nullptr) item_->set_menu(menu);
            else app_indicator_set_menu(indicator_, GTK_MENU(gtk_menu));
            drop_menu();
            menu_ = gtk_menu;
            return {};
        });
    }

    // Main thread. The item of our own when the desktop has a StatusNotifierWatcher; an
    // AppIndicator otherwise (it opens the menu on every click and has no tooltip).
    void create(const TrayConfig& config, const std::optional<fs::path>& icon) {
        menu_ = make_gtk_menu(shell_, config.menu);
        auto item = StatusNotifierItem::create(id_, config.tooltip, config.icon, config.menu, handlers());
        if (item) {
            item_ = std::move(*item);
            return;
        }
        write_diagnostic(fmt::format("[Vantorel shell] the tray icon is an AppIndicator ({}): every click opens its "
                                     "menu and it has no tooltip",
                                     item.error()));
        const std::string icon_name = icon ? icon->stem().string() : std::string();
        indicator_ = app_indicator_new(id_.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (icon) {
            // Debian's libayatana-appindicator 0.5 looks for the theme folder among the icon theme's
            // folders each time its stand-in status icon (no tray host) changes, with a loop that
            // runs past the end of their list while the folder is not in it yet: it is put there
            // first, so that the loop finds it.
            const std::string folder = icon->parent_path().string();
            if (!icon_theme_has_folder(folder)) gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), folder.c_str());
            app_indicator_set_icon_theme_path(indicator_, folder.c_str());
        }
        // AppIndicator has no tooltip; the title stands in for it.
        app_indicator_set_title(indicator_, config.tooltip.c_str());
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    }

    void destroy() {
        item_.reset();
        if (indicator_ != nullptr) {
            app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator_);
        }
        drop_menu();
        indicator_ = nullptr;
    }

    // The bus name of the item of our own; empty for an AppIndicator.
    std::string status_notifier_name() const {
        return main_->call<std::string>([this]() -> ShellResult<std::string> {
                        return item_ != nullptr ? item_->bus_name() : std::string();
                    })
            .value_or(std::string());
    }

private:
    // A menu that is open lets go of the pointer before it goes.
    void drop_menu() {
        if (menu_ == nullptr) return;
        gtk_menu_popdown(GTK_MENU(menu_));
        g_object_unref(menu_);
        menu_ = nullptr;
    }

    StatusNotifierHandlers handlers() {
        StatusNotifierHandlers out;
        out.on_event = [weak = shell_](const TrayEvent& event) {
            const auto shell = weak.lock();
            if (shell && shell->tray_handler()) shell->tray_handler()(*shell, event);
        };
        out.on_menu_item = [weak = shell_](const std::string& id) {
            const auto shell = weak.lock();
            if (shell && shell->menu_handler()) shell->menu_handler()(*shell, id);
        };
        // The right click: the menu at the screen position the host names.
        out.on_context_menu = [this](std::int32_t x, std::int32_t y) {
            GdkScreen* screen = gdk_screen_get_default();
            if (menu_ == nullptr || screen == nullptr) return;
            GdkRectangle at{x, y, 1, 1};
            gtk_menu_popup_at_rect(GTK_MENU(menu_), gdk_screen_get_root_window(screen), &at, GDK_GRAVITY_NORTH_WEST,
                                   GDK_GRAVITY_NORTH_WEST, nullptr);
        };
        return out;
    }

    std::string id_;
    WeakShell shell_;
    std::shared_ptr<MainThread> main_;
    std::unique_ptr<StatusNotifierItem> item_;  // main thread
    AppIndicator* indicator_ = nullptr;         // main thread
    GtkWidget* menu_ = nullptr;                 // main thread
};

std::string GtkShell::tray_status_notifier_name(std::string_view id) const {
    const auto tray = std::dynamic_pointer_cast<GtkShellTray>(tray_by_id(id));
    return tray ? tray->status_notifier_name() : std::string();
}

// ---------------------------------------------------------------------------------------------
// Building and running.

GtkShell::GtkShell(AppConfig config, ShellLaunch launch) : config_(std::move(config)), launch_(std::move(launch)) {}

GtkShell::~GtkShell() { shutdown(); }

void GtkShell::shutdown() {
    if (instance_) instance_->release();
    runtime_.shutdown();
}

bool GtkShell::development_frontend() {
#ifdef VANTOREL_DEV_FRONTEND
    return true;
#else
    return false;
#endif
}

ShellResult<> GtkShell::open_display() {
    static bool opened = false;
    if (opened) return {};
    // Under Wayland windows cannot be placed, keybinder does not work and keep-above is unreliable.
    ::setenv("GDK_BACKEND", "x11", 1);
    // The polling threads talk to the X server on connections of their own.
    XInitThreads();
    if (g_get_prgname() == nullptr) g_set_prgname(config_.main_binary_name.c_str());
    g_set_application_name(config_.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return std::unexpected(
            fmt::format("cannot open the display {}", display != nullptr ? display : "(DISPLAY is not set)"));
    }
    opened = true;
    // 3ds Max is asked to close through its windows on this display.
    install_window_close_requester();
    GdkDisplay* display = gdk_display_get_default();
    set_x11_display_name(display != nullptr ? gdk_display_get_name(display) : "");
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, window_styles, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    return {};
}

void GtkShell::create_web_context() {
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const std::string page(page_scheme);
    const std::string asset(asset_scheme);
    webkit_web_context_register_uri_scheme(context, page.c_str(), &on_page_request, new WeakShell(weak_from_this()),
                                           &free_weak_shell);
    webkit_web_context_register_uri_scheme(context, asset.c_str(), &on_asset_request,
                                           new WeakShell(weak_from_this()), &free_weak_shell);
    // Secure and CORS-enabled, or fetch() refuses the schemes.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const auto& scheme : {page, asset}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }
    if (launch_.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect_data(context, "automation-started", G_CALLBACK(&on_automation_started),
                              new WeakShell(weak_from_this()), &free_weak_shell_closure, GConnectFlags{});
    }
    web_context_ = context;
}

ShellResult<> GtkShell::create_window(const WindowConfig& declaration) {
    auto window = std::make_shared<GtkShellWindow>(weak_from_this(), main_, declaration);
    const std::string uri = development_frontend() ? config_.dev_url + declaration.url : page_url(declaration.url);
    window->create(static_cast<WebKitWebContext*>(web_context_), launch_.automation, uri, config_.window_icon);
    std::lock_guard lock(mutex_);
    windows_.push_back(std::move(window));
    return {};
}

ShellResult<std::shared_ptr<GtkShell>> GtkShell::build(ShellBuilder builder, const AppConfig& config,
                                                       ShellLaunch launch) {
    auto shell = std::shared_ptr<GtkShell>(new GtkShell(config, std::move(launch)));
    shell->single_instance_ = std::move(builder.single_instance_callback());
    shell->menu_handler_ = std::move(builder.menu_handler());
    shell->tray_handler_ = std::move(builder.tray_handler());
    shell->invoke_handler_ = std::move(builder.invoke());

    if (shell->single_instance_) {
        auto claim = SingleInstance::acquire(config.identifier,
                                             InstanceMessage{shell->launch_.start.args, shell->launch_.start.cwd});
        if (!claim) return std::unexpected(claim.error());
        if (!*claim) {
            // A second start: the running instance has the arguments; no window is created.
            shell->forwarded_ = true;
            return shell;
        }
        shell->instance_ = std::move(*claim);
    }

    if (auto opened = shell->open_display(); !opened) {
        shell->shutdown();
        return std::unexpected(opened.error());
    }
    shell->main_ = std::make_shared<MainThread>();
    shell->create_web_context();
    for (const auto& window : config.windows) {
        if (auto created = shell->create_window(window); !created) {
            shell->close_everything();
            shell->shutdown();
            return std::unexpected(created.error());
        }
    }
    for (const auto& [type, adder] : builder.states()) {
        if (!adder(shell->states_)) {
            shell->close_everything();
            shell->shutdown();
            return std::unexpected("state " + std::string(type.name()) + " is managed already");
        }
    }
    if (shell->instance_) {
        shell->instance_->serve([weak = WeakShell(shell)](InstanceMessage message) {
            if (const auto self = weak.lock()) self->receive_second_start(std::move(message));
        });
    }
    if (auto& hook = builder.setup_hook()) {
        ShellResult<> done;
        try {
            done = hook(*shell);
        } catch (const std::exception& e) {
            done = std::unexpected(std::string(e.what()));
        }
        if (!done) {
            shell->close_everything();
            shell->shutdown();
            return std::unexpected(done.error());
        }
    }
    return shell;
}

void GtkShell::receive_second_start(InstanceMessage message) {
    main_->post([weak = weak_from_this(), message = std::move(message)]() mutable {
        const auto self = weak.lock();
        if (!self || !self->single_instance_) return;
        try {
            self->single_instance_(*self, std::move(message.args), std::move(message.cwd));
        } catch (...) {
            // The running instance goes on whatever the callback did.
        }
    });
}

int GtkShell::run(RunEventHandler on_event) {
    if (forwarded_) return 0;
    if (!exit_requested_) {
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        loop_ = loop;
        // An exit asked for while the loop was being entered is seen by the loop's first turn.
        main_->post([weak = weak_from_this()] {
            const auto self = weak.lock();
            if (self && self->exit_requested_) self->end_loop();
        });
        // A session that ends (logout, shutdown, `kill`) or Ctrl-C in a terminal asks with a
        // signal: it takes the same exit path as the tray's quit, so the exit handlers run.
        const auto on_signal = [](gpointer data) -> gboolean {
            static_cast<GtkShell*>(data)->exit(0);
            return G_SOURCE_CONTINUE;
        };
        const guint on_term = g_unix_signal_add(SIGTERM, on_signal, this);
        const guint on_int = g_unix_signal_add(SIGINT, on_signal, this);
        g_main_loop_run(loop);
        g_source_remove(on_term);
        g_source_remove(on_int);
        loop_ = nullptr;
        g_main_loop_unref(loop);
    }
    main_->end();
    const int code = exit_code_.load();
    if (on_event) {
        try {
            on_event(*this, RunEvent{RunEvent::Kind::Exit, code});
        } catch (...) {
            // The program ends with its code whatever the callback did.
        }
    }
    close_everything();
    return code;
}

void GtkShell::end_loop() {
    if (loop_ != nullptr) g_main_loop_quit(static_cast<GMainLoop*>(loop_));
}

void GtkShell::close_everything() {
    if (closed_ || !main_ || !main_->is_current()) return;
    closed_ = true;
    if (instance_) instance_->release();
    for (const auto& [hotkey, accelerator] : bound_) keybinder_unbind_all(accelerator.c_str());
    bound_.clear();
    std::vector<std::shared_ptr<GtkShellTray>> trays;
    std::vector<std::shared_ptr<GtkShellWindow>> windows;
    {
        std::lock_guard lock(mutex_);
        trays.swap(trays_);
        windows = windows_;
    }
    for (const auto& tray : trays) tray->destroy();
    for (const auto& window : windows) window->destroy();
    // Lets GTK and WebKit finish what the destruction queued, without waiting for anything new.
    for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
    if (web_context_ != nullptr) g_object_unref(web_context_);
    web_context_ = nullptr;
}

void GtkShell::forget_window(const GtkShellWindow* window) {
    std::lock_guard lock(mutex_);
    std::erase_if(windows_, [&](const auto& w) { return w.get() == window; });
}

// ---------------------------------------------------------------------------------------------
// The application handle.

void GtkShell::emit(std::string_view event, std::string_view payload) noexcept {
    try {
        if (!main_) return;
        main_->post([weak = weak_from_this(), event = std::string(event), payload = std::string(payload)] {
            const auto self = weak.lock();
            if (!self) return;
            std::vector<std::shared_ptr<GtkShellWindow>> windows;
            {
                std::lock_guard lock(self->mutex_);
                windows = self->windows_;
            }
            for (const auto& w : windows) w->deliver_to_page(event, payload);
        });
    } catch (...) {
        // Emitting never fails the emitter.
    }
}

void GtkShell::emit_to(std::string_view label, std::string_view event, std::string_view payload) noexcept {
    try {
        if (!main_) return;
        main_->post([weak = weak_from_this(), label = std::string(label), event = std::string(event),
                     payload = std::string(payload)] {
            const auto self = weak.lock();
            if (!self) return;
            std::vector<std::shared_ptr<GtkShellWindow>> windows;
            {
                std::lock_guard lock(self->mutex_);
                windows = self->windows_;
            }
            for (const auto& w : windows) {
                if (w->label() == label) w->deliver_to_page(event, payload);
            }
        });
    } catch (...) {
        // Emitting never fails the emitter.
    }
}

WindowPtr GtkShell::get_window(std::string_view label) const {
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_) {
        if (w->label() == label && !w->destroyed()) return w;
    }
    return nullptr;
}

void GtkShell::exit(int code) {
    bool first = false;
    if (exit_requested_.compare_exchange_strong(first, true)) exit_code_ = code;
    if (!main_) return;
    main_->post([weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->end_loop();
    });
}

void GtkShell::restart() {
    if (!main_) return;
    main_->post([weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self) return;
        // The new process must find no running instance, or it would hand over to this one and end.
        if (self->instance_) self->instance_->release();
        spawn_self(self->launch_.start.args);
        self->exit(0);
    });
}

ShellResult<> GtkShell::run_on_main_thread(std::move_only_function<void()> task) {
    if (!main_) return std::unexpected(std::string(application_ended));
    return main_->run(std::move(task));
}

ShellResult<std::vector<TopLevelWindow>> GtkShell::top_level_windows() const { return list_top_level_windows(); }

ShellResult<> GtkShell::show_foreign_window_without_activating(std::uint64_t window) {
    return show_window_without_activating(window);
}

ShellResult<> GtkShell::place_foreign_window(std::uint64_t window, Rect rect) { return place_window_on_top(window, rect); }

ShellResult<std::optional<std::string>> GtkShell::pick_folder(std::string_view owner, std::string_view title) {
    return gtk::pick_folder(*main_, shell_window_by_label(*this, owner), std::string(title));
}

PickerResult<std::vector<std::string>> GtkShell::pick_files(std::string_view owner, std::string_view title,
                                                           const std::vector<FileFilter>& filters, bool multiple) {
    return gtk::pick_files(*main_, shell_window_by_label(*this, owner), std::string(title), filters, multiple);
}

PickerResult<std::vector<std::string>> GtkShell::pick_import_paths(std::string_view owner, std::string_view title,
                                                                   bool folders) {
    return gtk::pick_import_paths(*main_, shell_window_by_label(*this, owner), std::string(title), folders);
}

ShellResult<std::optional<std::string>> GtkShell::pick_save_file(std::string_view owner, const SaveFileRequest& request) {
    return gtk::pick_save_file(*main_, shell_window_by_label(*this, owner), request);
}

ShellResult<std::unique_ptr<ClipboardSession>> GtkShell::open_clipboard() { return gtk::open_clipboard(*main_); }

bool GtkShell::reveal_in_file_manager(const std::filesystem::path& path) {
    return DesktopLauncher().show_item_selected(path);
}

ShellResult<TrayPtr> GtkShell::create_tray(TrayConfig tray_config) {
    if (!main_) return std::unexpected(std::string(application_ended));
    return main_->call<TrayPtr>([this, &tray_config]() -> ShellResult<TrayPtr> {
        {
            std::lock_guard lock(mutex_);
            for (const auto& t : trays_) {
                if (t->id() == tray_config.id) return std::unexpected("tray " + tray_config.id + " exists already");
            }
        }
        std::optional<fs::path> icon;
        if (tray_config.icon) {
            auto written = write_tray_icon(config_.identifier, *tray_config.icon);
            if (!written) return std::unexpected(written.error());
            icon = *written;
        }
        auto tray = std::make_shared<GtkShellTray>(tray_config.id, weak_from_this(), main_);
        tray->create(tray_config, icon);
        std::lock_guard lock(mutex_);
        trays_.push_back(tray);
        return TrayPtr(tray);
    });
}

TrayPtr GtkShell::tray_by_id(std::string_view id) const {
    std::lock_guard lock(mutex_);
    for (const auto& t : trays_) {
        if (t->id() == id) return t;
    }
    return nullptr;
}

ShellResult<Menu> GtkShell::build_menu(std::vector<MenuItem> items) {
    for (const auto& item : items) {
        if (item.kind != MenuItem::Kind::Separator && item.id.empty())
            return std::unexpected("menu item \"" + item.text + "\" has no id");
    }
    return Menu{std::move(items)};
}

ShellResult<> GtkShell::add_global_shortcut(ShortcutHandler handler) {
    if (!main_) return std::unexpected(std::string(application_ended));
    return main_->call<void>([this, &handler]() -> ShellResult<> {
        if (shortcut_handler_) return std::unexpected(std::string("the global shortcut facility is added already"));
        static bool initialised = false;
        if (!initialised) {
            keybinder_init();
            // The keysym's own key with exactly the modifiers named: no shift level is worked out.
            keybinder_set_use_cooked_accelerators(FALSE);
            initialised = true;
        }
        shortcut_handler_ = std::move(handler);
        return {};
    });
}

ShellResult<> GtkShell::register_shortcut(const Hotkey& hotkey) {
    if (!main_) return std::unexpected(std::string(application_ended));
    return main_->call<void>([this, &hotkey]() -> ShellResult<> {
        if (!shortcut_handler_) return std::unexpected(std::string("the global shortcut facility is not added"));
        const auto accelerator = shortcut_accelerator(hotkey);
        if (!accelerator) return std::unexpected("unsupported key " + hotkey.code);
        if (bound_.contains(hotkey)) return std::unexpected("hotkey " + *accelerator + " is already registered");
        auto* key = new BoundKey{weak_from_this(), hotkey};
        if (!keybinder_bind_full(accelerator->c_str(), &on_key, key, &free_bound_key)) {
            delete key;  // a binding that failed is dropped without its release function
            return std::unexpected("hotkey " + *accelerator + " is held by another program");
        }
        bound_.emplace(hotkey, *accelerator);
        return {};
    });
}

ShellResult<> GtkShell::unregister_shortcut(const Hotkey& hotkey) {
    if (!main_) return std::unexpected(std::string(application_ended));
    return main_->call<void>([this, &hotkey]() -> ShellResult<> {
        const auto it = bound_.find(hotkey);
        if (it == bound_.end()) return std::unexpected("hotkey " + hotkey.code + " is not registered");
        keybinder_unbind_all(it->second.c_str());
        bound_.erase(it);
        return {};
    });
}

void GtkShell::shortcut_pressed(const Hotkey& hotkey) {
    // keybinder reports presses only.
    if (!shortcut_handler_ || !*shortcut_handler_) return;
    const ShortcutHandler handler = *shortcut_handler_;
    try {
        handler(*this, hotkey, ShortcutState::Pressed);
    } catch (...) {
        // The handler's failure stays with it.
    }
}

ShellResult<PhysicalPosition> GtkShell::cursor_position() const {
    const auto pointer = query_pointer();
    if (!pointer) return std::unexpected(std::string("cannot read the pointer from the X server"));
    return pointer->position;
}

bool GtkShell::left_button_down() const {
    const auto pointer = query_pointer();
    return pointer && pointer->left_button;
}

std::optional<std::uint32_t> GtkShell::foreground_process_id() const { return gtk::foreground_process_id(); }

std::expected<int, std::string> run_gtk_application(ShellBuilder builder, const AppConfig& config, ShellLaunch launch,
                                                    RunEventHandler on_event) {
    auto shell = GtkShell::build(std::move(builder), config, std::move(launch));
    if (!shell) return std::unexpected(shell.error());
    const int code = (*shell)->run(std::move(on_event));
    // The runtime's own threads get their stop token and a bounded wait; work still running on the
    // task threads and the blocking pool is not waited for.
    (*shell)->runtime().stop_threads();
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace vantorel::platform::gtk
