// Starting with the session: the Run value `Vantorel Manager` that runs this program with
// `--autostart`, its two older names, the status the front end reads and the switch it flips,
// and the installer's recorded choice.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/autostart_store.hpp"
#include "records/auto_start_records.hpp"

namespace vantorel::commands {
class CommandRegistry;
}

namespace vantorel::app {

inline constexpr std::string_view run_value_name = "Vantorel Manager";
// The current name first, then the older names in their order.
inline constexpr std::array<std::string_view, 3> run_value_names = {"Vantorel Manager", "Vantorel 管理器",
                                                                    "Vantorel Workspace"};
// The installer's key, then the keys of older versions in the order they are tried.
inline constexpr std::array<std::string_view, 3> installer_options_keys = {
    "Software\\Vantorel\\Vantorel Manager\\InstallerOptions",
    "Software\\Vantorel\\Vantorel 管理器\\InstallerOptions",
    "Software\\Vantorel\\Vantorel Workspace\\InstallerOptions",
};

// What auto start reads and writes through.
struct AutoStartContext {
    std::shared_ptr<platform::RunKeyStore> run_keys;
    std::shared_ptr<platform::InstallerOptionsStore> installer_options;
    // The running program's path, or the system's error text.
    std::function<std::expected<std::filesystem::path, std::string>()> own_executable;

    // The session's autostart folder, the machine-wide registry file and /proc/self/exe.
    static AutoStartContext real();
};

// The command line for a program path: the quoted path (inside the quotes '"', '`', '$' and '\'
// take a backslash and '%' is doubled, as an Exec line wants) followed by " --autostart".
std::string auto_start_command_line_for(const std::filesystem::path& program);
// The same for the running program, or the system's error text.
std::expected<std::string, std::string> auto_start_command_line(const AutoStartContext& context);

// Never fails: every problem reads as off, none or false.
AutoStartStatus auto_start_status(const AutoStartContext& context);

// Switches on (writes the command line, then removes the older names) or off (removes all three
// names); the fresh status, or the failing step's text.
std::expected<AutoStartStatus, std::string> set_auto_start_enabled(const AutoStartContext& context, bool enabled);

// At start: moves an older Run value to `Vantorel Manager` unchanged unless that exists, then
// removes the older names. Never fails; registry failures leave things as they are.
void tidy_legacy_auto_start(platform::RunKeyStore& run_keys);

// `get_auto_start_status` and `set_auto_start_enabled`.
void register_auto_start_commands(commands::CommandRegistry& registry);

}  // namespace vantorel::app
