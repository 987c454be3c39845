// The processes of this machine as /proc shows them (the stand-in for the Windows process list).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vantorel::platform {

// The ids of the processes listed in /proc now, in no particular order.
std::vector<pid_t> list_process_ids();

// The process's image name as bytes: the file name of /proc/<pid>/exe; when that link cannot be
// read (another user's process, a kernel thread, a zombie), /proc/<pid>/comm, which the kernel
// cuts to 15 bytes and the process may change. None when the process is gone.
std::optional<std::string> process_image_name(pid_t pid);

// True while the process exists and has not ended (a zombie, ended but not yet reaped, has).
bool process_is_live(pid_t pid);

}  // namespace vantorel::platform
