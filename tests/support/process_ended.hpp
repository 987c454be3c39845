// Whether a child process has ended, as another process sees it through /proc.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/scratch_dir.hpp"

namespace vantorel::test {

// Gone, or left only as a zombie for its parent to reap.
inline bool process_ended(pid_t pid) {
    const std::string stat = ScratchDir::read("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace vantorel::test
