#include "app/window_states.hpp"

#include <utility>

namespace vantorel::app {

Guarded<std::optional<WindowRectangle>>& single_screen_window_state() {
    static Guarded<std::optional<WindowRectangle>> value;
    return value;
}

Guarded<std::optional<ScreenPoint>>& single_screen_button_point() {
    static Guarded<std::optional<ScreenPoint>> value;
    return value;
}

}  // namespace vantorel::app
