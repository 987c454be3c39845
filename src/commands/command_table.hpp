// The command table: every command the front end may call, with its kind, the keys of its JSON
// arguments in declaration order, whether it receives the calling window, and the subsystem that
// owns its body.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantorel::commands {

enum class CommandKind { Sync, Async };

struct CommandSpec {
    std::string name;
    CommandKind kind = CommandKind::Sync;
    std::vector<std::string> keys;
    bool calling_window = false;
    int owner = 0;
};

// The desktop program's 226 commands, in table order.
const std::vector<CommandSpec>& command_table();

// The repository's copy of the table (src/commands/command_table.tsv, compiled in): one line per
// command, "name<TAB>sync|async<TAB>owner".
std::string_view embedded_command_table();

std::string_view kind_word(CommandKind kind);

// One line of the table copy for a command, without the line end.
std::string table_line(const CommandSpec& spec);

}  // namespace vantorel::commands
