/*
 * Gives the guard's enable path three calls that return at once, leaving the app handle unused.
 */
#include "system/input_method_guard_threads.hpp"

namespace vantorel::system {

void start_english_lock_hooks([[maybe_unused]] platform::AppHandle& app) {}

void switch_foreground_to_target_layout([[maybe_unused]] platform::AppHandle& app) {}

void start_conversion_keeper([[maybe_unused]] platform::AppHandle& app) {}

}  // namespace vantorel::system
