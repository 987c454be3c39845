// The current time in whole seconds since 1970-01-01 UTC, the stamp of exports and cache results.
#pragma once

#include <chrono>
#include <cstdint>

namespace vantorel::system {

// 0 when the clock stands before 1970.
inline std::uint64_t unix_seconds_now() {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return seconds.count() < 0 ? 0 : static_cast<std::uint64_t>(seconds.count());
}

}  // namespace vantorel::system
