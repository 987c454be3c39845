// Runs commands the way the desktop program does: the given registrations, the dispatcher built
// from them and a headless shell whose web view "main" makes the calls.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/command_registry.hpp"
#include "commands/dispatcher.hpp"
#include "platform/headless/headless_shell.hpp"

namespace vantorel::test {

class CommandRunner {
public:
    explicit CommandRunner(const std::function<void(commands::CommandRegistry&)>& register_commands) {
        commands::CommandRegistry registry;
        register_commands(registry);
        auto dispatcher = commands::Dispatcher::build(std::move(registry));
        if (!dispatcher) throw std::runtime_error("the dispatcher was not built: " + dispatcher.error());
        shell_ = platform::headless::HeadlessShell::create(2);
        shell_->set_invoke_handler(commands::make_invoke_handler(*dispatcher));
    }

    // The answer to one call from the main window, once it has come.
    platform::Answer call(std::string command, nlohmann::json args) const {
        return shell_->invoke("main", std::move(command), std::move(args)).wait().answer;
    }

    const std::shared_ptr<platform::headless::HeadlessShell>& shell() const { return shell_; }

private:
    std::shared_ptr<platform::headless::HeadlessShell> shell_;
};

}  // namespace vantorel::test
