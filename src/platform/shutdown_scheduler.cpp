#include "platform/shutdown_scheduler.hpp"

#include <stdlib.h>

#include <chrono>
#include <system_error>
#include <utility>

#include "platform/bus_connection.hpp"

namespace vantorel::platform {

namespace {

constexpr std::size_t shutdown_output_limit = 64 * 1024;
constexpr std::string_view test_run_refusal = "测试运行中不执行系统关机命令";
constexpr std::string_view shutdown_timeout_message = "关机命令运行超时";

bool in_test_run() {
    const char* marker = ::getenv(test_run_marker_variable);
    return marker != nullptr && *marker != '\0';
}

// The system's refusal in the sentence of its own: "<refused>：<cause>", or the sentence alone
// when the system gave no cause (its causes are English).
std::string refusal_text(std::string_view refused, std::string cause) {
    if (cause.empty()) return std::string(refused);
    return std::string(refused) + "：" + cause;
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
    return std::unexpected(ShutdownFailure{refusal_text(refused, trimmed_output_text(run->err)), true});
}

constexpr const char* login1_name = "org.freedesktop.login1";
constexpr const char* login1_path = "/org/freedesktop/login1";
constexpr const char* login1_manager = "org.freedesktop.login1.Manager";

// The system bus to ask logind on; none when there is none to use (in a test run, the standard
// bus is never used).
std::optional<std::string> logind_bus(const SystemShutdownSettings& settings) {
    if (settings.system_bus_address) return settings.system_bus_address;
    const char* from_environment = ::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (in_test_run()) {
        if (from_environment == nullptr || *from_environment == '\0') return std::nullopt;
        const std::string_view given(from_environment);
        if (given.find("/run/dbus/system_bus_socket") != std::string_view::npos) return std::nullopt;
        return std::string(given);
    }
    return BusConnection::system_bus_address();
}

// One call to logind's manager: its reply, the failure of an answer, or none when logind did not
// answer.
std::optional<std::expected<VariantRef, std::string>> ask_logind(const SystemShutdownSettings& settings, const char* method,
                                                                 GVariant* arguments, const char* reply_type) {
    const auto address = logind_bus(settings);
    if (!address) {
        if (arguments != nullptr) g_variant_unref(g_variant_ref_sink(arguments));
        return std::nullopt;
    }
    auto connection = BusConnection::open(*address, settings.time_limit);
    if (!connection) {
        if (arguments != nullptr) g_variant_unref(g_variant_ref_sink(arguments));
        return std::nullopt;
    }
    auto reply = connection->call(login1_name, login1_path, login1_manager, method, arguments, reply_type,
                                  settings.time_limit, {.interactive = true});
    if (reply) return std::expected<VariantRef, std::string>(std::move(*reply));
    if (reply.error().unanswered) return std::nullopt;
    return std::expected<VariantRef, std::string>(std::unexpected(std::move(reply.error().message)));
}

std::uint64_t realtime_microseconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

std::uint64_t shutdown_delay_minutes(std::uint64_t delay_seconds) { return delay_seconds / 60 + (delay_seconds % 60 != 0); }

std::expected<std::uint64_t, std::string> SystemShutdownScheduler::schedule(std::uint64_t delay_seconds,
                                                                             std::string_view comment) {
    if (settings_.refuse_in_test_run && in_test_run()) return std::unexpected(std::string(test_run_refusal));
    const std::uint64_t at = realtime_microseconds() + delay_seconds * 1'000'000;
    if (auto answer = ask_logind(settings_, "ScheduleShutdown", g_variant_new("(st)", "poweroff", static_cast<guint64>(at)),
                                 "()")) {
        if (!*answer) return std::unexpected(refusal_text("Windows 拒绝了关机任务", std::move(answer->error())));
        return delay_seconds;
    }
    const std::uint64_t minutes = shutdown_delay_minutes(delay_seconds);
    auto done = run_shutdown(settings_, {"-P", "+" + std::to_string(minutes), std::string(comment)},
                             "无法创建 Windows 关机任务：", "Windows 拒绝了关机任务");
    if (!done) return std::unexpected(std::move(done.error().text));
    return minutes * 60;
}

std::expected<ShutdownAbort, std::string> SystemShutdownScheduler::abort() {
    if (settings_.refuse_in_test_run && in_test_run()) return std::unexpected(std::string(test_run_refusal));
    if (auto answer = ask_logind(settings_, "CancelScheduledShutdown", nullptr, "(b)")) {
        if (!*answer) return std::unexpected(refusal_text("Windows 拒绝取消关机任务", std::move(answer->error())));
        gboolean cancelled = FALSE;
        g_variant_get((*answer)->get(), "(b)", &cancelled);
        return cancelled ? ShutdownAbort::aborted : ShutdownAbort::nothing_pending;
    }
    auto done = run_shutdown(settings_, {"-c"}, "无法取消 Windows 关机任务：", "Windows 拒绝取消关机任务");
    if (done) return ShutdownAbort::aborted;
    // Refused while none is scheduled (called off elsewhere already): nothing is left to abort,
    // which is what was asked.
    std::error_code ec;
    if (done.error().exited_with_error && !std::filesystem::exists(settings_.scheduled_marker, ec) && !ec)
        return ShutdownAbort::nothing_pending;
    return std::unexpected(std::move(done.error().text));
}

std::expected<std::uint64_t, std::string> RecordingShutdownScheduler::schedule(std::uint64_t delay_seconds,
                                                                                std::string_view comment) {
    std::lock_guard lock(mutex_);
    calls_.push_back({Call::Kind::schedule, delay_seconds, std::string(comment)});
    if (schedule_answers_.empty()) return delay_seconds;
    auto answer = std::move(schedule_answers_.front());
    schedule_answers_.pop_front();
    if (!answer) return std::unexpected(std::move(answer.error()));
    return delay_seconds;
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
