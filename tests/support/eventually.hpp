// Waits, bounded, for something another thread or a child program brings about.
#pragma once

#include <chrono>
#include <thread>

namespace vantorel::test {

// How long a test waits at most for a condition that a thread or a child program (Blender, the
// fakes, Xvfb, WebKitWebDriver, a server) brings about. It is no estimate of how long that takes:
// on a loaded machine the wait just lasts longer. It stays below CTest's 300 s limit of a test, so
// a condition that never comes true still fails with its own message rather than CTest's kill.
inline constexpr std::chrono::seconds patience{240};

// Polls `done` every 2 ms; false when it has not come true within the patience.
template <class F>
bool eventually(F done, std::chrono::milliseconds within = patience) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace vantorel::test
