// How far a running process has read into a file it holds open.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vantorel::platform {

// The file offset of the first descriptor of process `pid` that is open on `file` (the same file:
// device and inode), read from /proc/<pid>/fd and /proc/<pid>/fdinfo; none when the process
// holds no such descriptor or cannot be inspected.
std::optional<std::uint64_t> open_file_position(pid_t pid, const std::filesystem::path& file);

}  // namespace vantorel::platform
