#include "update/download_progress.hpp"

#include <limits>
#include <utility>

namespace vantorel::update {

std::uint8_t download_percent(std::uint64_t written, std::optional<std::uint64_t> total) {
    if (!total || *total == 0) return 0;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t scaled = written > max / 100 ? max : written * 100;
    const std::uint64_t percent = scaled / *total;
    return static_cast<std::uint8_t>(percent > 100 ? 100 : percent);
}

DownloadProgressThrottle::DownloadProgressThrottle(std::string id, std::optional<std::uint64_t> total,
                                                   ProgressClock clock)
    : id_(std::move(id)), total_(total), clock_(std::move(clock)) {
    last_event_ = now() - download_progress_interval;
}

std::chrono::steady_clock::time_point DownloadProgressThrottle::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::optional<DownloadProgress> DownloadProgressThrottle::after_write(std::uint64_t written) {
    const std::uint8_t percent = download_percent(written, total_);
    const auto at = now();
    if (at - last_event_ < download_progress_interval) return std::nullopt;
    if (total_ && percent == last_percent_) return std::nullopt;
    last_event_ = at;
    last_percent_ = percent;
    return DownloadProgress{id_, written, total_, percent};
}

DownloadProgress DownloadProgressThrottle::final_event(std::uint64_t written) const {
    return DownloadProgress{id_, written, total_, 100};
}

}  // namespace vantorel::update
