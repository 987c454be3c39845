#include "preview/files/preview_states.hpp"

#include <utility>

namespace vantorel::preview {

// Function-local statics: created by the first caller, other callers wait for the creation.

GuardedLock& render_queue_file_lock() {
    static GuardedLock lock;
    return lock;
}

GuardedLock& max_preview_scene_lock() {
    static GuardedLock lock;
    return lock;
}

Guarded<std::optional<ActiveRenderRun>>& active_render_workspace() {
    static Guarded<std::optional<ActiveRenderRun>> value;
    return value;
}

}  // namespace vantorel::preview
