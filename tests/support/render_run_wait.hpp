// The end of a render-queue run started on its thread: the run's record in this process, and a
// bounded wait until the thread has dropped it.
#pragma once

#include <chrono>
#include <thread>

#include "preview/files/preview_states.hpp"
#include "support/eventually.hpp"

namespace vantorel::test {

// Whether this process records a run (a poisoned record counts as none).
inline bool render_run_recorded() {
    auto record = preview::active_render_workspace().lock();
    return record && (**record).has_value();
}

// Waits at most `limit` until no run is recorded; true when none is.
inline bool wait_for_render_run_end(std::chrono::seconds limit = patience) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (render_run_recorded() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !render_run_recorded();
}

}  // namespace vantorel::test
