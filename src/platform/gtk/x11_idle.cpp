#include "platform/gtk/x11_idle.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace vantorel::platform::gtk {

std::optional<std::uint64_t> x11_seconds_since_input() {
    // A connection of its own: the caller is a worker thread, never the GTK main thread.
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return std::nullopt;
    std::optional<std::uint64_t> seconds;
    int event_base = 0;
    int error_base = 0;
    if (XScreenSaverQueryExtension(display, &event_base, &error_base)) {
        if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
            if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info))
                seconds = static_cast<std::uint64_t>(info->idle) / 1000;
            XFree(info);
        }
    }
    XCloseDisplay(display);
    return seconds;
}

}  // namespace vantorel::platform::gtk
