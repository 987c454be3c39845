// Waits, bounded, for something another thread brings about.
#pragma once

#include <chrono>
#include <thread>

namespace vantorel::test {

// Polls `done` every 2 ms; false when it has not come true within the patience.
template <class F>
bool eventually(F done, std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace vantorel::test
