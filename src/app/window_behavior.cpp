/*
 * Copies the behaviour flags out under their lock and holds the process-wide drag flag in a
 * function-local static.
 */
#include "app/window_behavior.hpp"

namespace vantorel::app {

WindowBehaviorFlags WindowBehaviorState::read() {
    auto lock = flags.lock();
    if (!lock) return WindowBehaviorFlags{};
    return **lock;
}

std::atomic<bool>& main_window_hidden_by_drag() {
    static std::atomic<bool> flag{false};
    return flag;
}

}  // namespace vantorel::app
