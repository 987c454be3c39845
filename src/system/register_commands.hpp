// Attaches this folder's command bodies to the command table.
#pragma once

#include <functional>

#include "records/system_records.hpp"

namespace vantorel::commands {
class CommandRegistry;
}

namespace vantorel::system {

void register_commands(commands::CommandRegistry& registry);

// The two snapshot commands over the given samplers (register_commands gives the real ones).
void register_snapshot_commands(commands::CommandRegistry& registry, std::function<SystemIdleSnapshot()> idle,
                                std::function<SystemPerformanceSnapshot()> performance);

}  // namespace vantorel::system
