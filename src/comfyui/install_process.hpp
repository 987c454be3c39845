// Running one step of an install (the virtual environment, pip) as a child process: started
// from an argument vector, ended with everything it started when its time limit passes or its
// run is cancelled, its output read line by line for progress and kept only as a bounded tail.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/process_launch.hpp"

namespace vantorel::comfyui {

// How much of each output a step keeps: the last bytes, for the message of a failure.
inline constexpr std::size_t install_step_output_tail = 16'384;

struct InstallStepLimits {
    std::chrono::milliseconds time_limit{600'000};
    std::size_t keep_tail = install_step_output_tail;
};

struct InstallStepRun {
    int exit_code = 0;       // 128 + the signal number when a signal ended it; -1 when it was ended here
    std::string out_tail;    // the last `keep_tail` bytes of standard output
    std::string err_tail;    // the same of standard error
    bool timed_out = false;  // the time limit ended it
    bool cancelled = false;  // the cancel flag ended it
};

// Called with each complete line of standard output or standard error (without its line end).
using InstallStepLineSink = std::function<void(std::string_view line)>;

// Runs the program to its end within the limit. The cancel flag (when given) is looked at while
// it runs, at least every 100 ms. The start's failure text when it could not be started.
std::expected<InstallStepRun, std::string> run_install_step(platform::ProcessLaunch launch,
                                                            const InstallStepLimits& limits,
                                                            const std::shared_ptr<std::atomic<bool>>& cancel_flag,
                                                            const InstallStepLineSink& on_line = {});

// A time limit as the messages say it: "30 分钟", or "5 秒" below a minute.
std::string install_step_limit_text(std::chrono::milliseconds limit);

// The tail of a failed step for a message: the last lines (about 2,000 bytes) of standard error,
// else of standard output, as text with invalid bytes replaced and white space trimmed.
std::string install_step_failure_text(const InstallStepRun& run);

}  // namespace vantorel::comfyui
