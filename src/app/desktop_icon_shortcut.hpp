// The global shortcut that shows or hides the desktop icon from any application: its setting file
// (desktop-icon-shortcut.json), the grammar of shortcut texts, its registration with the system,
// the handler of its presses and the three commands of the front end.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "records/settings_records.hpp"

namespace vantorel::commands {
class CommandRegistry;
}

namespace vantorel::app {

// A shortcut text that parsed: its canonical text ("Ctrl+Alt+Shift+K", the modifiers present in
// that order) and the hotkey it stands for (a W3C key code on a US layout).
struct ParsedShortcut {
    std::string canonical;
    platform::Hotkey hotkey;
    bool operator==(const ParsedShortcut&) const = default;
};

// desktop-icon-shortcut.json in the configuration folder.
std::filesystem::path desktop_icon_shortcut_path();

// "Alt+.".
std::string default_desktop_icon_shortcut();

// The stored setting; the default one (enabled, "Alt+.") when the file is missing, unreadable or
// not one JSON object holding the record. The stored text is not checked. Never fails.
DesktopIconShortcutConfig load_desktop_icon_shortcut_config();

// Writes the setting (keys enabled, shortcut; two-space indent; no final line break), creating the
// folder first and replacing the file atomically. The file-system error's text otherwise.
std::expected<void, std::string> save_desktop_icon_shortcut_config(const DesktopIconShortcutConfig& config);

// Parts separated by "+", trimmed of Unicode white space, empty ones skipped, ASCII letters
// upper-cased: Ctrl/Control, Alt and Shift in any order and number, and exactly one key among
// A-Z, 0-9 and ' , - . / ; = [ \ ] (or one of their aliases: names such as PERIOD, shifted US
// symbols, full-width and CJK punctuation). Ctrl or Alt is required. One of four messages
// otherwise.
std::expected<ParsedShortcut, std::string> parse_desktop_icon_shortcut(std::string_view text);

// Alt + Period, the hotkey that stands in for a stored text that does not parse.
platform::Hotkey fallback_desktop_icon_hotkey();

// The hotkey of the stored setting, read afresh: its parsed text, else Alt + Period. Whether the
// setting is enabled is not consulted.
platform::Hotkey current_desktop_icon_hotkey();

// Whether the shortcut is registered with the system now, as far as this program knows; and
// capture mode, during which presses are ignored while the front end records a new shortcut.
// Both off at start.
std::atomic<bool>& desktop_icon_shortcut_registered();
std::atomic<bool>& desktop_icon_shortcut_capture();

// Adds the global-shortcut facility with `handle_desktop_icon_shortcut` and, when the stored
// setting is enabled, registers its hotkey; a refused registration only leaves the registered flag
// off. An error only when the facility cannot be added.
std::expected<void, std::string> setup_global_shortcut(platform::AppHandle& app);

// The facility's handler: a press of the stored hotkey (not a release, not in capture mode)
// toggles the desktop icon on a runtime thread of its own and returns at once.
void handle_desktop_icon_shortcut(platform::AppHandle& app, const platform::Hotkey& hotkey,
                                  platform::ShortcutState state);

// Registers the hotkey of `shortcut` (Alt + Period when the text does not parse) again and sets
// the registered flag to the outcome; "无法恢复之前的悬浮图标快捷键。" when the registration fails.
std::expected<void, std::string> restore_desktop_icon_shortcut(platform::AppHandle& app, std::string_view shortcut);

// The command bodies.
DesktopIconShortcutStatus get_desktop_icon_shortcut_status();
void set_desktop_icon_shortcut_capture(bool active);
// Changes the setting: the old hotkey is unregistered and the new one registered as needed, and
// the file is written only after the registration succeeded; a failure puts the registrations
// back as they were. The parse message, "无法注册 <canonical>，该快捷键可能已被其他软件占用，
// 请更换快捷键后重试。" or the file-system error's text.
std::expected<DesktopIconShortcutStatus, std::string> set_desktop_icon_shortcut(platform::AppHandle& app,
                                                                                bool enabled,
                                                                                std::string_view shortcut);

// Attaches `get_desktop_icon_shortcut_status`, `set_desktop_icon_shortcut_capture` and
// `set_desktop_icon_shortcut`.
void register_desktop_icon_shortcut_commands(commands::CommandRegistry& registry);

}  // namespace vantorel::app
