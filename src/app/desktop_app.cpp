#include "app/desktop_app.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "app/all_commands.hpp"
#include "platform/headless/headless_shell.hpp"

namespace vantorel::app {

// Minimal until the window shell and its start-up sequence are in place: the application is
// assembled on the headless shell, which has no window event loop, so it ends once it is built.
int run_desktop_app() {
    auto dispatcher = build_desktop_dispatcher();
    if (!dispatcher) {
        const std::string report = fmt::format("error while building Vantorel desktop: {}\n", dispatcher.error());
        std::fwrite(report.data(), 1, report.size(), stderr);
        return 101;
    }
    auto shell = platform::headless::HeadlessShell::create();
    shell->set_invoke_handler(make_invoke_handler(std::move(*dispatcher)));
    shell->shutdown();
    return 0;
}

}  // namespace vantorel::app
