/*
 * Step functions for a walk over the top-level windows, and the walk itself. The walk hands each
 * window to a callback until one answers Stop; what a step finds or counts stays in its caller's
 * context, which must therefore be fresh for each walk.
 */
#include "app/window_enumeration.hpp"

namespace vantorel::app {

namespace {

constexpr std::uintptr_t max_input_language_requests = 8;

}  // namespace

std::uint32_t window_thread_id(const platform::TopLevelWindow& window) { return window.process_id; }

EnumerationStep post_input_language_request(const platform::TopLevelWindow& window,
                                             InputLanguageRequestContext& context) {
    // Checked before the match, so the step that posts the eighth request still answers Continue
    // and the next window visited ends the walk.
    if (context.posted >= max_input_language_requests) return EnumerationStep::Stop;
    if (window_thread_id(window) == context.thread_id) {
        ++context.posted;
        if (context.post) context.post(window.id, input_language_change_request, 0, context.layout);
    }
    return EnumerationStep::Continue;
}

EnumerationStep find_visible_process_window(const platform::TopLevelWindow& window,
                                            VisibleProcessWindowContext& context) {
    if (!window.visible) return EnumerationStep::Continue;
    // Without this test, a context whose process id is 0 would match a window of unknown process.
    if (window_thread_id(window) == 0) return EnumerationStep::Continue;
    if (window.process_id != context.process_id) return EnumerationStep::Continue;
    context.window = window.id;
    return EnumerationStep::Stop;
}

std::expected<std::size_t, std::string> enumerate_top_level_windows(
    const platform::AppHandle& app, const std::function<EnumerationStep(const platform::TopLevelWindow&)>& callback) {
    auto windows = app.top_level_windows();
    if (!windows) return std::unexpected(windows.error());
    std::size_t visited = 0;
    for (const auto& window : *windows) {
        // Counted before the callback runs, so the window that stops the walk is included.
        ++visited;
        if (callback(window) == EnumerationStep::Stop) break;
    }
    return visited;
}

}  // namespace vantorel::app
