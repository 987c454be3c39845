// The input-method guard ("英文锁定"): its process-wide switch, its status, and switching it on
// and off.
//
// This is the part of the guard that the window shell relies on: the tray menu switches the lock
// and reads the switch, and the program's exit paths pause it. The guard keeps no per-window input
// state of its own yet: a pause finds no recorded window to give its input mode back.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "platform/shell.hpp"
#include "records/system_records.hpp"

namespace vantorel::system {

// Who pauses the guard; it only selects the wording of the restored case. Automatic is the
// program's ending (the tray's quit, closing the main window); Interactive is a user's toggle.
enum class GuardPauseOrigin { Interactive, Automatic };

inline constexpr std::string_view input_method_guard_status_event = "input-method-guard-status";

// True while the English lock is on; off at start. Read without a lock.
std::atomic<bool>& english_lock_enabled();

// A status made now: supported, no text input, no Chinese input method; the foreground program
// and mode are unknown ("", "idle").
InputMethodGuardStatus build_input_method_guard_status(bool enabled, std::string message,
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

}  // namespace vantorel::system
