/*
 * Measures finished work and files it as a sample in a process-wide list. Durations come from the
 * steady clock and the time stamp from the system clock, so a change of the wall clock cannot
 * distort a duration.
 */
#include "preview/files/preview_timing.hpp"

#include <string>

#include "base/performance_samples.hpp"

namespace vantorel::preview {

namespace {

std::uint64_t whole_milliseconds_since(std::chrono::steady_clock::time_point start) {
    // Whole milliseconds are cut, not rounded: 1.9 ms is recorded as 1.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed <= std::chrono::steady_clock::duration::zero()) return 0;
    // steady_clock's duration is a signed 64-bit count, so its milliseconds always fit.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::uint64_t unix_seconds_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A negative count cast to unsigned would become a huge time, so it is answered as 0.
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace

void record_preview_timing(std::string_view operation, std::chrono::steady_clock::time_point start,
                           std::uint64_t item_count, std::uint64_t total_count) {
    LocalResourcePerformanceSample sample;
    sample.operation = std::string(operation);
    // Taken before the list is locked, so waiting for other threads is not counted.
    sample.duration_ms = whole_milliseconds_since(start);
    sample.item_count = item_count;
    sample.total_count = total_count;
    sample.sampled_at = unix_seconds_now();
    auto samples = base::local_resource_performance_samples().lock();
    if (!samples) return;
    (*samples)->push_back(std::move(sample));
    while ((*samples)->size() > kept_performance_samples) (*samples)->pop_front();
}

}  // namespace vantorel::preview
