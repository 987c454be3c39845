// The single-screen flag: true while single-screen mode is on. While it is set, showing the main
// window leaves its size and position alone and a resource drag never takes the main window away.
#pragma once

#include <atomic>

namespace vantorel::app {

// Process-wide, off at start; read and written without other locking.
std::atomic<bool>& single_screen_mode_active();

}  // namespace vantorel::app
