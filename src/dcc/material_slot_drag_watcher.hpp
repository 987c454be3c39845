// start_material_slot_drag_watcher: the 3ds Max material-slot drag watcher runs on one thread of the
// application's runtime, started by the first request; later requests find it started. The watcher's body
// belongs to the DCC bridge code, which passes it in.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/shell.hpp"

namespace vantorel::dcc {

using AppHandlePtr = std::shared_ptr<platform::AppHandle>;
using WatcherBody = std::function<void(AppHandlePtr)>;

// Starts a runtime thread once. Threads that request while the start is under way wait for it.
// When the thread cannot be started the failure propagates and a later request tries again.
class OnceStartedThread {
public:
    // True when this request started the thread, false when it was started already.
    bool request(AppHandlePtr app, const WatcherBody& body);

private:
    std::once_flag once_;
};

// The process-wide start of the material-slot drag watcher.
bool start_material_slot_drag_watcher(AppHandlePtr app, const WatcherBody& body);

}  // namespace vantorel::dcc
