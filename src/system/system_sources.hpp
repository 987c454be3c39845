// Where the system snapshots read from, and the test seam that points a command at other places.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/captured_run.hpp"

namespace vantorel::system {

// The first executable regular file named `name` in the folders of a PATH-style list (empty
// entries are passed over); none when there is none.
std::optional<std::filesystem::path> find_program_on_search_path(std::string_view name, std::string_view search_path);

// The same over this process's PATH.
std::optional<std::filesystem::path> find_program_on_path(std::string_view name);

// Runs a helper program by its full path with the arguments, within the external-program time
// limit; its standard output decoded as UTF-8 (invalid bytes replaced) when it ends with exit code
// 0, none otherwise (it could not be started, failed or ran past the limit).
std::optional<std::string> helper_program_output(const std::filesystem::path& program, std::vector<std::string> arguments,
                                                 std::chrono::milliseconds time_limit = platform::external_program_time_limit);

// The lines of a text, without their line ends.
std::vector<std::string_view> text_lines(std::string_view text);

// While an instance lives, the commands read their sources from `provider` instead of this
// machine's. The provider runs inside the command's task, so one that throws fails the task.
template <class Sources>
class ScopedSourcesForTest {
public:
    explicit ScopedSourcesForTest(std::function<Sources()> provider) {
        std::lock_guard lock(mutex());
        previous_ = std::exchange(slot(), std::move(provider));
    }
    ~ScopedSourcesForTest() {
        std::lock_guard lock(mutex());
        slot() = std::move(previous_);
    }
    ScopedSourcesForTest(const ScopedSourcesForTest&) = delete;
    ScopedSourcesForTest& operator=(const ScopedSourcesForTest&) = delete;

    // The test's sources when one is installed, else `fallback()`.
    template <class Fallback>
    static Sources current_or(Fallback fallback) {
        std::function<Sources()> provider;
        {
            std::lock_guard lock(mutex());
            provider = slot();
        }
        return provider ? provider() : fallback();
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::function<Sources()>& slot() {
        static std::function<Sources()> s;
        return s;
    }
    std::function<Sources()> previous_;
};

}  // namespace vantorel::system
