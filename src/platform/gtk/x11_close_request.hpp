// Asking the top-level X windows of processes to close, as their close button does: the window
// shell's answer to platform::request_close_by_image_name.
#pragma once

#include <sys/types.h>

#include <expected>
#include <set>
#include <string>

namespace vantorel::platform::gtk {

// Sends WM_DELETE_WINDOW to every top-level window whose _NET_WM_PID is one of `pids` and whose
// WM_PROTOCOLS take part in it, on a display connection of its own. A display that cannot be
// opened is the answer's message; a window that goes away meanwhile is passed over.
std::expected<void, std::string> ask_top_level_windows_to_close(const std::set<pid_t>& pids);

// Makes the function above the close requester of platform::request_close_by_image_name. The
// shell does it once it has opened the display; tests that run a private X server do it too.
void install_window_close_requester();

}  // namespace vantorel::platform::gtk
