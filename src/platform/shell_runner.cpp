#include "platform/shell_runner.hpp"

#include <atomic>

namespace vantorel::platform {

namespace {

std::atomic<ShellRunner> runner{nullptr};

}  // namespace

void install_shell_runner(ShellRunner r) { runner.store(r); }

ShellRunner installed_shell_runner() { return runner.load(); }

}  // namespace vantorel::platform
