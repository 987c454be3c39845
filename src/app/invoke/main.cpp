// vantorel-invoke: one command through the real dispatcher and registrations, in a headless shell.
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/all_commands.hpp"
#include "app/invoke_cli.hpp"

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
    return vantorel::app::run_invoke(args, std::move(*dispatcher), std::cout, std::cerr);
}
