// Running a program to its end with both of its outputs captured (platform/captured_run.hpp).
#pragma once

#include "platform/captured_run.hpp"

namespace vantorel::base {

using platform::CapturedRun;
using platform::external_program_time_limit;
using platform::run_captured;
using platform::trimmed_output_text;

}  // namespace vantorel::base
