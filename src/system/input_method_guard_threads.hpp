// The threads that keep the guard's input state: in direct mode the keyboard and foreground hook
// threads, in legacy mode the conversion keeper. The guard starts them from its enable.
//
// They are not running on this platform yet: each call below does nothing.
#pragma once

#include "platform/shell.hpp"

namespace vantorel::system {

// Direct mode: starts the keyboard and foreground hook threads unless they run already.
void start_english_lock_hooks(platform::AppHandle& app);
// Direct mode: switches the foreground window to the target layout and publishes the outcome.
void switch_foreground_to_target_layout(platform::AppHandle& app);
// Legacy mode: starts the keeper thread unless it runs already.
void start_conversion_keeper(platform::AppHandle& app);

}  // namespace vantorel::system
