// The input-method guard ("英文锁定"): its process-wide switch, its status, and switching it on
// and off.
//
// Enabling keeps the foreground window's input in the chosen English layout; pausing gives the
// Chinese input back: in direct mode by activating the Chinese layout in the foreground window,
// in legacy mode by putting every recorded GUI thread back as it was found. The mode is read from
// english-lock.json at every decision. Every outcome is a status, never an error.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "records/system_records.hpp"
#include "system/keyboard_layouts.hpp"

namespace vantorel::system {

// Who pauses the guard; it only selects the wording of the restored case. Automatic is the
// program's ending (the tray's quit, closing the main window) and the keeper thread; Interactive
// is a user's toggle.
enum class GuardPauseOrigin { Interactive, Automatic };

inline constexpr std::string_view input_method_guard_status_event = "input-method-guard-status";
// The menu action that opens the guard's settings in the main window.
inline constexpr std::string_view input_method_settings_action = "input-method-settings";
// How many top-level windows of a GUI thread a layout request is posted to at most.
inline constexpr std::size_t thread_window_post_limit = 8;

// What the guard asks of the window shell above it; the program fills these at start-up. Unset
// ones do nothing.
struct InputMethodGuardShell {
    // Rebuilds the tray menu so that its English-lock item follows the switch.
    void (*refresh_tray_menu)(platform::AppHandle& app) = nullptr;
    // Shows the main window and emits "native-menu-action" with the action to it.
    void (*show_main_window_and_emit_menu_action)(platform::AppHandle& app, std::string_view action) = nullptr;
};
void install_input_method_guard_shell(InputMethodGuardShell shell);
InputMethodGuardShell input_method_guard_shell();

// True while the English lock is on; off at start. Read without a lock.
std::atomic<bool>& english_lock_enabled();

// A guard message with the layout's name in place of its "{}".
std::string guard_message_with_layout(std::string_view pattern, std::string_view name);

// The display name of the foreground program from its lower-cased executable name.
std::string active_app_display_name(std::string_view exe_name);

// A status made now: supported, no text input, no Chinese input method; the foreground program
// and mode from the snapshot ("", "idle" without one, nullptr).
InputMethodGuardStatus build_input_method_guard_status(bool enabled, std::string message,
                                                       const ForegroundInputSnapshot* snapshot,
                                                       std::optional<InputMethodLayout> target,
                                                       std::optional<InputMethodLayout> previous,
                                                       std::uint64_t lock_session_id, bool restored);
// The status made when there is nothing else to report: "英文锁定已暂停。", idle.
InputMethodGuardStatus default_input_method_guard_status();
// The last stored status (or the default one) with `enabled` from the live switch; never waits
// for the guard's lock.
InputMethodGuardStatus current_input_method_guard_status();
// Replaces the last stored status; nothing when the lock is poisoned.
void store_input_method_guard_status(const InputMethodGuardStatus& status);
// Stores the status and emits "input-method-guard-status" with it.
void publish_input_method_guard_status(platform::AppHandle& app, const InputMethodGuardStatus& status);

// Turns the English lock on and opens a new lock session; the outcome as a status (also
// emitted). While the lock is on already, the current status, nothing emitted. Never fails.
InputMethodGuardStatus enable_input_method_guard(platform::AppHandle& app);

// Turns the English lock off and reports the outcome as a status (also emitted). Never fails.
InputMethodGuardStatus pause_input_method_guard(platform::AppHandle& app, GuardPauseOrigin origin);

// Enables (true) or pauses with origin Interactive (false) whatever the current state; then
// refreshes the tray menu and emits the returned status once more.
InputMethodGuardStatus set_input_method_guard_enabled(platform::AppHandle& app, bool enabled);
// Pauses when on, enables when off, as set_input_method_guard_enabled.
InputMethodGuardStatus toggle_input_method_guard(platform::AppHandle& app);

}  // namespace vantorel::system
