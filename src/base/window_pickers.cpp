#include "base/window_pickers.hpp"

namespace vantorel::base {

namespace {

constexpr std::string_view program_windows[] = {"main", "desktop-icon", "drag-hint"};

}  // namespace

std::string foreground_window_label(const platform::AppHandle& app) {
    for (const auto label : program_windows) {
        const auto window = app.get_window(label);
        if (!window) continue;
        const auto focused = window->is_focused();
        if (focused && *focused) return std::string(label);
    }
    return "main";
}

std::expected<std::optional<std::string>, std::string> browse_for_folder(platform::AppHandle& app,
                                                                         std::string_view owner,
                                                                         std::string_view title) {
    return app.pick_folder(owner, title);
}

}  // namespace vantorel::base
