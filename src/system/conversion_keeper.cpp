#include "system/conversion_keeper.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/input_method.hpp"
#include "system/input_method_guard.hpp"
#include "system/input_method_guard_runtime.hpp"
#include "system/keyboard_layouts.hpp"

namespace vantorel::system {

namespace {

constexpr std::string_view waiting_message = "英文锁定已启用，等待可保持英文模式的前台窗口。";
constexpr std::string_view keeping_layout_message = "英文锁定已启用，正在保持 {}。";
constexpr std::string_view keeping_mode_message = "正在保持 {} 的英文模式。";
constexpr std::string_view switched_message = "检测到中文输入法，已切换为英文模式。";

// IME_CMODE_NATIVE and IME_CMODE_FULLSHAPE: a method with neither types Latin letters.
constexpr std::uint32_t native_or_full_shape = 0x1 | 0x8;
// The modes a thread is recorded with when they cannot be read: native conversion, no sentence mode.
constexpr platform::InputContextModes unread_modes{1, 0};

std::mutex& clock_mutex() {
    static std::mutex mutex;
    return mutex;
}

ConversionKeeperClock& installed_clock() {
    static ConversionKeeperClock clock;
    return clock;
}

ConversionKeeperClock current_clock() {
    ConversionKeeperClock clock;
    {
        const std::scoped_lock lock(clock_mutex());
        clock = installed_clock();
    }
    if (!clock.sleep) clock.sleep = [](std::chrono::milliseconds period) { std::this_thread::sleep_for(period); };
    return clock;
}

// Steps 5 and 6 of a cycle, under the guard's lock: keeps the foreground window in English and
// answers the status message.
std::string keep_foreground_english(InputMethodGuardRuntime& runtime, const ForegroundInputSnapshot& snapshot,
                                    const InputMethodLayout& target) {
    if (snapshot.layout.is_english) return guard_message_with_layout(keeping_layout_message, target.name);
    const std::string keeping = guard_message_with_layout(keeping_mode_message, target.name);
    const auto backend = platform::input_method_platform();
    if (!backend) return keeping;

    const auto target_handle = find_installed_layout(target.id);
    const auto record_first = [&](platform::InputContextModes modes) {
        // Only the first state of a thread in a lock session is kept.
        runtime.windows.try_emplace(snapshot.thread_id, WindowInputRecord{snapshot.window, snapshot.layout_handle,
                                                                          modes.conversion, modes.sentence});
    };

    if (backend->has_input_context(snapshot.window)) {
        const auto modes = backend->input_context_modes(snapshot.window);
        if (modes && (modes->conversion & native_or_full_shape) == 0) return keeping;  // alphanumeric already
        record_first(modes.value_or(unread_modes));
        return backend->set_input_context_modes(snapshot.window, {0, 0}) ? std::string(switched_message) : keeping;
    }

    if (!target_handle) return keeping;
    const bool met_before = runtime.windows.contains(snapshot.thread_id);
    record_first(unread_modes);
    if (!backend->post_layout_request(snapshot.window, *target_handle)) return keeping;
    // A thread met again has not switched: ask its top-level windows too.
    if (met_before) (void)backend->post_layout_request_to_thread(snapshot.thread_id, *target_handle, thread_window_post_limit);
    return std::string(switched_message);
}

}  // namespace

std::atomic<bool>& conversion_keeper_running() {
    static std::atomic<bool> flag{false};
    return flag;
}

void set_conversion_keeper_clock(ConversionKeeperClock clock) {
    const std::scoped_lock lock(clock_mutex());
    installed_clock() = std::move(clock);
}

void start_conversion_keeper(platform::AppHandle& app) {
    bool idle = false;
    if (!conversion_keeper_running().compare_exchange_strong(idle, true)) return;
    auto owner = app.shared_handle();
    if (!owner) {
        // A handle that nothing owns cannot outlive this call on another thread.
        conversion_keeper_running().store(false);
        return;
    }
    std::thread(conversion_keeper_thread, std::move(owner)).detach();
}

void conversion_keeper_thread(std::shared_ptr<platform::AppHandle> app) {
    const ConversionKeeperClock clock = current_clock();
    if (clock.started) clock.started();
    while (english_lock_enabled().load()) {
        run_keeper_cycle(*app);
        clock.sleep(conversion_keeper_period);
    }
    if (clock.finishing) clock.finishing();
    // Cleared before the switch is tested again, so that an enable that found this keeper still
    // running is never lost: either it starts its own keeper or this one restarts.
    conversion_keeper_running().store(false);
    if (english_lock_enabled().load()) start_conversion_keeper(*app);
    if (clock.stopped) clock.stopped();
}

void run_keeper_cycle(platform::AppHandle& app) {
    std::uint64_t session = 0;
    std::optional<InputMethodLayout> target;
    std::optional<InputMethodLayout> previous;
    {
        auto lock = input_method_guard_runtime().lock();
        if (!lock) return;
        session = (*lock)->lock_session_id;
        target = (*lock)->target;
        previous = (*lock)->previous;
    }
    if (!target) {
        (void)pause_input_method_guard(app, GuardPauseOrigin::Automatic);
        return;
    }

    const auto snapshot = read_foreground_input();
    if (!snapshot) {
        // Stored, not emitted: the next status read shows it.
        store_input_method_guard_status(build_input_method_guard_status(true, std::string(waiting_message), nullptr,
                                                                        target, previous, session, false));
        return;
    }

    auto lock = input_method_guard_runtime().lock();
    if (!lock) return;
    auto& runtime = **lock;
    // A pause, or a pause and a new enable, since the copy above: change nothing.
    if (!english_lock_enabled().load() || runtime.lock_session_id != session) return;
    std::string message = keep_foreground_english(runtime, *snapshot, *target);
    runtime.last_status = build_input_method_guard_status(true, std::move(message), &*snapshot, std::move(target),
                                                          std::move(previous), session, false);
}

}  // namespace vantorel::system
