// The current mode of every active display output, as the display server reports it (on X11:
// XRandR). The desktop program installs the reader of its display at start-up; without one there
// are no outputs.
#pragma once

#include <string>
#include <vector>

namespace vantorel::platform {

struct OutputMode {
    std::string output;  // "DP-1", "HDMI-A-0"
    unsigned width = 0;
    unsigned height = 0;
    double refresh_hz = 0.0;  // 0 when unknown
};

using DisplayModeReader = std::vector<OutputMode> (*)();

// Replaces the process-wide reader; nullptr removes it.
void install_display_mode_reader(DisplayModeReader reader);
// The installed reader's answer, in its order; empty without a reader.
std::vector<OutputMode> current_display_modes();

}  // namespace vantorel::platform
