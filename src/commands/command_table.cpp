/*
 * Turns command signatures into lines of the table file and maps subsystems to their words and
 * back, with one set of rows serving both directions so that a printed owner can be read again.
 */
#include "commands/command_table.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace vantorel::commands {

namespace {

// The count must equal the rows written: a larger one would be filled up with pairs of app and an
// empty name, and an empty owner text would then be read as app.
constexpr std::array<std::pair<Subsystem, std::string_view>, 11> subsystem_names{{
    {Subsystem::app, "app"},
    {Subsystem::library, "library"},
    {Subsystem::import, "import"},
    {Subsystem::preview, "preview"},
    {Subsystem::dcc, "dcc"},
    {Subsystem::search, "search"},
    {Subsystem::comfyui, "comfyui"},
    {Subsystem::extensions, "extensions"},
    {Subsystem::account, "account"},
    {Subsystem::update, "update"},
    {Subsystem::system, "system"},
}};

}  // namespace

std::string_view kind_word(CommandKind kind) { return kind == CommandKind::Sync ? "sync" : "async"; }

std::string_view subsystem_name(Subsystem owner) {
    for (const auto& [subsystem, name] : subsystem_names) {
        if (subsystem == owner) return name;
    }
    return {};
}

std::optional<Subsystem> subsystem_named(std::string_view name) {
    for (const auto& [subsystem, known] : subsystem_names) {
        if (known == name) return subsystem;
    }
    return std::nullopt;
}

std::string table_line(const CommandSignature& signature) {
    // A command without keys prints a dash, which keeps the fifth field from being blank.
    const std::string keys = signature.keys.empty() ? "-" : fmt::format("{}", fmt::join(signature.keys, ","));
    return fmt::format("{}\t{}\t{}\t{}\t{}", signature.name, kind_word(signature.kind), subsystem_name(signature.owner),
                       signature.calling_window ? "window" : "-", keys);
}

}  // namespace vantorel::commands
