// Window steps a caller goes on past (sizing, placing, showing, hiding): a failure is logged
// with the window's label, since nobody waits for an answer.
#pragma once

#include <string_view>

#include "platform/failure_log.hpp"
#include "platform/shell.hpp"

namespace vantorel::app {

inline void window_step(const platform::ShellResult<>& done, std::string_view step, const platform::Window& window) {
    platform::log_failure(done, "[Vantorel window] {} of window {}", step, window.label());
}

}  // namespace vantorel::app
