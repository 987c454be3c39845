// The keyboard-layout and input-method queries of the input-method guard.
//
// Windows answers these from its keyboard-layout and IME interfaces; here one process-wide
// backend answers them, installed at start-up (the desktop program installs the X11 backend of
// its GTK shell; tests install a scripted one). Without a backend there are no layouts and no
// foreground window.
//
// A layout handle is 64 bits like a Windows HKL: its low 16 bits are the Windows language id
// (its low 10 bits the primary language, 9 for English); the backend chooses the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vantorel::platform {

// The window in the foreground and its input state.
struct ForegroundWindowInput {
    std::uint64_t window = 0;
    std::uint32_t thread_id = 0;   // the window's GUI thread (0: none)
    std::uint32_t process_id = 0;
    std::uint64_t layout = 0;      // the thread's layout handle (0: none)
};

// An input context's conversion and sentence modes.
struct InputContextModes {
    std::uint32_t conversion = 0;
    std::uint32_t sentence = 0;
};

// How a low-level keyboard hook reports a key: a press or release, or the same of a system key
// (a key pressed with Alt, or F10).
enum class KeyEventKind { KeyDown, KeyUp, SystemKeyDown, SystemKeyUp };

// Windows message and virtual-key codes the hooks deal in.
inline constexpr std::uint32_t message_key_down = 0x100;  // WM_KEYDOWN
inline constexpr std::uint32_t message_key_up = 0x101;    // WM_KEYUP
inline constexpr std::uint32_t vk_left_button = 0x01;
inline constexpr std::uint32_t vk_right_button = 0x02;
inline constexpr std::uint32_t vk_middle_button = 0x04;
inline constexpr std::uint32_t vk_shift = 0x10;
inline constexpr std::uint32_t vk_control = 0x11;
inline constexpr std::uint32_t vk_menu = 0x12;  // Alt
inline constexpr std::uint32_t vk_space = 0x20;
inline constexpr std::uint32_t vk_left_windows = 0x5B;
inline constexpr std::uint32_t vk_right_windows = 0x5C;

// One low-level keyboard event as a hook sees it.
struct KeyboardHookEvent {
    KeyEventKind kind = KeyEventKind::KeyDown;
    std::uint32_t virtual_key = 0;
};

// Answers a key event: true swallows it, false passes it on.
using KeyboardHookProc = std::function<bool(const KeyboardHookEvent&)>;
// Told the new foreground window.
using ForegroundHookProc = std::function<void(std::uint64_t window)>;

class InputMethodPlatform {
public:
    virtual ~InputMethodPlatform() = default;

    // The installed layout handles in the platform's order.
    virtual std::vector<std::uint64_t> layout_handles() = 0;
    // The input method's own description of a layout, untrimmed; none when it gives none.
    virtual std::optional<std::string> layout_description(std::uint64_t layout) = 0;
    // The foreground window; none when there is none.
    virtual std::optional<ForegroundWindowInput> foreground() = 0;
    // The layout a GUI thread uses; 0 when unknown.
    virtual std::uint64_t thread_layout(std::uint32_t thread_id) = 0;
    // The GUI thread of a window; 0 when the window has none.
    virtual std::uint32_t window_thread(std::uint64_t window) = 0;
    // Switches the window's thread to the layout; true when the switch took.
    virtual bool activate_layout(std::uint64_t window, std::uint64_t layout) = 0;
    virtual bool window_exists(std::uint64_t window) = 0;
    // The modes of the window's input context; none when it has no context or they cannot be read.
    virtual std::optional<InputContextModes> input_context_modes(std::uint64_t window) = 0;
    // Whether the window has an input context at all.
    virtual bool has_input_context(std::uint64_t window) { return input_context_modes(window).has_value(); }
    // Sets the modes on the window's input context; false when it has none or the call failed.
    virtual bool set_input_context_modes(std::uint64_t window, InputContextModes modes) = 0;
    // Posts a request to switch to the layout to one window; true when it was posted.
    virtual bool post_layout_request(std::uint64_t window, std::uint64_t layout) = 0;
    // Posts the request to at most `limit` top-level windows of the thread; answers how many
    // windows of the thread were found.
    virtual std::size_t post_layout_request_to_thread(std::uint32_t thread_id, std::uint64_t layout,
                                                      std::size_t limit) = 0;
    // Whether a key (by Windows virtual-key code) is held down now.
    virtual bool key_down(std::uint32_t virtual_key) { (void)virtual_key; return false; }
    // Installs the system-wide keyboard hook for the calling thread and runs its loop, handing
    // every key event to `proc`; returns when the loop ends or soon after `stop` is requested. A
    // platform without such a hook returns at once (or waits for `stop`, when it keeps its hook
    // thread alive).
    virtual void run_keyboard_hook(KeyboardHookProc proc, std::stop_token stop) { (void)proc, (void)stop; }
    // The same for the hook told of every new foreground window.
    virtual void run_foreground_hook(ForegroundHookProc proc, std::stop_token stop) { (void)proc, (void)stop; }
};

// Replaces the process-wide backend; nullptr removes it.
void install_input_method_platform(std::shared_ptr<InputMethodPlatform> platform);
// The installed backend, or nullptr.
std::shared_ptr<InputMethodPlatform> input_method_platform();

}  // namespace vantorel::platform
