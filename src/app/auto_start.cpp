/*
 * Manages the session's auto-start entry. Reading the status builds the expected command line for
 * the running program and compares it with the first entry found; switching on writes that same
 * line, and a successful switch in either direction ends by reading the status again. The start-up
 * tidy-up instead copies an older entry verbatim. Wherever a value is written, that happens before
 * the older names are deleted, so a failed write leaves the older entries in place.
 */
#include "app/auto_start.hpp"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "commands/command_registry.hpp"
#include "platform/process_info.hpp"

namespace vantorel::app {

namespace {

// Same byte length and equal when ASCII letters are compared without regard to case.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // Equal sizes also keep the index into b within range below.
    if (a.size() != b.size()) return false;
    // Only A to Z change; the bytes of non-ASCII UTF-8 text have to match exactly.
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view trim_white(std::string_view text) {
    constexpr std::string_view white = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(white);
    if (first == std::string_view::npos) return {};
    // For a space, "1" and a line feed, first and last are both 1, so the length is 1 and the
    // result is "1".
    return text.substr(first, text.find_last_not_of(white) - first + 1);
}

// The older names are deleted; one that is not there is the usual case, any other failure is
// logged and tried again at the next start.
void delete_legacy_names(platform::RunKey& key) {
    for (const auto name : {run_value_names[1], run_value_names[2]}) {
        if (auto deleted = key.delete_value(name); !deleted && !deleted.error().not_found)
            fmt::print(stderr, "[Vantorel auto-start] could not delete the old entry {}: {}\n", name,
                       deleted.error().text);
    }
}

}  // namespace

AutoStartContext AutoStartContext::real() {
    AutoStartContext context;
    context.run_keys = std::make_shared<platform::XdgAutostartRunKeys>();
    context.installer_options = std::make_shared<platform::RegistryFileInstallerOptions>();
    context.own_executable = [] { return platform::own_executable_path(); };
    return context;
}

std::string auto_start_command_line_for(const std::filesystem::path& program) {
    std::string line = "\"";
    for (const char c : program.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') line += '\\';
        // The second percent sign comes from the append below: /opt/50%/$app becomes
        // "/opt/50%%/\$app" --autostart.
        if (c == '%') line += '%';
        line += c;
    }
    line += "\" --autostart";
    return line;
}

std::expected<std::string, std::string> auto_start_command_line(const AutoStartContext& context) {
    const auto program = context.own_executable();
    if (!program) return std::unexpected(program.error());
    return auto_start_command_line_for(*program);
}

AutoStartStatus auto_start_status(const AutoStartContext& context) {
    AutoStartStatus status;
    // A failure here is kept rather than returned; it only forces enabled to false further down.
    const auto expected = auto_start_command_line(context);

    for (const auto key : installer_options_keys) {
        // The first key that opens settles both installer values, even when it lacks them; later
        // keys are not consulted.
        if (!context.installer_options->key_opens(key)) continue;
        const auto choice = context.installer_options->read_text(key, "AutoStart");
        status.installer_default = choice && trim_white(*choice) == "1";
        auto version = context.installer_options->read_text(key, "AutoStartSelectionVersion");
        if (version && !trim_white(*version).empty()) status.installer_selection_version = std::move(version);
        break;
    }

    if (auto key = context.run_keys->open(platform::RunKeyAccess::Read)) {
        for (const auto name : run_value_names) {
            const auto line = (*key)->read_text(name);
            if (!line) continue;
            // The first entry present decides: a current-name entry with another command line
            // reads as off even if an older name matches.
            status.enabled = expected && equal_ignoring_ascii_case(*line, *expected);
            break;
        }
    }
    status.supported = true;
    return status;
}

std::expected<AutoStartStatus, std::string> set_auto_start_enabled(const AutoStartContext& context, bool enabled) {
    if (enabled) {
        // Built before the key is opened, so an unknown program path changes nothing.
        const auto line = auto_start_command_line(context);
        if (!line) return std::unexpected(line.error());
        auto key = context.run_keys->open(platform::RunKeyAccess::Full);
        if (!key) return std::unexpected(key.error());
        if (auto written = (*key)->write_text(run_value_name, *line); !written) return std::unexpected(written.error());
        for (const auto name : {run_value_names[1], run_value_names[2]}) {
            auto deleted = (*key)->delete_value(name);
            if (!deleted && !deleted.error().not_found) return std::unexpected(deleted.error().text);
        }
        return auto_start_status(context);
    }
    auto key = context.run_keys->open(platform::RunKeyAccess::Write);
    // Switching off does not treat a key that cannot be opened as an error; it reports the status
    // as read.
    if (!key) return auto_start_status(context);
    for (const auto name : run_value_names) {
        auto deleted = (*key)->delete_value(name);
        if (!deleted && !deleted.error().not_found) return std::unexpected(deleted.error().text);
    }
    return auto_start_status(context);
}

void tidy_legacy_auto_start(platform::RunKeyStore& run_keys) {
    auto key = run_keys.open(platform::RunKeyAccess::Full);
    if (!key) return;
    // An existing current entry is kept whatever it holds, so only the older names go.
    if ((*key)->read_text(run_value_name)) {
        delete_legacy_names(**key);
        return;
    }
    for (const auto name : {run_value_names[1], run_value_names[2]}) {
        const auto line = (*key)->read_text(name);
        // The first older name that holds text is the one moved; the other is deleted without
        // being copied.
        if (!line) continue;
        if (!(*key)->write_text(run_value_name, *line)) return;
        delete_legacy_names(**key);
        return;
    }
}

void register_auto_start_commands(commands::CommandRegistry& registry) {
    // Each call builds its own real context, so no store objects are shared between calls.
    registry.sync("get_auto_start_status", {}, commands::sync_on_pool,
                  []() -> commands::Result<AutoStartStatus> { return auto_start_status(AutoStartContext::real()); });
    registry.sync("set_auto_start_enabled", {"enabled"}, commands::sync_on_pool,
                  [](bool enabled) -> commands::Result<AutoStartStatus> {
                      return set_auto_start_enabled(AutoStartContext::real(), enabled);
                  });
}

}  // namespace vantorel::app
