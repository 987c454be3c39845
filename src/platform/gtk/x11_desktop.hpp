// Desktop questions answered straight from the X server, on a display connection of the calling
// thread (opened on first use, closed when the thread ends), so that polling threads never touch
// GTK. XInitThreads must have run before the first connection of the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace vantorel::platform::gtk {

// The display the threads connect to (the one GTK opened).
void set_x11_display_name(std::string name);

struct PointerState {
    PhysicalPosition position;  // root window coordinates: physical pixels
    bool left_button = false;
};

// None when the X server cannot be reached.
std::optional<PointerState> query_pointer();

// The top-level windows in stacking order, front first: the window manager's client list when
// there is one, else the root window's mapped and unmapped children.
ShellResult<std::vector<TopLevelWindow>> list_top_level_windows();

// Maps a window of another program without giving it the focus; posted, not waited for.
ShellResult<> show_window_without_activating(std::uint64_t window);
// Moves and sizes a window of another program and raises it to the top, without focusing it.
ShellResult<> place_window_on_top(std::uint64_t window, Rect rect);

// The process of the window manager's active window (_NET_ACTIVE_WINDOW, then its _NET_WM_PID);
// none without a window manager that names one, or when the window does not name its process.
std::optional<std::uint32_t> foreground_process_id();

}  // namespace vantorel::platform::gtk
