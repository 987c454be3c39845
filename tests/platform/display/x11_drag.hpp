// Driving this process's GTK main context, and dragging local files from a window of this process
// onto a point of the screen by real pointer events (XTest), as a file manager would.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

// Last: Xlib's macros (None, Status, Bool, ...) must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace vantorel::test {

using namespace std::chrono_literals;

// Runs the main context until `done` holds or the patience is used up.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds within = patience) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Runs the main context for `span` (events that arrive late would show up here).
inline void pump_for(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(1ms);
    }
}

inline void on_uri_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uris) {
    gtk_selection_data_set_uris(data, static_cast<gchar**>(uris));
}

struct ScreenPoint {
    int x = 0;
    int y = 0;
};

// Presses on a 120 × 60 drag source window centred on `from`, moves to `to` in `steps` equal steps
// and releases there; the source lives (and the main context runs) until `delivered` holds or
// `within` is used up. Answers whether `delivered` held.
inline bool drag_files(const std::vector<std::filesystem::path>& files, Display* pointer, ScreenPoint from,
                       ScreenPoint to, int steps, const std::function<bool()>& delivered,
                       std::chrono::milliseconds within = patience) {
    std::vector<gchar*> uris;
    for (const auto& f : files) uris.push_back(g_filename_to_uri(f.c_str(), nullptr, nullptr));
    uris.push_back(nullptr);
    GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_move(GTK_WINDOW(source), from.x - 60, from.y - 30);
    gtk_window_set_default_size(GTK_WINDOW(source), 120, 60);
    GtkWidget* handle = gtk_event_box_new();
    GtkTargetEntry entry{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(handle, GDK_BUTTON1_MASK, &entry, 1, GDK_ACTION_COPY);
    g_signal_connect(handle, "drag-data-get", G_CALLBACK(&on_uri_drag_data_get), uris.data());
    gtk_container_add(GTK_CONTAINER(source), handle);
    gtk_widget_show_all(source);
    bool ok = pump_until([&] { return gtk_widget_get_mapped(source); });
    if (ok) {
        pump_for(100ms);
        const auto move = [&](int x, int y) {
            XTestFakeMotionEvent(pointer, 0, x, y, CurrentTime);
            XSync(pointer, False);
            pump_for(30ms);
        };
        move(from.x, from.y);
        XTestFakeButtonEvent(pointer, 1, True, CurrentTime);
        XSync(pointer, False);
        pump_for(30ms);
        for (int step = 1; step <= steps; ++step)
            move(from.x + (to.x - from.x) * step / steps, from.y + (to.y - from.y) * step / steps);
        move(to.x, to.y);
        // The drag's last position goes to the target before the release (a loaded machine may
        // still be sending the one before).
        pump_for(150ms);
        XTestFakeButtonEvent(pointer, 1, False, CurrentTime);
        XSync(pointer, False);
        ok = pump_until(delivered, within);
    }
    gtk_widget_destroy(source);
    pump_for(50ms);
    for (gchar* u : uris) g_free(u);
    return ok;
}

}  // namespace vantorel::test
