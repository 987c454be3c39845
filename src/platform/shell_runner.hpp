// The shell the desktop program runs on. The application code only knows the shell's interface;
// the program's entry installs the real shell (the GTK one) here, so that nothing else links it.
#pragma once

#include <expected>
#include <string>

#include "platform/scheme_response.hpp"
#include "platform/shell_builder.hpp"

namespace vantorel::platform {

// What a start hands the shell besides the builder and the configuration.
struct ShellLaunch {
    StartInfo start;
    // The compiled-in front end, served on the page scheme.
    PageSource pages;
    // A WebDriver may control the web views (the program was started with --automation).
    bool automation = false;
};

// Builds the application and runs it to its end: the exit code, or the build's failure.
using ShellRunner = std::expected<int, std::string> (*)(ShellBuilder builder, const AppConfig& config,
                                                        ShellLaunch launch, RunEventHandler on_event);

void install_shell_runner(ShellRunner runner);
// Null when none was installed.
ShellRunner installed_shell_runner();

}  // namespace vantorel::platform
