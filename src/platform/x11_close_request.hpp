// Asking the top-level X windows of processes to close, as their close button does.
#pragma once

#include <sys/types.h>

#include <expected>
#include <set>
#include <string>

namespace vantorel::platform {

// Sends WM_DELETE_WINDOW to every top-level window whose _NET_WM_PID is one of `pids` and whose
// WM_PROTOCOLS take part in it. A display that cannot be opened is the answer's message; a
// window that goes away meanwhile is passed over.
std::expected<void, std::string> ask_top_level_windows_to_close(const std::set<pid_t>& pids);

}  // namespace vantorel::platform
