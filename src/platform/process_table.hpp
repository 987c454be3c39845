// The processes of this machine as /proc shows them (the stand-in for the Windows process list).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::platform {

// The ids of the processes listed in /proc now, in no particular order.
std::vector<pid_t> list_process_ids();

// The longest name /proc/<pid>/comm holds; the kernel cuts longer names.
inline constexpr std::size_t process_comm_limit = 15;

struct ProcessImageName {
    std::string name;        // bytes as the kernel gives them
    bool from_comm = false;  // true: the comm name, cut to process_comm_limit bytes
};

// The process's image name: the file name of /proc/<pid>/exe; when that link cannot be read
// (another user's process, a kernel thread, a zombie), /proc/<pid>/comm, which the kernel cuts
// to 15 bytes and the process may change. None when the process is gone.
std::optional<ProcessImageName> process_image_name(pid_t pid);

// True when the image name is `wanted`, ASCII letters compared ignoring case; a comm name is
// compared with the first 15 bytes of `wanted`.
bool image_name_matches(const ProcessImageName& image, std::string_view wanted);

// True while the process exists and has not ended (a zombie, ended but not yet reaped, has).
bool process_is_live(pid_t pid);

// Asks every live process of the current user whose image name is `image_name` to close its
// main window the way the window's close button does: each top-level X window of such a process
// (by _NET_WM_PID) that takes part in WM_DELETE_WINDOW gets that request, which the program may
// answer with its save prompts or ignore. Never a signal, never another user's process. When no
// such process runs, nothing is asked; when one runs but the X display cannot be reached, the
// answer says so.
std::expected<void, std::string> request_close_by_image_name(std::string_view image_name);

// How the display asks a set of processes' top-level windows to close; installed by the window
// shell. Without one, a close request for a running process answers that no display is there.
using WindowCloseRequester = std::function<std::expected<void, std::string>(const std::set<pid_t>& pids)>;
void set_window_close_requester(WindowCloseRequester requester);

}  // namespace vantorel::platform
