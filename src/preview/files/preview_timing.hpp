// Timing samples of library and preview work, kept in LocalResourcePerformanceSamples.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantorel::preview {

// The number of samples kept: the newest ones.
inline constexpr std::size_t kept_performance_samples = 80;

// Appends {operation, whole milliseconds since `start` (saturating), item count, total count,
// Unix seconds now (0 before 1970)} to LocalResourcePerformanceSamples and drops the oldest
// samples beyond the newest 80. A poisoned list drops the sample.
void record_preview_timing(std::string_view operation, std::chrono::steady_clock::time_point start,
                           std::uint64_t item_count, std::uint64_t total_count);

}  // namespace vantorel::preview
