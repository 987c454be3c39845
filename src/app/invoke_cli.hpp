// vantorel-invoke: calls one command through the dispatcher in a headless shell.
//
//   vantorel-invoke [--window LABEL] [--autostart] COMMAND [JSON-ARGS]
//   vantorel-invoke --list
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"

namespace vantorel::app {

inline constexpr int invoke_exit_handled = 0;
inline constexpr int invoke_exit_not_found = 2;
inline constexpr int invoke_exit_usage = 64;

// Runs the command line `args` (without the program name) against `dispatcher`: the answer goes to
// `out` as one line of JSON, emitted events and the application's exit or restart to `err`.
// Returns the exit status.
int run_invoke(const std::vector<std::string>& args, std::shared_ptr<const commands::Dispatcher> dispatcher, std::ostream& out,
               std::ostream& err);

}  // namespace vantorel::app
