// vantorel-invoke: one command through the real dispatcher and registrations, in a headless shell.
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/all_commands.hpp"
#include "app/invoke_cli.hpp"
#include "dcc/bridge_session.hpp"

namespace {

// The commands that speak to the Blender bridge need this run's session token, which the
// desktop program's start-up creates; this runner creates its own for them.
bool needs_bridge_session(const std::vector<std::string>& args) {
    if (args.empty()) return false;
    return args[0] == "bridge_health" || args[0] == "import_resource_to_blender" ||
           args[0] == "notify_blender_addon_presets";
}

}  // namespace

int main(int argc, char** argv) {
    auto dispatcher = vantorel::app::build_desktop_dispatcher();
    if (!dispatcher) {
        std::string_view problems = dispatcher.error();
        while (!problems.empty()) {
            const auto end = problems.find('\n');
            std::cerr << "[vantorel-invoke] " << problems.substr(0, end) << '\n';
            problems = end == std::string_view::npos ? std::string_view{} : problems.substr(end + 1);
        }
        return 1;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    if (needs_bridge_session(args)) {
        if (auto token = vantorel::dcc::init_bridge_session_token(); !token) {
            std::cerr << "[vantorel-invoke] " << token.error() << '\n';
            return 1;
        }
    }
    return vantorel::app::run_invoke(args, std::move(*dispatcher), std::cout, std::cerr);
}
