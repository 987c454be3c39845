/*
 * Keeps the guard's record in a function-local static, so concurrent first calls still build it
 * once.
 */
#include "system/input_method_guard_runtime.hpp"

namespace vantorel::system {

Guarded<InputMethodGuardRuntime>& input_method_guard_runtime() {
    static Guarded<InputMethodGuardRuntime> value;
    return value;
}

}  // namespace vantorel::system
