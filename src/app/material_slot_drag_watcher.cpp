#include "app/material_slot_drag_watcher.hpp"

#include <thread>
#include <utility>

namespace vantorel::app {

bool OnceStartedThread::request(AppHandlePtr app, const WatcherBody& body) {
    bool started = false;
    std::call_once(once_, [&] {
        std::thread([app = std::move(app), body]() mutable { body(std::move(app)); }).detach();
        started = true;
    });
    return started;
}

bool start_material_slot_drag_watcher(AppHandlePtr app, const WatcherBody& body) {
    static OnceStartedThread watcher;
    return watcher.request(std::move(app), body);
}

}  // namespace vantorel::app
