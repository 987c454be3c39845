/*
 * Runs a given body on one runtime thread for the whole process, with a once-flag deciding which
 * request does the spawning.
 */
#include "dcc/material_slot_drag_watcher.hpp"

#include <stdexcept>
#include <stop_token>
#include <utility>

namespace vantorel::dcc {

bool OnceStartedThread::request(AppHandlePtr app, const WatcherBody& body) {
    bool started = false;
    std::call_once(once_, [&] {
        auto& runtime = app->runtime();
        auto watch = [app = std::move(app), body](std::stop_token) mutable { body(std::move(app)); };
        const bool spawned = runtime.spawn_thread("material slot drag watcher", std::move(watch));
        // Leaving call_once by an exception keeps the flag unset, so the next request runs the
        // lambda again.
        if (!spawned) throw std::runtime_error("the runtime started no thread for the material slot drag watcher");
        started = true;
    });
    return started;
}

bool start_material_slot_drag_watcher(AppHandlePtr app, const WatcherBody& body) {
    static OnceStartedThread watcher;
    return watcher.request(std::move(app), body);
}

}  // namespace vantorel::dcc
