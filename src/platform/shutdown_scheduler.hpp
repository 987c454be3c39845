// The system's delayed shutdown, which outlives this program: scheduling it and calling it off.
//
// The real scheduler asks logind on the system bus (and runs /usr/sbin/shutdown only where logind
// does not answer); tests and the command-line invoker use the recording one. The real one refuses
// to run while VANTOREL_TEST_RUN is set (every test sets it), and in a test run it never talks to
// the standard system bus, so no test can power the machine off.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/captured_run.hpp"

namespace vantorel::platform {

// Set in test runs: the real shutdown is never started then.
inline constexpr const char* test_run_marker_variable = "VANTOREL_TEST_RUN";

// What an abort found: a pending shutdown it called off, or none pending (called off elsewhere).
enum class ShutdownAbort { aborted, nothing_pending };

class ShutdownScheduler {
public:
    virtual ~ShutdownScheduler() = default;
    // Has the system shut down after `delay_seconds`, announcing `comment`: the delay in seconds
    // the shutdown was actually set to (a scheduler that counts in minutes rounds up), or a message
    // text on failure.
    virtual std::expected<std::uint64_t, std::string> schedule(std::uint64_t delay_seconds, std::string_view comment) = 0;
    // Calls the pending shutdown off; a message text on failure.
    virtual std::expected<ShutdownAbort, std::string> abort() = 0;
};

struct SystemShutdownSettings {
    // The system bus logind is asked on; none: DBUS_SYSTEM_BUS_ADDRESS, or the standard socket.
    // In a test run only an address given here or in DBUS_SYSTEM_BUS_ADDRESS is used, never the
    // standard one.
    std::optional<std::string> system_bus_address;
    std::filesystem::path program = "/usr/sbin/shutdown";
    // Present while logind holds a scheduled shutdown.
    std::filesystem::path scheduled_marker = "/run/systemd/shutdown/scheduled";
    std::chrono::milliseconds time_limit = external_program_time_limit;
    // Refuse while VANTOREL_TEST_RUN is set. Only the tests of this scheduler, which point
    // `program` at a stand-in, turn it off.
    bool refuse_in_test_run = true;
};

// The real one. schedule calls org.freedesktop.login1.Manager.ScheduleShutdown("poweroff", <the
// time now + delay in microseconds since the epoch>) on /org/freedesktop/login1 and answers the
// delay exactly; abort calls CancelScheduledShutdown(), whose answer false means nothing was
// pending. Both allow a polkit prompt and wait at most the time limit. An error answer of logind
// is the failure: "Windows 拒绝了关机任务" / "Windows 拒绝取消关机任务", a full-width colon and
// logind's text (the sentence alone when logind gives none).
//
// Only when logind does not answer (no system bus, nobody owns org.freedesktop.login1, no such
// method, no reply in time) the shutdown command is run instead: schedule runs `shutdown -P
// +<minutes> <comment>` with the delay rounded up to whole minutes (the command counts in
// minutes) and answers that rounded delay; abort runs `shutdown -c`. Both by absolute path with an
// argument vector, standard input empty and both outputs captured. Failures: "无法创建 Windows
// 关机任务：<cause>" / "无法取消 Windows 关机任务：<cause>" when it cannot be started, "Windows
// 拒绝了关机任务" / "Windows 拒绝取消关机任务" for another exit code than 0 (followed by a
// full-width colon and the trimmed error output when there is one), "关机命令运行超时" when it
// still runs at the time limit (it is then ended with its tree).
// A failed abort while no shutdown is scheduled counts as nothing pending. While
// VANTOREL_TEST_RUN is set both refuse with "测试运行中不执行系统关机命令" and start nothing.
class SystemShutdownScheduler final : public ShutdownScheduler {
public:
    explicit SystemShutdownScheduler(SystemShutdownSettings settings = {}) : settings_(std::move(settings)) {}
    std::expected<std::uint64_t, std::string> schedule(std::uint64_t delay_seconds, std::string_view comment) override;
    std::expected<ShutdownAbort, std::string> abort() override;

private:
    SystemShutdownSettings settings_;
};

// Whole minutes for the shutdown command: the delay rounded up.
std::uint64_t shutdown_delay_minutes(std::uint64_t delay_seconds);

// Records every call and answers what it is told (success with the delay as given, and `aborted`,
// unless told otherwise).
// Safe to share between threads.
class RecordingShutdownScheduler final : public ShutdownScheduler {
public:
    struct Call {
        enum class Kind { schedule, abort } kind;
        std::uint64_t delay_seconds = 0;  // schedule only
        std::string comment;              // schedule only
        bool operator==(const Call&) const = default;
    };

    std::expected<std::uint64_t, std::string> schedule(std::uint64_t delay_seconds, std::string_view comment) override;
    std::expected<ShutdownAbort, std::string> abort() override;

    // The answers of the next calls of each kind, in order; later calls succeed.
    void answer_next_schedule(std::expected<void, std::string> answer);
    void answer_next_abort(std::expected<ShutdownAbort, std::string> answer);
    std::vector<Call> calls() const;

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::deque<std::expected<void, std::string>> schedule_answers_;
    std::deque<std::expected<ShutdownAbort, std::string>> abort_answers_;
};

}  // namespace vantorel::platform
