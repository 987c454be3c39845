// The window states shared by the setup sequence, the window commands, the tray and the desktop
// icon: the behaviour flags, the start-up visibility, the pending ComfyUI download link and the
// drag-away flag.
#pragma once

#include <atomic>
#include <optional>

#include "platform/guarded.hpp"
#include "records/account_records.hpp"

namespace vantorel::app {

// How taking the main window away and closing it behave, whether the desktop icon stays beside a
// main window in front, and whether a resource drag that leaves the main window takes it away.
struct WindowBehaviorFlags {
    bool minimize_to_tray = true;
    bool close_to_tray = true;
    bool keep_desktop_icon_with_main = true;
    bool minimize_on_resource_drag_exit = true;

    bool operator==(const WindowBehaviorFlags&) const = default;
};

// Managed state: the four flags behind one lock, all on at start. Only `set_window_behavior`
// writes them (through `flags.lock()`, so that it can report a poisoned lock).
struct WindowBehaviorState {
    Guarded<WindowBehaviorFlags> flags;

    // The flags as they stand, the lock held only for the copy; a poisoned lock reads as all on.
    WindowBehaviorFlags read();
};

// Managed state: false when the program was started with `--autostart`. Fixed for the run and
// read without a lock.
struct StartupVisibilityState {
    bool visible = true;
};

// Managed state: the ComfyUI download link that arrived on a command line and has not been taken
// by the front end yet.
struct ComfyUiDownloadDeepLinkState {
    Guarded<std::optional<ComfyUiDownloadDeepLink>> link;

    ComfyUiDownloadDeepLinkState() = default;
    explicit ComfyUiDownloadDeepLinkState(std::optional<ComfyUiDownloadDeepLink> initial) : link(std::move(initial)) {}
};

// Process-wide: set while the main window counts as put away because a resource drag left it;
// cleared whenever the main window is shown, hidden or closed.
std::atomic<bool>& main_window_hidden_by_drag();

}  // namespace vantorel::app
