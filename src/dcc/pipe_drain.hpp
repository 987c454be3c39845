// Reading a child's output pipe to its end on a thread of its own, so that the child never
// blocks on a full pipe while its parent does other work.
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <string>
#include <thread>

#include "platform/unique_fd.hpp"

namespace vantorel::dcc {

// Collects the bytes of a pipe in memory, at most `limit` of them (the rest is read and dropped).
// Once the process has ended, `finish` makes it take only what is already waiting: a grandchild
// may keep the pipe open for ever.
class PipeDrain {
public:
    explicit PipeDrain(platform::UniqueFd fd, std::size_t limit = std::numeric_limits<std::size_t>::max());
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

}  // namespace vantorel::dcc
