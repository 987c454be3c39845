// Running a program to its end with both of its outputs captured.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "platform/process_launch.hpp"

namespace vantorel::base {

struct CapturedRun {
    int exit_code = 0;  // 128 + the signal number when a signal ended it
    std::string out;    // at most `keep` bytes of each output; the rest is read and dropped
    std::string err;
};

// Starts the program (its output captured whatever `launch.output` says), reads both outputs
// until they close and waits for the program to end, with no time limit. The start's failure
// when it could not be started; a failing wait reads as exit code -1.
std::expected<CapturedRun, platform::StartFailure> run_captured(platform::ProcessLaunch launch, std::size_t keep);

}  // namespace vantorel::base
