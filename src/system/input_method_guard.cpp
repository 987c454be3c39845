#include "system/input_method_guard.hpp"

#include <limits>
#include <utility>

#include "base/file_utils.hpp"
#include "records/json_codec.hpp"
#include "system/input_method_guard_runtime.hpp"

namespace vantorel::system {

namespace {

constexpr std::string_view paused_message = "英文锁定已暂停。";
constexpr std::string_view enabled_message = "英文锁定已启用，中文输入法将保持英文模式。";
constexpr std::string_view unavailable_message = "英文锁定状态暂不可用。";
constexpr std::string_view restored_interactive_message = "英文锁定已暂停\n已恢复启用前的中英文模式\n每次启用都重新记录";
constexpr std::string_view restored_ending_message = "英文锁定已暂停\n已恢复启用前的中英文模式。";
constexpr std::string_view not_restored_message = "英文锁定已暂停\n无法恢复启用前的中英文模式，\n请手动切换输入法。";

}  // namespace

std::atomic<bool>& english_lock_enabled() {
    static std::atomic<bool> flag{false};
    return flag;
}

InputMethodGuardStatus build_input_method_guard_status(bool enabled, std::string message,
                                                       std::optional<InputMethodLayout> target,
                                                       std::optional<InputMethodLayout> previous,
                                                       std::uint64_t lock_session_id, bool restored) {
    InputMethodGuardStatus status;
    status.enabled = enabled;
    status.supported = true;
    status.active_app = "";
    status.text_input_active = false;
    status.current_mode = "idle";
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
    return build_input_method_guard_status(english_lock_enabled().load(), std::string(paused_message), std::nullopt,
                                           std::nullopt, 0, false);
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
        if (english_lock_enabled().load()) return runtime.last_status.value_or(fallback);
        if (runtime.lock_session_id < std::numeric_limits<std::uint64_t>::max()) ++runtime.lock_session_id;
        runtime.previous.reset();
        runtime.target.reset();
        runtime.restored = false;
        runtime.windows.clear();
        started = build_input_method_guard_status(true, std::string(enabled_message), runtime.target,
                                                  runtime.previous, runtime.lock_session_id, false);
        runtime.last_status = started;
        // Set while the lock is still held, so that a concurrent enable finds it set.
        english_lock_enabled().store(true);
    }
    publish_input_method_guard_status(app, started);
    return current_input_method_guard_status();
}

InputMethodGuardStatus pause_input_method_guard(platform::AppHandle& app, GuardPauseOrigin origin) {
    // One exchange: of two concurrent pauses only one restores.
    if (!english_lock_enabled().exchange(false)) {
        InputMethodGuardStatus status = current_input_method_guard_status();
        status.enabled = false;
        status.message = std::string(paused_message);
        status.checked_at = base::unix_time_seconds();
        publish_input_method_guard_status(app, status);
        return status;
    }

    bool unrestorable = false;
    std::optional<InputMethodLayout> target;
    std::optional<InputMethodLayout> previous;
    std::uint64_t session = 0;
    if (auto lock = input_method_guard_runtime().lock()) {
        auto& runtime = **lock;
        const bool already_restored = runtime.restored && runtime.restored_session_id == runtime.lock_session_id;
        if (!already_restored) {
            // No recorded window can be given its input mode back here.
            const auto records = std::exchange(runtime.windows, {});
            unrestorable = !records.empty();
        }
        target = runtime.target;
        previous = runtime.previous;
        session = runtime.lock_session_id;
    } else {
        unrestorable = true;
    }

    std::string message = unrestorable ? std::string(not_restored_message)
                          : origin == GuardPauseOrigin::Automatic ? std::string(restored_ending_message)
                                                                  : std::string(restored_interactive_message);
    InputMethodGuardStatus status =
        build_input_method_guard_status(false, std::move(message), std::move(target), std::move(previous), session, true);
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

}  // namespace vantorel::system
