// InputMethodGuardRuntime: the input-method guard's runtime record, one per process behind one
// mutex, created on first use. The guard's code owns every rule for changing it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "platform/guarded.hpp"
#include "records/system_records.hpp"

namespace vantorel::system {

// The input state first seen for one GUI thread.
struct WindowInputRecord {
    std::uint64_t window = 0;
    std::uint64_t keyboard_layout = 0;
    std::uint32_t conversion_mode = 0;
    std::uint32_t sentence_mode = 0;
};

struct InputMethodGuardRuntime {
    bool restored = false;
    std::uint64_t restored_session_id = 0;
    std::optional<InputMethodGuardStatus> last_status;
    std::optional<InputMethodLayout> target;
    std::optional<InputMethodLayout> previous;
    std::map<std::uint32_t, WindowInputRecord> windows;  // by GUI thread id
    std::uint64_t lock_session_id = 0;
};

Guarded<InputMethodGuardRuntime>& input_method_guard_runtime();

}  // namespace vantorel::system
