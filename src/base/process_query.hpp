// Questions about running programs by image name (what tasklist answers on Windows), asked of
// /proc. None keeps state; all may run on any number of threads.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace vantorel::base {

// True when a live process has this image name, ASCII letters compared ignoring case. An empty
// name is true: it matches whatever the list holds.
bool is_process_running_by_name(std::string_view image_name);

// True when the process `pid` is live and its image name is `image_name` ignoring ASCII case
// (a status file's process id still belongs to the program that wrote it).
bool is_process_running_with_name(pid_t pid, std::string_view image_name);

// The process's image file name ("3dsmax.exe") with ASCII letters lower-cased; none when the
// process is gone or its name is not valid UTF-8.
std::optional<std::string> process_exe_name_lowercase(pid_t pid);

}  // namespace vantorel::base
