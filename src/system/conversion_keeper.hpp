// Legacy mode of the input-method guard: a polling thread that keeps the foreground window's input
// method in alphanumeric mode (or asks a window without an input context to switch to the target
// English layout), recording each GUI thread's first state in the lock session so that a legacy
// pause can put it back. It never emits events; it keeps the guard's last status current.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "platform/shell.hpp"

namespace vantorel::system {

inline constexpr std::chrono::milliseconds conversion_keeper_period{120};

// True while a keeper thread runs; at most one does.
std::atomic<bool>& conversion_keeper_running();

// How the keeper waits between cycles; the default sleeps. Tests install their own to drive the
// thread: `started` runs when a keeper thread begins, before its loop; `finishing` after its loop
// ended, before the running flag is cleared; `stopped` last of all, after the thread decided
// whether to start again.
struct ConversionKeeperClock {
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<void()> started;
    std::function<void()> finishing;
    std::function<void()> stopped;
};
// Replaces the clock of keepers started from now on; an empty clock restores the default.
void set_conversion_keeper_clock(ConversionKeeperClock clock);

// Starts the keeper thread unless one runs already (compare-and-swap on the running flag).
void start_conversion_keeper(platform::AppHandle& app);

// The keeper's loop: a cycle and a sleep while the guard is on; at the end clears the running flag
// and starts again when the guard was enabled meanwhile.
void conversion_keeper_thread(std::shared_ptr<platform::AppHandle> app);

// One cycle of the keeper over the installed input-method backend and the guard's state.
void run_keeper_cycle(platform::AppHandle& app);

}  // namespace vantorel::system
