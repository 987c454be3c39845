#include "platform/display_modes.hpp"

#include <atomic>

namespace vantorel::platform {

namespace {
std::atomic<DisplayModeReader> reader{nullptr};
}  // namespace

void install_display_mode_reader(DisplayModeReader next) { reader.store(next); }

std::vector<OutputMode> current_display_modes() {
    const auto read = reader.load();
    return read ? read() : std::vector<OutputMode>{};
}

}  // namespace vantorel::platform
