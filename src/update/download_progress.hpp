// The progress rule every download of the account and update subsystems follows: the first
// chunk may report at once, later events come at most every 150 ms and, while the length is
// known, only when the whole-number percent changes; one last event with percent 100 follows
// the commit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "records/account_records.hpp"

namespace vantorel::update {

inline constexpr std::chrono::milliseconds download_progress_interval{150};

using ProgressClock = std::function<std::chrono::steady_clock::time_point()>;

// written × 100 (saturating) ÷ total, capped at 100; 0 without a known non-zero total.
std::uint8_t download_percent(std::uint64_t written, std::optional<std::uint64_t> total);

class DownloadProgressThrottle {
public:
    // `clock` replaces the steady clock (tests); the last event counts as one interval ago.
    DownloadProgressThrottle(std::string id, std::optional<std::uint64_t> total, ProgressClock clock = {});

    // The event to send after `written` bytes are on disk, when one is due.
    std::optional<DownloadProgress> after_write(std::uint64_t written);
    // The closing event: percent 100 whatever came before.
    DownloadProgress final_event(std::uint64_t written) const;

private:
    std::chrono::steady_clock::time_point now() const;

    std::string id_;
    std::optional<std::uint64_t> total_;
    ProgressClock clock_;
    std::chrono::steady_clock::time_point last_event_;
    std::uint8_t last_percent_ = 255;
};

}  // namespace vantorel::update
