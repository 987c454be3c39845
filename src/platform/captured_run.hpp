// Running a program to its end with both of its outputs captured.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/process_launch.hpp"

namespace vantorel::platform {

// How long a helper program (a script runner, the shutdown command) may take before it is ended
// with everything it started; generous, so only a hung program meets it.
inline constexpr std::chrono::milliseconds external_program_time_limit{60'000};

struct CapturedRun {
    int exit_code = 0;  // 128 + the signal number when a signal ended it
    std::string out;    // at most `keep` bytes of each output; the rest is read and dropped
    std::string err;
    bool timed_out = false;  // the time limit ended it (its exit code is then -1)
};

// Starts the program (its output captured whatever `launch.output` says), reads both outputs
// until they close and waits for the program to end, with no time limit. The start's failure
// when it could not be started; a failing wait reads as exit code -1.
std::expected<CapturedRun, StartFailure> run_captured(ProcessLaunch launch, std::size_t keep);

// The same within `time_limit`: when the program is still running then, it is ended with every
// process it started (`timed_out` is set and what it wrote so far is kept). Once the program has
// ended, output that a process it left behind still holds open is not waited for beyond the limit.
std::expected<CapturedRun, StartFailure> run_captured(ProcessLaunch launch, std::size_t keep,
                                                      std::chrono::milliseconds time_limit);

// A program's output as text: decoded as UTF-8 with invalid bytes replaced, Unicode white space
// trimmed from both ends.
std::string trimmed_output_text(std::string_view bytes);

}  // namespace vantorel::platform
