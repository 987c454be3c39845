// Desktop questions answered straight from the X server, on a display connection of the calling
// thread (opened on first use, closed when the thread ends), so that polling threads never touch
// GTK. XInitThreads must have run before the first connection of the process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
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

// The window manager's active window and the process it names (0 when it names none).
struct ActiveWindow {
    std::uint32_t window = 0;
    std::uint32_t process_id = 0;
};
std::optional<ActiveWindow> active_window();

// The process a window names in _NET_WM_PID; none when it names none or is gone.
std::optional<std::uint32_t> window_process_id(std::uint32_t window);
bool window_exists(std::uint32_t window);

// The XKB groups of the core keyboard: the layout name of each group (from the rules names on the
// root window, "" where there is none), each group's name and the group in force (system-wide).
struct KeyboardGroups {
    std::vector<std::string> layouts;
    std::vector<std::string> names;
    unsigned current = 0;
};
// None when the X server or its keyboard extension cannot be reached.
std::optional<KeyboardGroups> keyboard_groups();
// Locks the core keyboard to the group; false when the server cannot be reached.
bool lock_keyboard_group(unsigned group);

// Whether a key, named by its X keysym, is held down now; false when the server cannot be reached.
bool keysym_held(std::uint32_t keysym);
// Whether a pointer button (1 left, 2 middle, 3 right) is held down now.
bool pointer_button_held(unsigned button);

// X modifier masks of key grabs.
inline constexpr std::uint16_t x11_control_mask = 1 << 2;
inline constexpr std::uint16_t x11_mod1_mask = 1 << 3;  // Alt
inline constexpr std::uint16_t x11_mod4_mask = 1 << 6;  // Super

// One key combination to grab: a key (by keysym) pressed while the modifiers are held.
struct KeyGrab {
    std::uint32_t keysym = 0;
    std::uint16_t modifiers = 0;
};
// Grabs the combinations on the root window, with and without Caps Lock and Num Lock, freezing
// the keyboard at each grabbed press; `swallow` answers each press by its keysym: true discards
// it, false replays it to the focused client. Runs on the calling thread's own connection until
// that connection breaks or `stop` is requested (the grabs are then released); a grab that the
// server refuses is left out. Without a display it returns at once.
void run_key_grab_loop(const std::vector<KeyGrab>& grabs, const std::function<bool(std::uint32_t keysym)>& swallow,
                       const std::stop_token& stop);
// Tells `changed` the window manager's active window each time _NET_ACTIVE_WINDOW changes, until
// the calling thread's connection breaks or `stop` is requested; without a display it returns at
// once.
void run_active_window_watch(const std::function<void(std::uint32_t window)>& changed, const std::stop_token& stop);

}  // namespace vantorel::platform::gtk
