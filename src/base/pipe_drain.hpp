// Reading a child's output pipe to its end on a thread of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

#include "platform/unique_fd.hpp"

namespace vantorel::base {

// Collects what a pipe delivers, at most `limit` bytes (the rest is read and dropped). Once the
// process has ended, `finish` makes it take only what is already waiting: a grandchild may keep
// the pipe open for ever. An invalid descriptor, or a read that fails, gives what was read so far.
class PipeDrain {
public:
    explicit PipeDrain(platform::UniqueFd fd, std::size_t limit = 1'000'000);
    PipeDrain(const PipeDrain&) = delete;
    PipeDrain& operator=(const PipeDrain&) = delete;
    ~PipeDrain() { finish(); }

    // Stops after what is already waiting and answers everything read.
    std::string finish();

private:
    void run();

    platform::UniqueFd fd_;
    std::size_t limit_;
    std::atomic<bool> finishing_{false};
    std::string text_;
    std::jthread thread_;
};

}  // namespace vantorel::base
