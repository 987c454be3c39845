// The time since the session's last keyboard or mouse input, from the X server's screen-saver
// extension.
#pragma once

#include <cstdint>
#include <optional>

namespace vantorel::platform::gtk {

// Whole seconds since the last input; none without a display or the extension.
std::optional<std::uint64_t> x11_seconds_since_input();

}  // namespace vantorel::platform::gtk
