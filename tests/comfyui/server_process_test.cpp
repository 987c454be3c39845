/*
 * Drives the start, stop and status commands against a fake Python, after checking the launch plan
 * builder directly. A typical test lays out an installation in a sandbox, writes settings with its
 * root and port, calls start_comfyui and reads what the fake Python recorded about its arguments,
 * folder and pid. Settings must be written before the start, since the commands find the
 * installation through them. The commands keep a record of the server they started; the tests
 * follow when it appears, survives a failed stop and goes. Hooks on the commands' state stand in
 * for the exit query and the tree kill where a failure is needed.
 */
#include "comfyui/server_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <string>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "comfyui/comfyui_commands.hpp"
#include "comfyui/server_probe.hpp"
#include "fakes/fake_comfyui_server.hpp"
#include "support/signal_recorded.hpp"

// POSIX leaves it to the program to declare this. It is handed to posix_spawn below so that the
// spawned program gets this process's environment.
extern char** environ;

namespace {

using namespace vantorel;
using namespace vantorel::comfyui;
using vantorel::test::ComfyUiCommands;
using vantorel::test::eventually;
using vantorel::test::FakePython;
using vantorel::test::process_running;
namespace fs = std::filesystem;
using json = nlohmann::json;

// A file that is missing or is not JSON makes the parse throw, so callers wait for the file first.
json read_json(const fs::path& file) {
    std::ifstream in(file);
    return json::parse(in);
}

// What the fake Python wrote once it ran; null when it never did within 10 s.
json wait_for_record(const fs::path& record) {
    // Callers have to check for null with an ASSERT before they look up a key in the result.
    if (!eventually([&] { return fs::exists(record); })) return json();
    return read_json(record);
}

// A fake Python that also appends a line to `count` each time it is started.
void count_starts(const fs::path& python, const fs::path& count) {
    std::ifstream in(python);
    std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The line goes in right after the first newline, so a `#!` line stays first and the start is
    // counted before the rest of the script runs. For example "#!/bin/sh\nrest" becomes
    // "#!/bin/sh\necho started >> '...'\nrest". The single quotes keep a path with spaces in one
    // piece. In a text without a newline, npos + 1 wraps to 0 and the line lands at the front.
    script.insert(script.find('\n') + 1, "echo started >> '" + count.string() + "'\n");
    test::write_text(python, script);
    // The rewritten script has to be executable by its owner, or it could not be started.
    fs::permissions(python, fs::perms::owner_all);
}

// A file that does not exist yet gives 0, because the first getline already fails. That lets
// callers poll the count before the first start.
std::size_t line_count(const fs::path& file) {
    std::ifstream in(file);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

// ---------------------------------------------------------------------------------------------
// The command line and the working folder.

TEST(ComfyUiLaunchPlan, PortableAndOtherKinds) {
    // None of these paths exists on disk; the plan is worked out from the fields alone.
    ComfyUiInstallation portable;
    portable.valid = true;
    portable.python_kind = "portable";
    portable.python_executable = "/top/python_embeded/python.exe";
    portable.comfyui_root = "/top/ComfyUI";
    portable.main_py = "/top/ComfyUI/main.py";
    portable.port = 8190;
    auto plan = build_comfyui_launch_plan(portable);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->program, "/top/python_embeded/python.exe");
    // The order matters: `-s` stands before the script and is an option of Python, whereas
    // everything after main.py is passed on to ComfyUI.
    EXPECT_EQ(plan->arguments, (std::vector<std::string>{"-s", "/top/ComfyUI/main.py", "--windows-standalone-build",
                                                         "--listen", "127.0.0.1", "--port", "8190"}));
    // Two steps up from the executable: python.exe, then python_embeded, which leaves /top.
    EXPECT_EQ(plan->working_folder, "/top");

    // The portable Python that runs here lies one folder deeper, in python_embeded/bin.
    portable.python_executable = "/top/python_embeded/bin/python3";
    // Two steps up from here would give /top/python_embeded, so the `bin` level has to be passed
    // over as well.
    EXPECT_EQ(build_comfyui_launch_plan(portable)->working_folder, "/top");

    // A Python right in the root folder has no folder above its own.
    portable.python_executable = "/python.exe";
    // Without a folder above the Python's own, the plan falls back to the ComfyUI root.
    EXPECT_EQ(build_comfyui_launch_plan(portable)->working_folder, "/top/ComfyUI");

    // The copy keeps the root, main.py and port from above, so only the kind and the Python
    // differ.
    ComfyUiInstallation venv = portable;
    venv.python_kind = "virtualEnvironment";
    venv.python_executable = "/top/ComfyUI/.venv/bin/python";
    plan = build_comfyui_launch_plan(venv);
    EXPECT_EQ(plan->arguments,
              (std::vector<std::string>{"/top/ComfyUI/main.py", "--listen", "127.0.0.1", "--port", "8190"}));
    EXPECT_EQ(plan->working_folder, "/top/ComfyUI");

    // The installation is still marked valid here, so the missing Python is what gets reported.
    venv.python_executable.reset();
    EXPECT_EQ(build_comfyui_launch_plan(venv).error(), "未找到可用于启动 ComfyUI 的 Python。");
    venv.valid = false;
    // Both things are wrong now, the Python still being unset, and the invalid installation is
    // reported first.
    EXPECT_EQ(build_comfyui_launch_plan(venv).error(), "ComfyUI 安装无效，无法启动。");
}

// ---------------------------------------------------------------------------------------------
// Starting and stopping through the dispatcher.

TEST(StartComfyUi, StartsEachKindWithItsCommandLineAndStopsTheWholeTree) {
    struct Case {
        const char* name;
        // Builds the installation under the folder with the Python; answers the root to configure.
        std::function<fs::path(test::ComfyUiSandbox&, const FakePython&)> make;
        // Selects the two extra arguments and the working folder expected below.
        bool portable;
    };
    const Case cases[] = {
        {"portable",
         [](test::ComfyUiSandbox& box, const FakePython& python) {
             test::make_portable_tree(box / "portable", python);
             return box / "portable";
         },
         true},
        {"virtual environment",
         [](test::ComfyUiSandbox& box, const FakePython& python) {
             test::make_venv_tree(box / "venv", python);
             return box / "venv";
         },
         false},
        {"PATH",
         [](test::ComfyUiSandbox& box, const FakePython& python) {
             // The checkout gets no Python of its own. The fake one lies as `python3` in a
             // separate folder and has to be found through PATH.
             test::place_comfyui_app(box / "checkout");
             test::place_fake_python(box / "empty-path" / "python3", python);
             return box / "checkout";
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own sandbox, state and port, so no server or settings carry over from
        // the case before.
        ComfyUiCommands commands;
        const auto port = test::free_local_port();
        // The late bind leaves the port silent while start_comfyui answers, which is why the phase
        // is "starting" there and turns to "running" only in the polling below.
        FakePython python = FakePython::binding_after(1500);
        // The child makes the server a tree of two processes, so the stop can be checked for more
        // than the server itself.
        python.child = true;
        python.record = commands.box() / "record.json";
        const auto root = c.make(commands.box(), python);
        commands.write_settings(root, port);
        // Asked before the start: its mainPy and comfyuiRoot are the expected values for what the
        // process records.
        const auto installation = commands.value("get_comfyui_installation");

        const auto started = commands.value("start_comfyui");
        EXPECT_EQ(started["phase"], "starting");
        EXPECT_TRUE(started["managedProcess"]);
        const auto record = wait_for_record(*python.record);
        ASSERT_FALSE(record.is_null());
        std::vector<std::string> expected{installation["mainPy"], "--listen", "127.0.0.1", "--port",
                                          std::to_string(port)};
        if (c.portable) {
            expected.insert(expected.begin(), "-s");
            // The `-s` inserted just before has moved main.py to index 1, so index 2 is the place
            // right behind it: `-s`, main.py, `--windows-standalone-build`, `--listen` and so on.
            expected.insert(expected.begin() + 2, "--windows-standalone-build");
        }
        EXPECT_EQ(record["arguments"], json(expected));
        // The portable build runs in its top folder and the other kinds in the ComfyUI root. The
        // process may report its folder with symbolic links resolved, hence the canonical form of
        // the configured root.
        EXPECT_EQ(fs::path(record["workingDirectory"].get<std::string>()),
                  c.portable ? fs::canonical(root) : fs::path(installation["comfyuiRoot"].get<std::string>()));

        json status;
        // The last status seen stays in the outer variable, for the failure message and for the
        // checks that follow.
        EXPECT_TRUE(eventually([&] {
            status = commands.value("get_comfyui_status");
            return status["phase"] == "running";
        })) << status.dump();
        EXPECT_TRUE(status["managedProcess"]);
        // The pid the program tracks is that of the Python itself, not of some helper in between.
        EXPECT_EQ(status["pid"], record["pid"]);

        const auto stopped = commands.value("stop_comfyui");
        EXPECT_EQ(stopped["phase"], "stopped");
        EXPECT_FALSE(stopped["managedProcess"]);
        EXPECT_TRUE(stopped["pid"].is_null());
        EXPECT_FALSE(commands.has_record());
        // The server has to be gone by the time the stop answers, whereas its child may take a
        // moment longer and is polled for.
        EXPECT_FALSE(process_running(record["pid"]));
        EXPECT_TRUE(eventually([&] { return !process_running(record["childPid"]); }));
    }
}

TEST(StartComfyUi, RefusalsInOrderLeaveNoRecord) {
    struct Case {
        const char* name;
        std::function<void(ComfyUiCommands&, std::uint16_t)> arrange;
        std::string message;  // "{port}" stands for the port; empty when the status is answered
    };
    const Case cases[] = {
        {"no settings", [](ComfyUiCommands&, std::uint16_t) {}, "尚未导入 ComfyUI，请先选择已有安装目录。"},
        {"not a ComfyUI folder",
         [](ComfyUiCommands& c, std::uint16_t port) {
             fs::create_directories(c.box() / "empty");
             c.write_settings(c.box() / "empty", port);
         },
         "未找到 ComfyUI main.py。"},
        {"a plain listener on the port",
         [](ComfyUiCommands& c, std::uint16_t port) {
             test::make_venv_tree(c.box() / "venv");
             c.write_settings(c.box() / "venv", port);
         },
         "本机端口 {port} 已被其他程序占用，且该服务不是 ComfyUI。"},
        {"no Python",
         [](ComfyUiCommands& c, std::uint16_t port) {
             test::place_comfyui_app(c.box() / "checkout");
             c.write_settings(c.box() / "checkout", port);
         },
         "未找到可用于启动 ComfyUI 的 Python。"},
        {"the Windows portable build, whose python.exe cannot run here",
         [](ComfyUiCommands& c, std::uint16_t port) {
             test::make_windows_portable_tree(c.box() / "ComfyUI_windows_portable");
             c.write_settings(c.box() / "ComfyUI_windows_portable", port);
         },
         "未找到可用于启动 ComfyUI 的 Python。该目录是 ComfyUI 的 Windows 便携版，其中的 python.exe（"},
        {"a Python that cannot be started",
         [](ComfyUiCommands& c, std::uint16_t port) {
             test::place_comfyui_app(c.box() / "venv");
             // The file exists and is executable, but the interpreter on its `#!` line does not
             // exist. The exec then fails with ENOENT, so the message speaks of a missing file
             // although the Python file is there.
             test::write_text(c.box() / "venv" / ".venv" / "bin" / "python", "#!/nonexistent/interpreter\n");
             fs::permissions(c.box() / "venv" / ".venv" / "bin" / "python", fs::perms::owner_all);
             c.write_settings(c.box() / "venv", port);
         },
         "无法启动 ComfyUI：No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ComfyUiCommands commands;
        // Declared outside the `if` so that the listener still holds the port when the start is
        // tried.
        std::unique_ptr<test::PlainListener> listener;
        std::uint16_t port = test::free_local_port();
        if (std::string(c.name) == "a plain listener on the port") {
            listener = std::make_unique<test::PlainListener>();
            port = listener->port();
        }
        c.arrange(commands, port);
        const auto answer = commands.call("start_comfyui");
        EXPECT_FALSE(answer.ok);
        // The pattern is only known at run time, hence fmt::runtime. Messages without `{port}`
        // come out unchanged, since fmt ignores the unused named argument. Only the beginning is
        // compared, because some answers go on: the one for the Windows portable build is cut at
        // its opening bracket.
        EXPECT_TRUE(answer.text.starts_with(fmt::format(fmt::runtime(c.message), fmt::arg("port", port))))
            << answer.text;
        EXPECT_FALSE(commands.has_record());
    }
}

TEST(StartComfyUi, AComfyUiAlreadyAnsweringIsTheAnswerAndNothingStarts) {
    ComfyUiCommands commands;
    // This server runs inside the test itself, so the commands meet a ComfyUI that they did not
    // start.
    test::FakeComfyUiServer foreign;
    FakePython python;
    python.record = commands.box() / "record.json";
    test::make_venv_tree(commands.box() / "venv", python);
    commands.write_settings(commands.box() / "venv", foreign.port());

    const auto status = commands.value("start_comfyui");
    EXPECT_EQ(status["phase"], "running");
    // "running" describes the port and `managedProcess` the ownership, so the two can differ.
    EXPECT_FALSE(status["managedProcess"]);
    EXPECT_FALSE(commands.has_record());
    // The fake Python would have written this file on running, so its absence shows that no
    // process was started.
    EXPECT_FALSE(fs::exists(*python.record));

    // Nothing of this program's: stopping refuses and leaves the foreign server alone.
    const auto stop = commands.call("stop_comfyui");
    EXPECT_EQ(stop, platform::Answer::failure(
                        "当前 ComfyUI 不是由 Vantorel 启动，为避免误杀进程，请在其原启动窗口中停止。"));
    // The server still answers, so the refused stop really left it alone.
    EXPECT_TRUE(probe_comfyui_api(foreign.port()));
}

TEST(StartComfyUi, TwoStartsReleasedTogetherStartOneServer) {
    ComfyUiCommands commands;
    const auto port = test::free_local_port();
    const auto python = test::make_venv_tree(commands.box() / "venv", FakePython::binding_after(1500));
    // The counting line must be in the script before the first start. The count then shows what
    // the answers alone cannot: how many Pythons really ran.
    count_starts(python, commands.box() / "starts");
    commands.write_settings(commands.box() / "venv", port);

    // Both threads have to arrive before either goes on, so the first one created gets no head
    // start.
    std::latch go(2);
    platform::Answer answers[2];
    const char* windows[2] = {"main", "desktop-icon"};
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i)
        callers.emplace_back([&, i] {
            go.arrive_and_wait();
            // Each thread writes only its own slot of `answers`, and the slots are read after both
            // joins, so no lock is needed. The two calls come from different windows but go
            // through the same shell.
            answers[i] = commands.runner().shell()->invoke(windows[i], "start_comfyui", json::object()).wait().answer;
        });
    for (auto& caller : callers) caller.join();

    int statuses = 0;
    for (const auto& answer : answers) {
        if (answer.ok) {
            ++statuses;
            continue;
        }
        // The later call may be refused for either of two reasons, depending on how far the first
        // has got: a server is already recorded, or the port is taken by something that does not
        // answer as ComfyUI.
        EXPECT_TRUE(answer.text == "Vantorel 已启动一套 ComfyUI，请先停止后再启动。" ||
                    answer.text == fmt::format("本机端口 {} 已被其他程序占用，且该服务不是 ComfyUI。", port))
            << answer.text;
    }
    // At least one and not exactly one, because the later call may also be answered with a status
    // instead of a refusal.
    EXPECT_GE(statuses, 1);
    EXPECT_TRUE(commands.has_record());
    // Once the server answers, any second Python would long have said that it started.
    EXPECT_TRUE(eventually([&] { return probe_comfyui_api(port); }));
    EXPECT_EQ(line_count(commands.box() / "starts"), 1u);
}

TEST(StartComfyUi, TheRecordCheckRemovesAnEndedServerAndReportsAFailingQuery) {
    ComfyUiCommands commands;
    // This fake ends at once with code 0, so the record soon points at a process that is over.
    const auto python = test::make_venv_tree(commands.box() / "venv", FakePython::exiting(0));
    count_starts(python, commands.box() / "starts");
    commands.write_settings(commands.box() / "venv", test::free_local_port());

    // The start's own status check would reap a server that has ended already: until the record
    // check below, every check sees it running.
    commands.state().query_exit_for_test(
        [](const platform::TrackedProcess&) -> std::expected<std::optional<int>, std::string> {
            // An empty optional means "still running"; a filled one would carry the exit code.
            return std::optional<int>{};
        });
    ASSERT_TRUE(commands.call("start_comfyui").ok);
    // Makes sure the first Python has really run, so that the counts below start from 1.
    ASSERT_TRUE(eventually([&] { return line_count(commands.box() / "starts") == 1; }));
    {
        // Waits for the first server to end, leaving it unreaped for the record check.
        auto runtime = commands.state().runtime().lock();
        siginfo_t info{};
        int waited = 0;
        do {
            // WNOWAIT reports the end but leaves the process a zombie, so the real exit query can
            // still collect it later. Going by the pidfd ties the wait to this very process, and
            // the loop repeats it when a signal interrupts. The lock is released at the end of the
            // block, before the next command runs.
            waited = ::waitid(P_PIDFD, static_cast<id_t>((*runtime)->managed_server->process.pidfd()), &info,
                              WEXITED | WNOWAIT);
        } while (waited != 0 && errno == EINTR);
        ASSERT_EQ(waited, 0) << std::strerror(errno);
    }
    commands.state().query_exit_for_test(
        [](const platform::TrackedProcess&) -> std::expected<std::optional<int>, std::string> {
            return std::unexpected(std::string("No child processes"));
        });
    // A query that fails is no proof that the server has ended, so the start is refused and the
    // count stays at 1.
    EXPECT_EQ(commands.call("start_comfyui"), platform::Answer::failure("无法查询 ComfyUI 进程：No child processes"));
    EXPECT_EQ(line_count(commands.box() / "starts"), 1u);

    // With the hook taken away, the real query finds the ended server. Its record no longer blocks
    // the start, and the count goes from 1 to 2.
    commands.state().query_exit_for_test(nullptr);
    EXPECT_TRUE(commands.call("start_comfyui").ok);
    EXPECT_TRUE(eventually([&] { return line_count(commands.box() / "starts") == 2; }));
}

TEST(StopComfyUi, WithNothingManagedAndNothingAnsweringAnswersTheStatus) {
    ComfyUiCommands commands;
    // Nothing has been configured yet, and stopping is still answered with a status instead of an
    // error.
    EXPECT_EQ(commands.value("stop_comfyui")["phase"], "unconfigured");

    test::make_venv_tree(commands.box() / "venv");
    commands.write_settings(commands.box() / "venv", test::free_local_port());
    EXPECT_EQ(commands.value("stop_comfyui")["phase"], "stopped");
}

TEST(StopComfyUi, ATreeKillThatCannotBeTriedKeepsTheRecordForALaterStop) {
    ComfyUiCommands commands;
    FakePython python;
    python.record = commands.box() / "record.json";
    test::make_venv_tree(commands.box() / "venv", python);
    commands.write_settings(commands.box() / "venv", test::free_local_port());
    ASSERT_TRUE(commands.call("start_comfyui").ok);
    const auto record = wait_for_record(*python.record);
    ASSERT_FALSE(record.is_null());

    commands.state().kill_tree_for_test(
        [](const platform::TrackedProcess&) -> std::expected<TreeKillOutcome, std::string> {
            // The hook touches no process, so the server is still running after the failed stop.
            return std::unexpected(std::string("Operation not permitted"));
        });
    EXPECT_EQ(commands.call("stop_comfyui"), platform::Answer::failure("无法停止 ComfyUI 进程树：Operation not permitted"));
    const auto status = commands.value("get_comfyui_status");
    // The record must survive the failure. Without it the program would take the server for a
    // foreign one and refuse a later stop.
    EXPECT_TRUE(status["managedProcess"]);
    EXPECT_EQ(status["pid"], record["pid"]);
    EXPECT_TRUE(process_running(record["pid"]));

    // Only part of the tree reached: the server itself is ended directly.
    commands.state().kill_tree_for_test([](const platform::TrackedProcess&) -> std::expected<TreeKillOutcome, std::string> {
        // This hook kills nothing either, so the end of the server seen below can only come from
        // the stop command's own direct kill.
        return TreeKillOutcome::Partial;
    });
    EXPECT_TRUE(commands.call("stop_comfyui").ok);
    EXPECT_FALSE(commands.has_record());
    EXPECT_FALSE(process_running(record["pid"]));
}

TEST(StartComfyUi, TheServerOutlivesTheProgramThatStartedIt) {
    ComfyUiCommands commands;
    const auto port = test::free_local_port();
    FakePython python;
    python.record = commands.box() / "record.json";
    test::make_venv_tree(commands.box() / "venv", python);
    commands.write_settings(commands.box() / "venv", port);

    const std::string program = std::string(VANTOREL_BIN_DIR) + "/vantorel-invoke";
    // posix_spawn wants pointers to non-const char but does not change the strings, hence the
    // casts. `program` must stay alive while the array is used, and the null pointer marks its
    // end.
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("start_comfyui"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the program's standard output to /dev/null, keeping its answer out of the test's own
    // output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t invoke = 0;
    ASSERT_EQ(::posix_spawn(&invoke, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int exit_status = -1;
    ::waitpid(invoke, &exit_status, 0);
    // The exit code only means something after a normal exit, so WIFEXITED is asked first.
    EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << exit_status;

    const auto record = wait_for_record(*python.record);
    ASSERT_FALSE(record.is_null());
    // The program that started the server has been waited for above, so an answer now comes from a
    // server that outlived it.
    EXPECT_TRUE(eventually([&] { return probe_comfyui_api(port); }));
    // It is no child of this test: ending it is enough, its new parent reaps it.
    EXPECT_TRUE(test::signal_recorded(record["pid"].get<pid_t>(), commands.box().dir().root().string(), SIGKILL));
    EXPECT_TRUE(eventually([&] { return !process_running(record["pid"]); }));
}

// ---------------------------------------------------------------------------------------------
// The status command.

TEST(GetComfyUiStatus, AllowsThePreviewFoldersOfAValidInstallation) {
    ComfyUiCommands commands;
    const auto root = commands.box() / "venv";
    test::make_venv_tree(root);
    // Created by hand so that the temp folder is there when the status command allows the preview
    // folders.
    fs::create_directories(root / "temp");
    const auto site = root / ".venv" / "lib" / "site-packages";
    const auto templates = test::add_template_package(site, "comfyui_workflow_templates_media_api", {"x-1.webp"});
    commands.write_settings(root, test::free_local_port());

    // This call is what fills the scope checked below, so it has to come first.
    EXPECT_EQ(commands.value("get_comfyui_status")["phase"], "stopped");
    const auto& scope = commands.runner().shell()->asset_scope();
    const auto canonical = fs::canonical(root);
    // The folders are compared in canonical form and in this order: output, temp, input.
    EXPECT_EQ(scope.allowed_directories(),
              (std::vector<fs::path>{canonical / "output", canonical / "temp", canonical / "input"}));
    // The template folder is allowed without its subfolders and is therefore kept in a separate
    // list.
    EXPECT_EQ(scope.allowed_directories_without_subfolders(), std::vector<fs::path>{fs::canonical(templates)});

    // Only `input` is refused, and the error names that folder along with the scope's own reason.
    commands.runner().shell()->asset_scope().refuse_path_for_test(canonical / "input", "scope refused");
    EXPECT_EQ(commands.call("get_comfyui_status"),
              platform::Answer::failure("无法授权 ComfyUI input 目录预览：scope refused"));

    // The refusal for `input` is still in place, yet the answer is the failure of the background
    // work.
    commands.state().fail_blocking_work_for_test("boom");
    EXPECT_EQ(commands.call("get_comfyui_status"), platform::Answer::failure("ComfyUI 状态查询线程异常：boom"));
}

}  // namespace
