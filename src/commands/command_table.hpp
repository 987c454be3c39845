// The command table: every command the front end may call, with its kind, the keys of its JSON
// arguments in declaration order, whether it receives the calling window, and the subsystem that
// owns its body. Its one source is src/commands/command_table.tsv, one command a line:
//
//   name <TAB> sync|async <TAB> owner <TAB> window|- <TAB> key,key,...|-
//
// for instance set_desktop_icon_shortcut<TAB>sync<TAB>app<TAB>-<TAB>enabled,shortcut. CMake
// (cmake/CommandTable.cmake) generates command_table() and embedded_command_table() from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::commands {

enum class CommandKind { Sync, Async };

// The subsystem that owns a command's body, named in the table file as its enumerator is.
enum class Subsystem { app, library, import, preview, dcc, search, comfyui, extensions, account, update, system };

struct CommandSignature {
    std::string name;
    CommandKind kind = CommandKind::Sync;
    std::vector<std::string> keys;
    bool calling_window = false;
    Subsystem owner = Subsystem::app;
};

// The desktop program's commands, in the order of the table file.
const std::vector<CommandSignature>& command_table();

// The table file's text, compiled in.
std::string_view embedded_command_table();

std::string_view kind_word(CommandKind kind);

std::string_view subsystem_name(Subsystem owner);
// The subsystem of exactly that name; none for any other text.
std::optional<Subsystem> subsystem_named(std::string_view name);

// The line of the table file for a command, without the line end.
std::string table_line(const CommandSignature& signature);

}  // namespace vantorel::commands
