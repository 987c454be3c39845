#include "platform/shutdown_scheduler.hpp"

#include <stdlib.h>

#include <system_error>
#include <utility>

namespace vantorel::platform {

namespace {

constexpr std::size_t shutdown_output_limit = 64 * 1024;
constexpr std::string_view test_run_refusal = "测试运行中不执行系统关机命令";
constexpr std::string_view shutdown_timeout_message = "关机命令运行超时";

bool in_test_run() {
    const char* marker = ::getenv(test_run_marker_variable);
    return marker != nullptr && *marker != '\0';
}

struct ShutdownFailure {
    std::string text;
    bool exited_with_error = false;  // the command ran and ended with another exit code than 0
};

// Runs the command; the failure text built from the given prefix and fallback.
std::expected<void, ShutdownFailure> run_shutdown(const SystemShutdownSettings& settings,
                                                  std::vector<std::string> arguments, std::string_view start_failure,
                                                  std::string_view refused) {
    if (settings.refuse_in_test_run && in_test_run()) return std::unexpected(ShutdownFailure{std::string(test_run_refusal)});
    ProcessLaunch launch;
    launch.program = settings.program;
    launch.arguments = std::move(arguments);
    auto run = run_captured(std::move(launch), shutdown_output_limit, settings.time_limit);
    if (!run) return std::unexpected(ShutdownFailure{std::string(start_failure) + run.error().message});
    if (run->timed_out) return std::unexpected(ShutdownFailure{std::string(shutdown_timeout_message)});
    if (run->exit_code == 0) return {};
    std::string error = trimmed_output_text(run->err);
    if (error.empty()) error = refused;
    return std::unexpected(ShutdownFailure{std::move(error), true});
}

}  // namespace

std::uint64_t shutdown_delay_minutes(std::uint64_t delay_seconds) { return delay_seconds / 60 + (delay_seconds % 60 != 0); }

std::expected<void, std::string> SystemShutdownScheduler::schedule(std::uint64_t delay_seconds, std::string_view comment) {
    auto done = run_shutdown(settings_, {"-P", "+" + std::to_string(shutdown_delay_minutes(delay_seconds)), std::string(comment)},
                             "无法创建 Windows 关机任务：", "Windows 拒绝了关机任务");
    if (!done) return std::unexpected(std::move(done.error().text));
    return {};
}

std::expected<ShutdownAbort, std::string> SystemShutdownScheduler::abort() {
    auto done = run_shutdown(settings_, {"-c"}, "无法取消 Windows 关机任务：", "Windows 拒绝取消关机任务");
    if (done) return ShutdownAbort::aborted;
    // Refused while none is scheduled (called off elsewhere already): nothing is left to abort,
    // which is what was asked.
    std::error_code ec;
    if (done.error().exited_with_error && !std::filesystem::exists(settings_.scheduled_marker, ec) && !ec)
        return ShutdownAbort::nothing_pending;
    return std::unexpected(std::move(done.error().text));
}

std::expected<void, std::string> RecordingShutdownScheduler::schedule(std::uint64_t delay_seconds, std::string_view comment) {
    std::lock_guard lock(mutex_);
    calls_.push_back({Call::Kind::schedule, delay_seconds, std::string(comment)});
    if (schedule_answers_.empty()) return {};
    auto answer = std::move(schedule_answers_.front());
    schedule_answers_.pop_front();
    return answer;
}

std::expected<ShutdownAbort, std::string> RecordingShutdownScheduler::abort() {
    std::lock_guard lock(mutex_);
    calls_.push_back({Call::Kind::abort, 0, {}});
    if (abort_answers_.empty()) return ShutdownAbort::aborted;
    auto answer = std::move(abort_answers_.front());
    abort_answers_.pop_front();
    return answer;
}

void RecordingShutdownScheduler::answer_next_schedule(std::expected<void, std::string> answer) {
    std::lock_guard lock(mutex_);
    schedule_answers_.push_back(std::move(answer));
}

void RecordingShutdownScheduler::answer_next_abort(std::expected<ShutdownAbort, std::string> answer) {
    std::lock_guard lock(mutex_);
    abort_answers_.push_back(std::move(answer));
}

std::vector<RecordingShutdownScheduler::Call> RecordingShutdownScheduler::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace vantorel::platform
