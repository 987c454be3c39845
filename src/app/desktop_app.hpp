// The application: everything between the program entry and the end of the window event loop.
#pragma once

namespace vantorel::app {

// Builds the application and runs it; returns the exit code once it has ended.
int run_desktop_app();

}  // namespace vantorel::app
