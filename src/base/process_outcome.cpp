/*
 * Turns a wait result into an outcome and an outcome into text.
 */
#include "base/process_outcome.hpp"

#include <fmt/format.h>

namespace vantorel::base {

ProcessOutcome outcome_of_wait(const std::expected<int, std::string>& waited, bool killed_by_us) {
    // A kill by this program wins even when the wait delivered a code.
    if (killed_by_us || !waited) return ProcessOutcome::no_exit_status();
    return ProcessOutcome::exited_with(static_cast<std::uint32_t>(*waited));
}

std::string exit_status_text(std::uint32_t code) {
    // 0xC0000005 has bit 31 set and gives "exit code: 0xc0000005"; 137 gives "exit code: 137".
    if ((code & 0x8000'0000u) != 0) return fmt::format("exit code: 0x{:x}", code);
    return fmt::format("exit code: {}", code);
}

std::string process_status_text(const ProcessOutcome& outcome) {
    if (!outcome.exit_code) return "no exit status (terminated or timed out)";
    return exit_status_text(*outcome.exit_code);
}

}  // namespace vantorel::base
