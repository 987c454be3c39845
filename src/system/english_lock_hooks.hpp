// Direct mode of the input-method guard: a system-wide keyboard hook swallows the key combinations
// that change the layout or toggle an input method's Chinese/English state, and a foreground hook
// switches every window that comes to the front to the target English layout.
//
// Both hooks run on threads of their own, started once at the first enable in direct mode and
// kept until the process ends; they do nothing while the guard is off or the mode is legacy. They
// read the guard's switch and english-lock.json without the guard's lock.
#pragma once

#include <atomic>

#include "platform/input_method.hpp"
#include "platform/shell.hpp"

namespace vantorel::system {

enum class KeyDecision { Pass, Swallow };

// The "started" flags of the two hook threads: each thread is started at most once per flag.
struct EnglishLockHookThreads {
    std::atomic<bool> keyboard_started{false};
    std::atomic<bool> foreground_started{false};
};
// The process-wide flags.
EnglishLockHookThreads& english_lock_hook_threads();

// Starts, unless started already, the keyboard hook thread and then the foreground hook thread,
// threads of the runtime (stopped and joined at exit), each running its hook through the installed
// input-method backend.
void start_english_lock_hooks(EnglishLockHookThreads& threads, platform::Runtime& runtime);
// The same with the process-wide flags.
void start_english_lock_hooks(platform::AppHandle& app);

// True while the last key-down the keyboard procedure examined was Shift; touched only by the
// keyboard procedure.
std::atomic<bool>& shift_pressed_alone();

// The keyboard procedure's decision on one event. Passes everything unless the guard is on and the
// mode is direct. Examines only key-down of Shift and Space and key-up of Shift; asks the backend
// which keys and mouse buttons are held and what the foreground window's thread uses.
// `shift_alone` is the procedure's "Shift pressed alone" state, updated in place.
KeyDecision english_lock_keyboard_decision(platform::InputMethodPlatform& backend,
                                           const platform::KeyboardHookEvent& event, bool guard_enabled,
                                           bool direct_mode, bool& shift_alone);

// The keyboard hook's callback: true swallows the event. Reads the switch, and only while it is
// on the mode from english-lock.json.
bool english_lock_keyboard_proc(const platform::KeyboardHookEvent& event);

// The foreground hook's callback: while the guard is on in direct mode, activates the target
// layout (resolved without saving) for the new foreground window. Failures are ignored.
void english_lock_foreground_proc(std::uint64_t window);

// Switches the foreground window to the target layout and publishes the outcome as the guard's
// status. Called by enable in direct mode right after the hooks are started.
void switch_foreground_to_target_layout(platform::AppHandle& app);

}  // namespace vantorel::system
