#include "platform/gtk/x11_close_request.hpp"

#include "platform/process_table.hpp"

#include <algorithm>
#include <optional>
#include <vector>

// Xlib defines short macro names (None, Status, Bool): this file is compiled on its own, never in
// a batch with others, and includes it last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vantorel::platform::gtk {

namespace {

// The windows to look at: the window manager's client list when it keeps one, else every window
// below the root (no window manager, or one that reparents its clients into frames).
std::vector<Window> candidate_windows(Display* display) {
    std::vector<Window> windows;
    const Window root = DefaultRootWindow(display);
    const Atom client_list = XInternAtom(display, "_NET_CLIENT_LIST", True);
    if (client_list != 0) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, root, client_list, 0, 65536, False, XA_WINDOW, &type, &format, &count, &after,
                               &data) == Success &&
            data != nullptr && format == 32) {
            const auto* list = reinterpret_cast<const Window*>(data);
            windows.assign(list, list + count);
        }
        if (data != nullptr) XFree(data);
        if (!windows.empty()) return windows;
    }
    std::vector<Window> pending{root};
    while (!pending.empty() && windows.size() < 100000) {
        const Window at = pending.back();
        pending.pop_back();
        Window root_back = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, at, &root_back, &parent, &children, &count) == 0) continue;
        for (unsigned int i = 0; i < count; ++i) {
            windows.push_back(children[i]);
            pending.push_back(children[i]);
        }
        if (children != nullptr) XFree(children);
    }
    return windows;
}

std::optional<pid_t> window_pid(Display* display, Window window, Atom pid_atom) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<pid_t> pid;
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr && format == 32 && count == 1)
        pid = static_cast<pid_t>(*reinterpret_cast<const unsigned long*>(data));
    if (data != nullptr) XFree(data);
    return pid;
}

bool takes_delete_window(Display* display, Window window, Atom delete_window) {
    Atom* protocols = nullptr;
    int count = 0;
    if (XGetWMProtocols(display, window, &protocols, &count) == 0) return false;
    const bool found = std::find(protocols, protocols + count, delete_window) != protocols + count;
    if (protocols != nullptr) XFree(protocols);
    return found;
}

// An X error (a window that went away meanwhile) only means that window is not asked.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::expected<void, std::string> ask_top_level_windows_to_close(const std::set<pid_t>& wanted) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return std::unexpected(std::string("无法连接到图形界面（X 显示服务器），不能请求程序关闭窗口"));
    const auto previous_handler = XSetErrorHandler(ignore_x_error);
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    for (const Window window : candidate_windows(display)) {
        const auto pid = window_pid(display, window, pid_atom);
        if (!pid || !wanted.contains(*pid) || !takes_delete_window(display, window, delete_window)) continue;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(delete_window);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
    }
    XSync(display, False);
    XSetErrorHandler(previous_handler);
    XCloseDisplay(display);
    return {};
}

void install_window_close_requester() { set_window_close_requester(ask_top_level_windows_to_close); }

}  // namespace vantorel::platform::gtk
