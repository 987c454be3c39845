#include "system/english_lock_hooks.hpp"

#include <string>
#include <stop_token>
#include <utility>

#include "base/file_utils.hpp"
#include "system/english_lock_settings.hpp"
#include "system/input_method_guard.hpp"
#include "system/keyboard_layouts.hpp"

namespace vantorel::system {

namespace {

constexpr std::string_view switched_message = "英文锁定已启用：全系统已切换到 {}。可在设置页或托盘菜单暂停。";
constexpr std::string_view switch_failed_message = "英文锁定已启用，但输入法切换未生效，请手动切换到英文输入法。";

void keyboard_hook_thread(std::stop_token stop) {
    if (const auto backend = platform::input_method_platform())
        backend->run_keyboard_hook(english_lock_keyboard_proc, std::move(stop));
}

void foreground_hook_thread(std::stop_token stop) {
    if (const auto backend = platform::input_method_platform())
        backend->run_foreground_hook(english_lock_foreground_proc, std::move(stop));
}

// Key-up of Shift: swallowed when Shift was pressed alone, no mouse button is held and the
// foreground window's thread does not use an English layout.
KeyDecision shift_released(platform::InputMethodPlatform& backend, bool& shift_alone) {
    const bool alone = std::exchange(shift_alone, false);
    // Asked in this order, stopping at the first held.
    const bool mouse_held = backend.key_down(platform::vk_left_button) || backend.key_down(platform::vk_right_button) ||
                            backend.key_down(platform::vk_middle_button);
    const auto foreground = backend.foreground();
    if (!foreground) return KeyDecision::Pass;
    if (!alone || mouse_held) return KeyDecision::Pass;
    if (foreground->thread_id == 0) return KeyDecision::Swallow;
    return is_english_layout_handle(backend.thread_layout(foreground->thread_id)) ? KeyDecision::Pass
                                                                                  : KeyDecision::Swallow;
}

}  // namespace

EnglishLockHookThreads& english_lock_hook_threads() {
    static EnglishLockHookThreads threads;
    return threads;
}

void start_english_lock_hooks(EnglishLockHookThreads& threads, platform::Runtime& runtime) {
    // A thread that could not start (the runtime is ending) leaves its flag clear for a later try.
    if (!threads.keyboard_started.exchange(true) && !runtime.spawn_thread("English lock keyboard hook", keyboard_hook_thread))
        threads.keyboard_started.store(false);
    if (!threads.foreground_started.exchange(true) &&
        !runtime.spawn_thread("English lock foreground hook", foreground_hook_thread))
        threads.foreground_started.store(false);
}

void start_english_lock_hooks(platform::AppHandle& app) {
    start_english_lock_hooks(english_lock_hook_threads(), app.runtime());
}

std::atomic<bool>& shift_pressed_alone() {
    static std::atomic<bool> flag{false};
    return flag;
}

KeyDecision english_lock_keyboard_decision(platform::InputMethodPlatform& backend,
                                           const platform::KeyboardHookEvent& event, bool guard_enabled,
                                           bool direct_mode, bool& shift_alone) {
    if (!guard_enabled || !direct_mode) return KeyDecision::Pass;
    switch (event.kind) {
    case platform::KeyEventKind::KeyDown: {
        shift_alone = event.virtual_key == platform::vk_shift;
        const bool control = backend.key_down(platform::vk_control);
        const bool alt = backend.key_down(platform::vk_menu);
        const bool left_windows = backend.key_down(platform::vk_left_windows);
        bool swallow = false;
        if (event.virtual_key == platform::vk_shift) {
            swallow = control || alt;  // Ctrl+Shift, Alt+Shift
        } else if (event.virtual_key == platform::vk_space) {
            // Win+Space, Ctrl+Space
            swallow = left_windows || control || backend.key_down(platform::vk_right_windows);
        }
        if (!swallow) return KeyDecision::Pass;
        shift_alone = false;
        return KeyDecision::Swallow;
    }
    case platform::KeyEventKind::KeyUp:
        if (event.virtual_key != platform::vk_shift) return KeyDecision::Pass;
        return shift_released(backend, shift_alone);
    case platform::KeyEventKind::SystemKeyDown:
    case platform::KeyEventKind::SystemKeyUp:
        return KeyDecision::Pass;
    }
    return KeyDecision::Pass;
}

bool english_lock_keyboard_proc(const platform::KeyboardHookEvent& event) {
    // One flag test while the guard is off; the mode is read from disk only while it is on.
    if (!english_lock_enabled().load()) return false;
    if (!is_direct_english_lock_mode()) return false;
    const auto backend = platform::input_method_platform();
    if (!backend) return false;
    bool alone = shift_pressed_alone().load();
    const KeyDecision decision = english_lock_keyboard_decision(*backend, event, true, true, alone);
    shift_pressed_alone().store(alone);
    return decision == KeyDecision::Swallow;
}

void english_lock_foreground_proc(std::uint64_t window) {
    if (!english_lock_enabled().load() || !is_direct_english_lock_mode()) return;
    const auto target = resolve_english_lock_target(false);
    if (!target) return;
    const auto handle = find_installed_layout(target->id);
    if (!handle) return;
    (void)activate_layout_for_window(window, *handle);
}

void switch_foreground_to_target_layout(platform::AppHandle& app) {
    const auto target = resolve_english_lock_target(false);
    if (!target) return;
    const auto handle = find_installed_layout(target->id);
    if (!handle) return;
    // The foreground window itself: no snapshot of its input state is needed here.
    const auto backend = platform::input_method_platform();
    const auto foreground = backend ? backend->foreground() : std::nullopt;
    const bool switched = foreground && activate_layout_for_window(foreground->window, *handle);
    InputMethodGuardStatus status = current_input_method_guard_status();
    status.message = switched ? guard_message_with_layout(switched_message, target->name) : std::string(switch_failed_message);
    status.checked_at = base::unix_time_seconds();
    publish_input_method_guard_status(app, status);
}

}  // namespace vantorel::system
