// The fake Blender of the render tests (tests/fakes/fake_blender_render): where it lies, and the
// environment that chooses its behaviour and the folder where it records its arguments, its
// process id and a copy of its job file.
#pragma once

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/config_sandbox.hpp"
#include "support/eventually.hpp"

namespace vantorel::test {

inline std::filesystem::path fake_blender_program() {
    return std::filesystem::path(VANTOREL_TEST_FIXTURES).parent_path() / "fakes" / "fake_blender_render";
}

class FakeBlender {
public:
    explicit FakeBlender(std::filesystem::path record) : record_(std::move(record)) {
        env_.set("FAKE_BLENDER_RECORD", record_.string());
        env_.set("FAKE_BLENDER_MODE", "");
    }
    // "write", "stdout", "stderr", "exit=N" and "sleep" joined by "+".
    void mode(const std::string& words) { env_.set("FAKE_BLENDER_MODE", words); }
    void image(const std::filesystem::path& file) { env_.set("FAKE_BLENDER_IMAGE", file.string()); }
    void standard_output(const std::string& text) { env_.set("FAKE_BLENDER_STDOUT", text); }
    void standard_error(const std::string& text) { env_.set("FAKE_BLENDER_STDERR", text); }

    std::filesystem::path record_dir() const { return record_; }
    // The recorded arguments, one a line.
    std::vector<std::string> recorded_arguments() const {
        std::vector<std::string> lines;
        std::istringstream in(recorded("args"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::string recorded(const std::string& name) const {
        std::ifstream in(record_ / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // The recorded process id, waiting (at most the tests' patience) for the fake to write it.
    std::optional<pid_t> wait_for_pid() const {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto text = recorded("pid");
            if (!text.empty()) return static_cast<pid_t>(std::stol(text));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }
    // No process with this id exists any more (it was killed and reaped).
    static bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

private:
    std::filesystem::path record_;
    ScopedEnv env_;
};

}  // namespace vantorel::test
