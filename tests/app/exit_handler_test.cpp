// The run-event handler at the application's exit, with real child processes.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/setup_sequence.hpp"
#include "base/process_helpers.hpp"
#include "extensions/extension_processes.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/process_launch.hpp"

namespace exit_handler_test {

namespace app = vantorel::app;
using namespace vantorel::platform;
namespace base = vantorel::base;
namespace extensions = vantorel::extensions;
using vantorel::platform::headless::HeadlessShell;

std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

bool exists_in_proc(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    return static_cast<bool>(in);
}

bool running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    const char state = s[s.rfind(')') + 2];
    return state != 'Z' && state != 'X';
}

// Orphaned grandchildren come back to the test, so that their end can be checked.
struct Subreaper {
    Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// A child that starts a grandchild and waits for it; the grandchild's id is read back.
struct Family {
    TrackedProcess child;
    pid_t grandchild = 0;
};

Family start_family() {
    auto started = start_process(ProcessLaunch{"/bin/sh", {"-c", "sleep 1000 & echo $!; wait"}, ChildOutput::Capture, std::nullopt});
    EXPECT_TRUE(started);
    const pid_t grandchild = std::stoi(read_line(started->stdout_pipe.get()));
    return Family{std::move(started->process), grandchild};
}

void expect_killed_grandchild(pid_t grandchild) {
    int status = 0;
    ASSERT_EQ(::waitpid(grandchild, &status, 0), grandchild);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

void clear_maps() {
    (*extensions::tool_extension_processes().lock())->clear();
    (*extensions::cli_tool_task_processes().lock())->clear();
}

TEST(ExitHandler, EndsEveryRecordedTreeAndEmptiesBothMaps) {
    Subreaper subreaper;
    auto shell = HeadlessShell::create(1);
    auto tool_a = start_family();
    auto tool_b = start_family();
    auto task = start_family();
    auto bystander = start_process(ProcessLaunch{"/bin/sh", {"-c", "sleep 1000"}, ChildOutput::Discard, std::nullopt});
    ASSERT_TRUE(bystander);
    const std::vector<pid_t> children{tool_a.child.pid(), tool_b.child.pid(), task.child.pid()};
    const std::vector<pid_t> grandchildren{tool_a.grandchild, tool_b.grandchild, task.grandchild};
    {
        auto tools = extensions::tool_extension_processes().lock();
        (*tools)->emplace("tool-a", std::move(tool_a.child));
        (*tools)->emplace("tool-b", std::move(tool_b.child));
        (*extensions::cli_tool_task_processes().lock())->emplace("cli", std::move(task.child));
        (*extensions::cli_tool_stop_requests().lock())->emplace("cli", true);
    }

    app::handle_run_event(*shell, RunEvent{RunEvent::Kind::Exit, 0});

    EXPECT_TRUE((*extensions::tool_extension_processes().lock())->empty());
    EXPECT_TRUE((*extensions::cli_tool_task_processes().lock())->empty());
    // The stop requests are a lock of their own and stay as they were.
    EXPECT_EQ((*extensions::cli_tool_stop_requests().lock())->size(), 1u);
    (*extensions::cli_tool_stop_requests().lock())->clear();
    for (const pid_t child : children) EXPECT_FALSE(exists_in_proc(child)) << child << " was not ended and reaped";
    for (const pid_t grandchild : grandchildren) expect_killed_grandchild(grandchild);
    // A process the maps do not hold is never touched.
    EXPECT_TRUE(running(bystander->process.pid()));
    base::kill_process_tree(bystander->process);
    shell->shutdown();
}

TEST(ExitHandler, EndsTheProcessesAfterReleasingEachLock) {
    auto shell = HeadlessShell::create(1);
    auto tool = start_process(ProcessLaunch{"/bin/sh", {"-c", "sleep 1000"}, ChildOutput::Discard, std::nullopt});
    auto task = start_process(ProcessLaunch{"/bin/sh", {"-c", "sleep 1000"}, ChildOutput::Discard, std::nullopt});
    ASSERT_TRUE(tool && task);
    (*extensions::tool_extension_processes().lock())->emplace("tool", std::move(tool->process));
    (*extensions::cli_tool_task_processes().lock())->emplace("cli", std::move(task->process));

    std::vector<std::string> ended;
    app::ExitServices services;
    // A running render is stopped first, before the processes of the maps.
    services.stop_render_run = [&] { ended.push_back("render"); };
    services.end_tool_extension_tree = [&](const TrackedProcess& process) {
        EXPECT_TRUE(extensions::tool_extension_processes().try_lock()) << "the tool map is still locked";
        ended.push_back("tool");
        base::kill_process_tree(process);
    };
    services.end_cli_task_tree = [&](const TrackedProcess& process) {
        EXPECT_TRUE(extensions::cli_tool_task_processes().try_lock()) << "the task map is still locked";
        ended.push_back("cli");
        base::kill_process_tree(process);
    };
    app::handle_run_event(*shell, RunEvent{RunEvent::Kind::Exit, 0}, services);
    EXPECT_EQ(ended, (std::vector<std::string>{"render", "tool", "cli"}));

    // Any other run event changes nothing.
    auto again = start_process(ProcessLaunch{"/bin/sh", {"-c", "sleep 1000"}, ChildOutput::Discard, std::nullopt});
    ASSERT_TRUE(again);
    const pid_t pid = again->process.pid();
    (*extensions::tool_extension_processes().lock())->emplace("tool", std::move(again->process));
    ended.clear();
    app::handle_run_event(*shell, RunEvent{static_cast<RunEvent::Kind>(1), 0}, services);
    EXPECT_TRUE(ended.empty());
    EXPECT_EQ((*extensions::tool_extension_processes().lock())->size(), 1u);
    EXPECT_TRUE(running(pid));
    app::handle_run_event(*shell, RunEvent{RunEvent::Kind::Exit, 0}, services);
    EXPECT_FALSE(exists_in_proc(pid));
    clear_maps();
    shell->shutdown();
}

TEST(ExitHandler, AProcessThatEndedAlreadyIsOnlyReaped) {
    auto shell = HeadlessShell::create(1);
    auto ended = start_process(ProcessLaunch{"/bin/sh", {"-c", "exit 0"}, ChildOutput::Discard, std::nullopt});
    ASSERT_TRUE(ended);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PIDFD, static_cast<id_t>(ended->process.pidfd()), &info, WEXITED | WNOWAIT), 0);
    const pid_t pid = ended->process.pid();
    (*extensions::tool_extension_processes().lock())->emplace("gone", std::move(ended->process));
    app::handle_run_event(*shell, RunEvent{RunEvent::Kind::Exit, 0});
    EXPECT_FALSE(exists_in_proc(pid));
    EXPECT_TRUE((*extensions::tool_extension_processes().lock())->empty());
    shell->shutdown();
}

TEST(ExitHandler, APoisonedMapSkipsOnlyItsOwnStep) {
    EXPECT_EXIT(
        {
            auto shell = HeadlessShell::create(1);
            auto tool = start_process(ProcessLaunch{"/bin/sh", {"-c", "sleep 1000"}, ChildOutput::Discard, std::nullopt});
            auto task = start_process(ProcessLaunch{"/bin/sh", {"-c", "sleep 1000"}, ChildOutput::Discard, std::nullopt});
            if (!tool || !task) _exit(10);
            const pid_t tool_pid = tool->process.pid();
            const pid_t task_pid = task->process.pid();
            (*extensions::tool_extension_processes().lock())->emplace("tool", std::move(tool->process));
            (*extensions::cli_tool_task_processes().lock())->emplace("cli", std::move(task->process));
            extensions::tool_extension_processes().poison_for_test();

            app::handle_run_event(*shell, RunEvent{RunEvent::Kind::Exit, 0});

            const bool task_ended = !exists_in_proc(task_pid);
            const bool tool_alive = running(tool_pid);
            auto tools = extensions::tool_extension_processes().lock_ignoring_poison();
            const bool tool_kept = tools->size() == 1;
            for (const auto& [id, process] : *tools) base::kill_process_tree(process);
            const bool task_map_empty = (*extensions::cli_tool_task_processes().lock())->empty();
            shell->shutdown();
            _exit(task_ended && tool_alive && tool_kept && task_map_empty ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace exit_handler_test
