#include "system/shutdown_plan.hpp"

#include <chrono>
#include <utility>

#include "base/file_utils.hpp"
#include "platform/shell.hpp"
#include "records/json_codec.hpp"
#include "system/performance_snapshot.hpp"

namespace vantorel::system {

namespace {

constexpr std::string_view unknown_condition_label = "渲染任务";

struct RenderCondition {
    std::string_view condition;
    std::string_view label;
    std::uint8_t rounds;
    bool SystemPerformanceSnapshot::*running;
};

constexpr RenderCondition render_conditions[] = {
    {"max", "3ds Max 渲染", 4, &SystemPerformanceSnapshot::max_rendering},
    {"blender", "Blender 渲染", 2, &SystemPerformanceSnapshot::blender_rendering},
    {"preview", "软件预览图渲染", 2, &SystemPerformanceSnapshot::preview_rendering},
};

const RenderCondition* find_condition(std::string_view condition) {
    for (const auto& entry : render_conditions)
        if (entry.condition == condition) return &entry;
    return nullptr;
}

std::expected<ShutdownPlan, std::string> copy_plan(Guarded<ShutdownPlan>& plan) {
    auto lock = plan.lock();
    if (!lock) return std::unexpected(std::string(shutdown_plan_unavailable));
    return **lock;
}

// Aborts the pending shutdown of a timed plan: what the abort found, none when the plan has no
// shutdown; the abort's failure text otherwise.
std::expected<std::optional<platform::ShutdownAbort>, std::string> abort_pending_shutdown(
    const ShutdownPlan& plan, platform::ShutdownScheduler& scheduler) {
    if (!plan.active || plan.target_at == 0) return std::nullopt;
    auto aborted = scheduler.abort();
    if (!aborted) return std::unexpected(std::move(aborted.error()));
    return *aborted;
}

// Makes `next` the plan, announces it and answers it.
std::expected<ShutdownPlan, std::string> install_plan(platform::AppHandle& app, Guarded<ShutdownPlan>& plan,
                                                      ShutdownPlan next) {
    {
        auto lock = plan.lock();
        if (!lock) return std::unexpected(std::string(shutdown_plan_unavailable));
        **lock = next;
    }
    emit_shutdown_plan_changed(app, plan);
    return next;
}

ShutdownPlan fresh_plan(std::uint64_t now, std::string mode, std::string condition, std::uint64_t target_at,
                        std::string message) {
    ShutdownPlan plan;
    plan.active = true;
    plan.mode = std::move(mode);
    plan.condition = std::move(condition);
    plan.target_at = target_at;
    plan.created_at = now;
    plan.message = std::move(message);
    return plan;
}

}  // namespace

ShutdownManagerState::ShutdownManagerState()
    : sample_render_activity([] { return collect_system_performance_snapshot(); }),
      unix_seconds([] { return base::unix_time_seconds(); }) {}

std::string_view render_condition_label(std::string_view condition) {
    const auto* entry = find_condition(condition);
    return entry ? entry->label : unknown_condition_label;
}

std::uint8_t render_condition_rounds(std::string_view condition) {
    const auto* entry = find_condition(condition);
    return entry ? entry->rounds : 2;
}

bool render_condition_running(std::string_view condition, const SystemPerformanceSnapshot& snapshot) {
    const auto* entry = find_condition(condition);
    return entry && snapshot.*(entry->running);
}

void emit_shutdown_plan_changed(platform::AppHandle& app, Guarded<ShutdownPlan>& plan) {
    auto lock = plan.lock();
    if (!lock) return;
    app.emit(shutdown_plan_changed_event, json::to_compact(**lock));
}

std::expected<ShutdownPlan, std::string> get_shutdown_plan(ShutdownManagerState& state) { return copy_plan(*state.plan); }

std::expected<ShutdownPlan, std::string> schedule_system_shutdown(platform::AppHandle& app, ShutdownManagerState& state,
                                                                  std::uint64_t delay_seconds, std::string_view mode) {
    if (delay_seconds < min_shutdown_delay_seconds || delay_seconds > max_shutdown_delay_seconds)
        return std::unexpected(std::string("关机时间需要在 1 分钟到 30 天之间"));
    if (mode != "scheduled" && mode != "countdown") return std::unexpected(std::string("不支持的关机计划类型"));
    auto current = copy_plan(*state.plan);
    if (!current) return std::unexpected(std::move(current.error()));
    auto aborted = abort_pending_shutdown(*current, *state.scheduler);
    if (!aborted) return std::unexpected(std::move(aborted.error()));
    auto scheduled = state.scheduler->schedule(delay_seconds, shutdown_plan_comment);
    if (!scheduled) {
        if (aborted->has_value()) {
            // The old shutdown is gone: the plan that announced it must go too.
            bool reset = false;
            if (auto lock = state.plan->lock()) {
                **lock = ShutdownPlan{};
                reset = true;
            }
            if (reset) emit_shutdown_plan_changed(app, *state.plan);
        }
        return std::unexpected(std::move(scheduled.error()));
    }
    const std::uint64_t now = state.unix_seconds();
    return install_plan(app, *state.plan,
                        fresh_plan(now, std::string(mode), "", now + *scheduled,
                                   mode == "countdown" ? "已开始关机倒计时" : "已设置定时关机"));
}

std::expected<ShutdownPlan, std::string> arm_render_shutdown(platform::AppHandle& app, ShutdownManagerState& state,
                                                             std::string_view condition) {
    const auto* entry = find_condition(condition);
    if (!entry) return std::unexpected(std::string("不支持的渲染关机条件"));
    const SystemPerformanceSnapshot snapshot = state.sample_render_activity();
    if (!(snapshot.*(entry->running)))
        return std::unexpected("未检测到" + std::string(entry->label) + "正在执行，不能设置完成后关机");
    auto current = copy_plan(*state.plan);
    if (!current) return std::unexpected(std::move(current.error()));
    if (auto aborted = abort_pending_shutdown(*current, *state.scheduler); !aborted)
        return std::unexpected(std::move(aborted.error()));
    return install_plan(app, *state.plan,
                        fresh_plan(state.unix_seconds(), "render", std::string(condition), 0,
                                   "等待" + std::string(entry->label) + "完成"));
}

std::expected<ShutdownPlan, std::string> cancel_system_shutdown(platform::AppHandle& app, ShutdownManagerState& state) {
    auto current = copy_plan(*state.plan);
    if (!current) return std::unexpected(std::move(current.error()));
    auto aborted = abort_pending_shutdown(*current, *state.scheduler);
    if (!aborted) return std::unexpected(std::move(aborted.error()));
    // The shutdown was called off elsewhere: the system refuses the cancel, and the plan stays.
    if (*aborted == platform::ShutdownAbort::nothing_pending) return std::unexpected(std::string(shutdown_nothing_pending));
    return install_plan(app, *state.plan, ShutdownPlan{});
}

void shutdown_plan_round(platform::AppHandle& app, ShutdownManagerState& state,
                         const std::function<void(platform::AppHandle&)>& show_main_window) {
    ShutdownPlan sampled;
    {
        auto lock = state.plan->lock();
        if (!lock) return;
        sampled = **lock;
    }
    if (!sampled.active) return;
    // The sampled plan is still the live one.
    const auto still_live = [&sampled](const ShutdownPlan& live) {
        return live.active && live.mode == "render" && live.created_at == sampled.created_at;
    };

    if (sampled.mode == "render" && !sampled.condition.empty()) {
        const bool running = render_condition_running(sampled.condition, state.sample_render_activity());
        {
            auto lock = state.plan->lock();
            if (!lock || !still_live(**lock)) return;
            ShutdownPlan& live = **lock;
            if (running) {
                live.idle_checks = 0;
                return;
            }
            if (live.idle_checks < 255) ++live.idle_checks;
            if (live.idle_checks < render_condition_rounds(sampled.condition)) return;
        }
        std::string message = std::string(render_condition_label(sampled.condition)) + "已完成，系统将在 60 秒后关机";
        // A refused shutdown is tried again next round: the quiet count stays at its threshold.
        const auto scheduled = state.scheduler->schedule(render_complete_delay_seconds, message);
        if (!scheduled) return;
        const std::uint64_t now = state.unix_seconds();
        if (auto lock = state.plan->lock(); lock && still_live(**lock)) {
            ShutdownPlan& live = **lock;
            live.mode = "render-complete";
            live.condition.clear();
            live.target_at = now + *scheduled;
            live.message = std::move(message);
            live.final_minute_notified = true;
            live.idle_checks = 0;
        }
        show_main_window(app);
        emit_shutdown_plan_changed(app, *state.plan);
        return;
    }

    const std::uint64_t now = state.unix_seconds();
    if (sampled.target_at <= now || sampled.target_at - now > 60) return;
    {
        auto lock = state.plan->lock();
        if (!lock || !(*lock)->active || (*lock)->final_minute_notified) return;
        (*lock)->final_minute_notified = true;
    }
    show_main_window(app);
    emit_shutdown_plan_changed(app, *state.plan);
}

void shutdown_plan_watcher(std::shared_ptr<platform::AppHandle> app, std::shared_ptr<ShutdownManagerState> state,
                           std::stop_token stop, std::function<void(platform::AppHandle&)> show_main_window) {
    while (platform::wait_unless_stopped(stop, std::chrono::seconds(shutdown_plan_check_seconds)))
        shutdown_plan_round(*app, *state, show_main_window);
}

}  // namespace vantorel::system
