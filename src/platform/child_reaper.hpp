// Reaping the children that nobody waits for (the desktop opener, an uninstaller).
//
// One thread of the process waits on the pidfds of every watched child at once and reaps each as
// it ends, so that no zombie is left behind and no thread is held per child. How a child ended is
// written on stderr when it failed. The reaper is owned by a static object: at exit it is told to
// stop, its thread is joined, and children still running are left to the system (they are
// adopted by init once this process has gone).
#pragma once

#include <string>

#include "platform/tracked_process.hpp"

namespace vantorel::platform {

// Hands the started child to the reaper. `name` names it in the diagnostic line written when it
// ends with a non-zero status or by a signal ("[Vantorel shell] <name> ended with status N").
// After the reaper has stopped (the process is exiting) the child is left unreaped.
void reap_when_ended(TrackedProcess process, std::string name);

}  // namespace vantorel::platform
