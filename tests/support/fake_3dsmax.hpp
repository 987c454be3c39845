// The fake 3ds Max (tests/fakes/fake_3dsmax.cpp) for tests: copied into a folder whose path
// holds a year, started with a scenario, and read back through its record file. Tests that use
// it belong to suites named Fake3dsMax*, which CTest runs under one resource lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process_launch.hpp"
#include "support/config_sandbox.hpp"
#include "support/eventually.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel::test {

// A copy (not a link: the process's image name must be 3dsmax.exe) of the fake at `folder`.
inline std::filesystem::path install_fake_3dsmax(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const auto target = folder / "3dsmax.exe";
    std::filesystem::copy_file(VANTOREL_FAKE_3DSMAX, target, std::filesystem::copy_options::overwrite_existing);
    return target;
}

// One started fake with its record file; ended (killed and reaped) at the end if still running.
class FakeMaxRun {
public:
    // Starts `program` with FAKE_MAX_SCENARIO = `scenario` and waits (at most the tests'
    // patience) until it has written its record, so that its signal handling is in place.
    FakeMaxRun(const std::filesystem::path& program, const std::string& scenario,
               const std::vector<std::string>& arguments = {}, const std::string& recorded_env = {},
               std::optional<std::filesystem::path> working_directory = std::nullopt)
        : record_(program.parent_path() / ("fake-record-" + std::to_string(++counter()) + ".json")) {
        ScopedEnv env;
        env.set("FAKE_MAX_SCENARIO", scenario);
        env.set("FAKE_MAX_RECORD", record_.string());
        env.set("FAKE_MAX_RECORD_ENV", recorded_env);
        auto started = platform::start_process({program, arguments, platform::ChildOutput::Discard, working_directory});
        if (!started) throw std::runtime_error("cannot start the fake 3ds Max: " + started.error().message);
        process_.emplace(std::move(started->process));
        const auto until = std::chrono::steady_clock::now() + patience;
        while (!std::filesystem::exists(record_) && process_->alive() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~FakeMaxRun() {
        if (process_ && process_->alive()) {
            platform::kill_process_tree(*process_);
            (void)platform::wait_for_exit(*process_);  // reaped only; the test has failed already
        }
    }
    FakeMaxRun(const FakeMaxRun&) = delete;
    FakeMaxRun& operator=(const FakeMaxRun&) = delete;

    const platform::TrackedProcess& process() const { return *process_; }
    pid_t pid() const { return process_->pid(); }
    nlohmann::json record() const { return nlohmann::json::parse(ScratchDir::read(record_)); }
    std::expected<int, std::string> wait() { return platform::wait_for_exit(*process_); }

private:
    static int& counter() {
        static int value = 0;
        return value;
    }
    std::filesystem::path record_;
    std::optional<platform::TrackedProcess> process_;
};

}  // namespace vantorel::test
