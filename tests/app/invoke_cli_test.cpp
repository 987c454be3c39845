/*
 * Checks the command-line runner from two sides. The InvokeRunner tests start the built program
 * and judge its exit status and both output streams, while InvokeInProcess calls run_invoke
 * directly with a dispatcher of test commands and string streams. Both ways end in a Ran value, so
 * the expectations read alike. The contract they hold is that standard output carries the answer
 * line or the command list, standard error carries events and usage errors, and the status tells a
 * dispatched call (0) from an unknown name (2) and wrong usage (64).
 */
#include "app/invoke_cli.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/command_table.hpp"
#include "base/folder_layout.hpp"
#include "support/config_sandbox.hpp"
#include "support/test_commands.hpp"
#include "update/builtin_native_core.hpp"
#include "update/native_core.hpp"

// POSIX leaves this declaration to the program. Handing it to the child passes on the current
// environment, including variables a test has set in this process.
extern char** environ;

namespace invoke_cli_test {
namespace {

// The status stays -1 when the program could not be started, and is also set to -1 when a signal
// ended it, so neither can be mistaken for an exit status.
struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened gives an empty string and no error, so a comparison against two
// absent files would succeed.
std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs build/bin/vantorel-invoke with `args`, capturing both streams.
Ran run_binary(const std::vector<std::string>& args) {
    // The process number keeps test programs running side by side apart. Runs within one process
    // share the folder, one after the other, which is why it is removed after each.
    const auto dir = std::filesystem::path(::testing::TempDir()) / ("vantorel-invoke-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto out_path = dir / "out";
    const auto err_path = dir / "err";

    const std::string program = std::string(VANTOREL_BIN_DIR) + "/vantorel-invoke";
    // posix_spawn wants pointers to mutable characters but does not change them. They point into
    // program and args, which must therefore stay alive and unchanged until the call returns.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // The argument array has no length of its own; this null pointer marks its end.
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null as input, a child that reads gets end of file at once and cannot sit waiting
    // on the terminal. The outputs go to files, not pipes, so a long answer cannot block the child
    // while this process waits for it.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    Ran run;
    // posix_spawn returns the error number directly, so zero means started. The path is used as it
    // stands, with no search through PATH.
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program;
        return run;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The files are read after waitpid has returned, when the child has finished writing. Reading
    // them earlier could catch half an answer.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = read_all(out_path);
    run.err = read_all(err_path);
    std::filesystem::remove_all(dir);
    return run;
}

TEST(InvokeRunner, AnswersAKnownNameAndRejectsNearMisses) {
    const auto handled = run_binary({"query_local_resources", R"({"request":{}})"});
    EXPECT_EQ(handled.status, 0) << handled.err;
    EXPECT_NE(handled.out, "\"Command query_local_resources not found\"\n");
    EXPECT_TRUE(handled.out.ends_with("\n"));
    // The first line break is also the last character, so the answer is exactly one line, which
    // lets a caller read it line by line.
    EXPECT_EQ(handled.out.find('\n'), handled.out.size() - 1);

    // A trailing blank, a capital and a missing last letter: names are compared exactly, with no
    // trimming and no folding of case.
    for (const std::string name : {"query_local_resources ", "Query_local_resources", "query_local_resource"}) {
        SCOPED_TRACE(name);
        const auto run = run_binary({name});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "\"Command " + name + " not found\"\n");
    }
}

// The native component repair answers through the dispatcher, on a library root of its own.
TEST(InvokeRunner, RepairsTheSharedNativeComponent) {
    // The sandbox has to exist before the next line asks for the manager's root directory, so that
    // the path lies inside it. The child must reach the same root, which the final comparison of
    // the file proves.
    vantorel::test::ConfigSandbox sandbox;
    const auto core = vantorel::update::shared_native_core_path(vantorel::base::manager_root_directory());
    vantorel::test::ConfigSandbox::write(core, "unknown core");
    const auto run = run_binary({"repair_shared_native_component", "{}"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "null\n");
    EXPECT_EQ(read_all(core), vantorel::update::builtin_native_core_bytes());
}

TEST(InvokeRunner, ListPrintsTheTableFile) {
    const auto run = run_binary({"--list"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, read_all(VANTOREL_COMMAND_TABLE_FILE));
}

TEST(InvokeRunner, UsageErrors) {
    // Arguments must be a single complete JSON object, so an array, a string, a cut-off object and
    // a second value after the first are all refused. The check on standard output makes sure that
    // no answer line is printed for such calls.
    const std::vector<std::vector<std::string>> cases{
        {},
        {"--window"},
        {"--window", "main"},
        {"open_external", "[1]"},
        {"open_external", "\"url\""},
        {"open_external", "{\"url\":"},
        {"open_external", "{} {}"},
        {"open_external", "{}", "extra"},
        {"--list", "open_external"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto run = run_binary(args);
        EXPECT_EQ(run.status, 64);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with("vantorel-invoke: ")) << run.err;
    }
}

// The runner's own code with test bodies.
class InvokeInProcess : public ::testing::Test {
protected:
    // Builds a new dispatcher for each call, while the probe belongs to the fixture and so is
    // shared by the runs within one test.
    Ran run(const std::vector<std::string>& args) {
        std::ostringstream out;
        std::ostringstream err;
        Ran r;
        r.status = vantorel::app::run_invoke(args, dispatch_test::make_test_dispatcher(probe_), out, err);
        r.out = out.str();
        r.err = err.str();
        return r;
    }

    dispatch_test::Probe probe_;
};

TEST_F(InvokeInProcess, PrintsEmittedEventsOnStderr) {
    const auto r = run({"emit_progress", R"({"done":4})"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "4\n");
    EXPECT_EQ(r.err, "event test-progress {\"name\":\"step\",\"size\":4}\n");
}

TEST_F(InvokeInProcess, ExitOrRestartBeforeTheAnswerEndsWithoutAnAnswerLine) {
    const auto exited = run({"exit_app", R"({"code":3})"});
    // The requested exit code 3 shows up in the text on standard error; the runner's own status
    // remains 0.
    EXPECT_EQ(exited.status, 0);
    EXPECT_EQ(exited.out, "");
    EXPECT_EQ(exited.err, "app exit 3\n");

    const auto restarted = run({"restart_app"});
    EXPECT_EQ(restarted.status, 0);
    EXPECT_EQ(restarted.out, "");
    EXPECT_EQ(restarted.err, "app restart\n");
}

TEST_F(InvokeInProcess, AnswersEachKindOfResult) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    // An error answered by a command still counts as an answer: missing keys, a thrown exception
    // and a command without a body all give status 0 with the text on standard output. Only the
    // name that is not registered gives 2. Without --window the caller is "main".
    const std::vector<Case> cases{
        {{"open_x", R"({"url":"a","url":"b"})"}, 0, "\"b\"\n"},  // a key sent twice keeps the later value
        {{"open_x"}, 0, "\"invalid args `url` for command `open_x`: command open_x missing required key url\"\n"},
        {{"async_x", R"({"url":"tab\there"})"}, 0, "\"tab\\there\"\n"},
        {{"record_result", R"({"name":"n"})"}, 0, "{\"name\":\"n\",\"size\":7}\n"},
        {{"nothing"}, 0, "null\n"},
        {{"window_echo", R"({"enabled":true})"}, 0, "\"main+\"\n"},
        {{"--window", "drag-hint", "window_echo", R"({"enabled":true})"}, 0, "\"drag-hint+\"\n"},
        {{"--window", "panel", "window_echo", R"({"enabled":true})"}, 0, "\"current webview is not a WebviewWindow\"\n"},
        {{"throw_async"}, 0, "\"throw_async线程异常：网络中断\"\n"},
        {{"unregistered_async"}, 0, "\"命令 unregistered_async 尚未实现\"\n"},
        {{"open_y"}, 2, "\"Command open_y not found\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
}  // namespace invoke_cli_test
