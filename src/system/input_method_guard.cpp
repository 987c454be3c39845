#include "system/input_method_guard.hpp"

#include <array>
#include <limits>
#include <mutex>
#include <utility>

#include "base/file_utils.hpp"
#include "platform/input_method.hpp"
#include "records/json_codec.hpp"
#include "system/english_lock_settings.hpp"
#include "system/input_method_guard_runtime.hpp"
#include "system/conversion_keeper.hpp"
#include "system/english_lock_hooks.hpp"

namespace vantorel::system {

namespace {

constexpr std::string_view paused_message = "英文锁定已暂停。";
constexpr std::string_view enabled_message = "英文锁定已启用，中文输入法将保持英文模式。";
constexpr std::string_view unavailable_message = "英文锁定状态暂不可用。";
constexpr std::string_view no_foreground_message = "无法读取当前正在使用的输入法，英文锁定未启用。";
constexpr std::string_view preference_failed_note = "自动开启系统的输入法选项失败：";
constexpr std::string_view chinese_restored_message = "英文锁定已关闭，已恢复中文输入法。";
constexpr std::string_view chinese_not_restored_message = "英文锁定已关闭，但恢复中文输入法未生效。";
constexpr std::string_view restored_interactive_message = "英文锁定已暂停\n已恢复启用前的中英文模式\n每次启用都重新记录";
constexpr std::string_view restored_ending_message = "英文锁定已暂停\n已恢复启用前的中英文模式。";
constexpr std::string_view not_restored_message = "英文锁定已暂停\n无法恢复启用前的中英文模式，\n请手动切换输入法。";

std::mutex& shell_mutex() {
    static std::mutex mutex;
    return mutex;
}

InputMethodGuardShell& shell_hooks() {
    static InputMethodGuardShell hooks;
    return hooks;
}

// The current status, switched off, with a new message, made now.
InputMethodGuardStatus current_status_off(std::string message) {
    InputMethodGuardStatus status = current_input_method_guard_status();
    status.enabled = false;
    status.message = std::move(message);
    status.checked_at = base::unix_time_seconds();
    return status;
}

// Direct mode: the handle of the Chinese layout a pause activates, from the stored choice or
// else the first layout of the sorted list that is not English.
std::optional<std::uint64_t> chinese_layout_to_restore() {
    const EnglishLockSettings settings = load_english_lock_settings();
    const std::vector<InputMethodLayout> layouts = list_keyboard_layouts();
    if (const auto& stored = settings.chinese_input_method_id) {
        if (const auto handle = find_installed_layout(*stored)) {
            for (const auto& layout : layouts) {
                if (layout.id == *stored && !layout.is_english) return handle;
            }
        }
    }
    for (const auto& layout : layouts) {
        if (!layout.is_english) return find_installed_layout(layout.id);
    }
    return std::nullopt;
}

InputMethodGuardStatus pause_direct(platform::AppHandle& app) {
    if (const auto handle = chinese_layout_to_restore()) {
        const auto snapshot = read_foreground_input();
        const bool activated = snapshot && activate_layout_for_window(snapshot->window, *handle);
        InputMethodGuardStatus status =
            current_status_off(std::string(activated ? chinese_restored_message : chinese_not_restored_message));
        status.restored = true;
        publish_input_method_guard_status(app, status);
    }
    if (auto lock = input_method_guard_runtime().lock()) {
        auto& runtime = **lock;
        runtime.restored = true;
        runtime.restored_session_id = runtime.lock_session_id;
        runtime.last_status.reset();
    }
    return current_input_method_guard_status();
}

// Puts one recorded thread back; true when it counts as handled.
bool restore_recorded_thread(platform::InputMethodPlatform& backend, std::uint32_t thread_id,
                             const WindowInputRecord& record) {
    if (!backend.window_exists(record.window)) return false;
    const std::uint64_t current = backend.thread_layout(thread_id);
    if (current == record.keyboard_layout) {
        if (backend.input_context_modes(record.window)) {
            // The modes are set as far as the context takes them; the thread counts as handled.
            (void)backend.set_input_context_modes(record.window, {record.conversion_mode, record.sentence_mode});
        }
        return true;
    }
    if (!is_english_layout_handle(current)) return false;
    if (backend.post_layout_request(record.window, record.keyboard_layout)) return true;
    return backend.post_layout_request_to_thread(thread_id, record.keyboard_layout, thread_window_post_limit) > 0;
}

InputMethodGuardStatus pause_legacy(platform::AppHandle& app, GuardPauseOrigin origin) {
    bool unrestorable = false;
    std::optional<InputMethodLayout> target;
    std::optional<InputMethodLayout> previous;
    std::uint64_t session = 0;
    if (auto lock = input_method_guard_runtime().lock()) {
        auto& runtime = **lock;
        const bool already_restored = runtime.restored && runtime.restored_session_id == runtime.lock_session_id;
        if (!already_restored) {
            const auto records = std::exchange(runtime.windows, {});
            std::size_t handled = 0;
            if (const auto backend = platform::input_method_platform()) {
                for (const auto& [thread_id, record] : records) {
                    if (restore_recorded_thread(*backend, thread_id, record)) ++handled;
                }
            }
            unrestorable = !records.empty() && handled == 0;
        }
        target = runtime.target;
        previous = runtime.previous;
        session = runtime.lock_session_id;
    } else {
        unrestorable = true;
    }
    const auto snapshot = read_foreground_input();

    std::string message = unrestorable ? std::string(not_restored_message)
                          : origin == GuardPauseOrigin::Automatic ? std::string(restored_ending_message)
                                                                  : std::string(restored_interactive_message);
    InputMethodGuardStatus status = build_input_method_guard_status(false, std::move(message), snapshot ? &*snapshot : nullptr, std::move(target),
                                                                    std::move(previous), session, true);
    if (auto lock = input_method_guard_runtime().lock()) {
        auto& runtime = **lock;
        if (runtime.lock_session_id == session && !english_lock_enabled().load()) {
            runtime.restored = true;
            runtime.restored_session_id = session;
            runtime.last_status = status;
        }
    }
    publish_input_method_guard_status(app, status);
    return status;
}

}  // namespace

void install_input_method_guard_shell(InputMethodGuardShell shell) {
    const std::scoped_lock lock(shell_mutex());
    shell_hooks() = shell;
}

InputMethodGuardShell input_method_guard_shell() {
    const std::scoped_lock lock(shell_mutex());
    return shell_hooks();
}

std::atomic<bool>& english_lock_enabled() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::string guard_message_with_layout(std::string_view pattern, std::string_view name) {
    std::string text(pattern);
    if (const auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, name);
    return text;
}

std::string active_app_display_name(std::string_view exe_name) {
    struct Entry {
        std::string_view exe;
        std::string_view name;
    };
    static constexpr std::array<Entry, 13> table{{
        {"3dsmax.exe", "3ds Max"},
        {"blender.exe", "Blender"},
        {"blender", "Blender"},
        {"afterfx.exe", "After Effects"},
        {"premierepro.exe", "Premiere Pro"},
        {"adobepremierepro.exe", "Premiere Pro"},
        {"adobe premiere pro.exe", "Premiere Pro"},
        {"capcut.exe", "剪映"},
        {"jianying.exe", "剪映"},
        {"jianyingpro.exe", "剪映"},
        {"explorer.exe", "Windows 桌面"},
        {"vantorel-desktop.exe", "Vantorel Manager"},
        {"vantorel_desktop", "Vantorel Manager"},
    }};
    if (exe_name.empty()) return "系统界面";
    for (const auto& entry : table) {
        if (entry.exe == exe_name) return std::string(entry.name);
    }
    if (exe_name.size() >= 4 && exe_name.ends_with(".exe")) exe_name.remove_suffix(4);
    return std::string(exe_name);
}

InputMethodGuardStatus build_input_method_guard_status(bool enabled, std::string message,
                                                       const ForegroundInputSnapshot* snapshot,
                                                       std::optional<InputMethodLayout> target,
                                                       std::optional<InputMethodLayout> previous,
                                                       std::uint64_t lock_session_id, bool restored) {
    InputMethodGuardStatus status;
    status.enabled = enabled;
    status.supported = true;
    status.active_app = snapshot ? active_app_display_name(snapshot->exe_name) : std::string();
    status.text_input_active = false;
    status.current_mode = !snapshot ? "idle" : snapshot->layout.is_english ? "english" : "other";
    status.message = std::move(message);
    status.checked_at = base::unix_time_seconds();
    status.target_input_method = std::move(target);
    status.chinese_input_method = std::nullopt;
    status.previous_input_method = std::move(previous);
    status.lock_session_id = lock_session_id;
    status.restored = restored;
    return status;
}

InputMethodGuardStatus default_input_method_guard_status() {
    return build_input_method_guard_status(english_lock_enabled().load(), std::string(paused_message), nullptr,
                                           std::nullopt, std::nullopt, 0, false);
}

InputMethodGuardStatus current_input_method_guard_status() {
    auto lock = input_method_guard_runtime().try_lock();
    InputMethodGuardStatus status =
        lock && (*lock)->last_status ? *(*lock)->last_status : default_input_method_guard_status();
    status.enabled = english_lock_enabled().load();
    return status;
}

void store_input_method_guard_status(const InputMethodGuardStatus& status) {
    auto lock = input_method_guard_runtime().lock();
    if (!lock) return;
    (*lock)->last_status = status;
}

void publish_input_method_guard_status(platform::AppHandle& app, const InputMethodGuardStatus& status) {
    store_input_method_guard_status(status);
    app.emit(input_method_guard_status_event, json::to_compact(status));
}

InputMethodGuardStatus enable_input_method_guard(platform::AppHandle& app) {
    if (english_lock_enabled().load()) return current_input_method_guard_status();

    const auto snapshot = read_foreground_input();
    if (!snapshot) {
        InputMethodGuardStatus status = current_status_off(std::string(no_foreground_message));
        publish_input_method_guard_status(app, status);
        return status;
    }

    auto target = resolve_english_lock_target(true);
    if (!target) {
        InputMethodGuardStatus status = current_status_off(target.error());
        publish_input_method_guard_status(app, status);
        if (const auto show = input_method_guard_shell().show_main_window_and_emit_menu_action)
            show(app, input_method_settings_action);
        return status;
    }

    InputMethodGuardStatus fallback = default_input_method_guard_status();
    InputMethodGuardStatus started;
    {
        auto lock = input_method_guard_runtime().lock();
        if (!lock) {
            fallback.message = std::string(unavailable_message);
            return fallback;
        }
        auto& runtime = **lock;
        // A concurrent enable won.
        if (english_lock_enabled().load()) {
            InputMethodGuardStatus status = runtime.last_status.value_or(fallback);
            status.enabled = true;
            return status;
        }
        if (runtime.lock_session_id < std::numeric_limits<std::uint64_t>::max()) ++runtime.lock_session_id;
        runtime.previous = snapshot->layout;
        runtime.target = *target;
        runtime.restored = false;
        runtime.windows.clear();
        started = build_input_method_guard_status(true, std::string(enabled_message), &*snapshot, runtime.target,
                                                  runtime.previous, runtime.lock_session_id, false);
        runtime.last_status = started;
        // Set while the lock is still held, so that a concurrent enable finds it set.
        english_lock_enabled().store(true);
    }

    std::string note;
    if (!load_english_lock_settings().windows_input_preferences_applied) {
        if (auto applied = enable_per_window_input_method()) {
            // The preference lives in this program's own store: nothing on the system changed,
            // so there is nothing to tell. The input-method frameworks keep each window's state
            // by themselves.
            mark_windows_input_preferences_applied();
        } else {
            // The flag stays false, so the next enable tries again.
            note = std::string(preference_failed_note) + applied.error();
        }
    }

    publish_input_method_guard_status(app, started);

    if (is_direct_english_lock_mode()) {
        start_english_lock_hooks(app);
        switch_foreground_to_target_layout(app);
    } else {
        start_conversion_keeper(app);
    }

    InputMethodGuardStatus result = current_input_method_guard_status();
    if (!note.empty()) {
        result.message += "\n" + note;
        store_input_method_guard_status(result);
    }
    return result;
}

InputMethodGuardStatus pause_input_method_guard(platform::AppHandle& app, GuardPauseOrigin origin) {
    // One exchange: of two concurrent pauses only one restores.
    if (!english_lock_enabled().exchange(false)) {
        InputMethodGuardStatus status = current_status_off(std::string(paused_message));
        publish_input_method_guard_status(app, status);
        return status;
    }
    return is_direct_english_lock_mode() ? pause_direct(app) : pause_legacy(app, origin);
}

InputMethodGuardStatus set_input_method_guard_enabled(platform::AppHandle& app, bool enabled) {
    const InputMethodGuardStatus status =
        enabled ? enable_input_method_guard(app) : pause_input_method_guard(app, GuardPauseOrigin::Interactive);
    if (const auto refresh = input_method_guard_shell().refresh_tray_menu) refresh(app);
    app.emit(input_method_guard_status_event, json::to_compact(status));
    return status;
}

InputMethodGuardStatus toggle_input_method_guard(platform::AppHandle& app) {
    return set_input_method_guard_enabled(app, !english_lock_enabled().load());
}

}  // namespace vantorel::system
