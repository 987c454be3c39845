// The one place that gathers every subsystem's command bodies.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "commands/dispatcher.hpp"

namespace vantorel::app {

// Calls the registration function of every subsystem folder.
void register_all_commands(commands::CommandRegistry& registry);

// The desktop program's dispatcher: the command table with every registered body, checked against
// the table copy. Fails, one problem per line, when a registration does not fit the table or the
// table differs from its copy; the program must not start then.
std::expected<std::shared_ptr<const commands::Dispatcher>, std::string> build_desktop_dispatcher();

}  // namespace vantorel::app
