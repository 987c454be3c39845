#include "app/single_screen_flag.hpp"

namespace vantorel::app {

std::atomic<bool>& single_screen_mode_active() {
    static std::atomic<bool> flag{false};
    return flag;
}

}  // namespace vantorel::app
