// Runs build/bin/vantorel-invoke as a user would, with this process's environment: the exit
// status and what it printed on standard output.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

extern char** environ;

namespace vantorel::test {

struct InvokeRun {
    int status = -1;  // the exit status; -1 when it did not start or did not exit normally
    std::string out;
};

inline InvokeRun run_invoke_program(const std::vector<std::string>& args) {
    static std::atomic<int> counter{0};
    const auto out = std::filesystem::path(::testing::TempDir()) /
                     ("vantorel-invoke-out-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    const std::string program = std::string(VANTOREL_BIN_DIR) + "/vantorel-invoke";
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return {-1, "cannot start " + program};
    int status = 0;
    ::waitpid(pid, &status, 0);
    InvokeRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ScratchDir::read(out)};
    std::error_code ignored;
    std::filesystem::remove(out, ignored);  // a leftover in the test temp folder harms nothing
    return run;
}

}  // namespace vantorel::test
