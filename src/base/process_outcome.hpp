// How a hidden child process ended, as the failure texts describe it.
//
// A child that exited has a 32-bit exit code. On Linux a normal exit gives 0..255, and a child
// that a signal ended on its own counts as exited with 128 + the signal number (as
// platform::wait_for_exit answers it). A child that this program ended (a stop, a stall, a time
// limit, a failed status query) or whose status could not be read has no exit status.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace vantorel::base {

struct ProcessOutcome {
    std::optional<std::uint32_t> exit_code;  // none: no exit status

    static ProcessOutcome exited_with(std::uint32_t code) { return {code}; }
    static ProcessOutcome no_exit_status() { return {}; }
    bool exited() const { return exit_code.has_value(); }
    bool succeeded() const { return exit_code == 0u; }
    bool operator==(const ProcessOutcome&) const = default;
};

// The outcome of a wait: no exit status when this program killed the child or the wait failed,
// else the waited code.
ProcessOutcome outcome_of_wait(const std::expected<int, std::string>& waited, bool killed_by_us);

// "exit code: " and the code in decimal, or "0x" and lower-case hexadecimal when bit 31 is set.
std::string exit_status_text(std::uint32_t code);

// The exit status text, or "no exit status (terminated or timed out)".
std::string process_status_text(const ProcessOutcome& outcome);

}  // namespace vantorel::base
