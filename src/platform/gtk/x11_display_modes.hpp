// The current mode of each active output from the X server's RandR extension.
#pragma once

#include <vector>

#include "platform/display_modes.hpp"

namespace vantorel::platform::gtk {

// Every output that drives a CRTC with a mode, in the server's output order: its name, the mode's
// size and its refresh rate (dot clock over the total raster, 0 when the mode gives none). Empty
// when the server cannot be reached or has no RandR. Opens and closes a connection of its own.
std::vector<OutputMode> x11_current_output_modes();

}  // namespace vantorel::platform::gtk
