// When a process started, to tell a process from a later one that was given the same id.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace vantorel::platform {

// The start time of process `pid` in clock ticks after boot (field 22 of /proc/<pid>/stat); none
// when no such process exists, it has ended (a zombie) or its entry cannot be read.
std::optional<std::uint64_t> process_start_ticks(pid_t pid);

}  // namespace vantorel::platform
