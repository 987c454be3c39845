// Reading a child's output pipe whole, for process runners that start one reader per pipe.
#pragma once

#include <string>

#include "platform/unique_fd.hpp"

namespace vantorel::platform {

// Reads the pipe to its end and answers every byte read; a read error ends the reading and keeps
// what was read before it. The pipe is closed on return.
std::string drain_child_pipe(UniqueFd pipe);

}  // namespace vantorel::platform
