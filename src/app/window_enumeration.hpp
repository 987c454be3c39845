// Callbacks for the enumeration of the desktop's top-level windows. Each works only on the
// context record its caller fills in before the enumeration and keeps no state of its own.
//
// On X11 a window's thread is the process in its _NET_WM_PID property (the shell's
// TopLevelWindow::process_id); a window without it gives 0, the failed query the callbacks skip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "platform/shell.hpp"

namespace vantorel::app {

enum class EnumerationStep { Continue, Stop };

// The request that a window switch its input language.
inline constexpr std::uint32_t input_language_change_request = 0x0050;

// Posts a message to a window and returns at once; the outcome is not reported.
using PostWindowMessage =
    std::function<void(std::uint64_t window, std::uint32_t message, std::uintptr_t first, std::uintptr_t second)>;

struct InputLanguageRequestContext {
    std::uintptr_t layout = 0;      // the keyboard layout to request, the message's second parameter
    std::uintptr_t posted = 0;      // windows that received the request so far
    std::uint32_t thread_id = 0;    // the thread whose windows receive it
    PostWindowMessage post;         // the desktop's post
};

struct VisibleProcessWindowContext {
    std::optional<std::uint64_t> window;  // the window found; set to none before the enumeration
    std::uint32_t process_id = 0;         // the process whose window is sought
};

// The thread that created the window; 0 when it cannot be told.
std::uint32_t window_thread_id(const platform::TopLevelWindow& window);

// Posts the input-language request to the windows of the context's thread, at most 8 in one
// enumeration: stops at the first window visited once 8 have received it.
EnumerationStep post_input_language_request(const platform::TopLevelWindow& window,
                                             InputLanguageRequestContext& context);

// Stores the first visible window of the context's process and stops there.
EnumerationStep find_visible_process_window(const platform::TopLevelWindow& window,
                                            VisibleProcessWindowContext& context);

// Visits the shell's top-level windows in the shell's order until the callback stops: the
// number of windows visited, or the shell's text when the windows cannot be listed.
std::expected<std::size_t, std::string> enumerate_top_level_windows(
    const platform::AppHandle& app, const std::function<EnumerationStep(const platform::TopLevelWindow&)>& callback);

}  // namespace vantorel::app
