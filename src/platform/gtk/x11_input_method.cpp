#include "platform/gtk/x11_input_method.hpp"

#include <array>
#include <chrono>
#include <stop_token>
#include <mutex>
#include <condition_variable>
#include <thread>
#include <vector>
#include <utility>

#include "platform/gtk/x11_desktop.hpp"

namespace vantorel::platform::gtk {
namespace {

class X11InputMethodPlatform final : public InputMethodPlatform {
public:
    std::vector<std::uint64_t> layout_handles() override {
        std::vector<std::uint64_t> handles;
        if (const auto groups = keyboard_groups()) {
            for (unsigned i = 0; i < groups->layouts.size(); ++i) handles.push_back(xkb_group_handle(i, groups->layouts[i]));
        }
        return handles;
    }

    std::optional<std::string> layout_description(std::uint64_t layout) override {
        const auto groups = keyboard_groups();
        const auto group = group_of(layout);
        if (!groups || !group || *group >= groups->names.size()) return std::nullopt;
        return groups->names[*group];
    }

    std::optional<ForegroundWindowInput> foreground() override {
        const auto active = active_window();
        if (!active) return std::nullopt;
        // The process stands in for the window's GUI thread.
        return ForegroundWindowInput{active->window, active->process_id, active->process_id, current_layout()};
    }

    // The group is system-wide: every thread uses the one in force.
    std::uint64_t thread_layout(std::uint32_t) override { return current_layout(); }

    std::uint32_t window_thread(std::uint64_t window) override {
        if (window == 0 || window > UINT32_MAX) return 0;
        return window_process_id(static_cast<std::uint32_t>(window)).value_or(0);
    }

    bool activate_layout(std::uint64_t, std::uint64_t layout) override {
        const auto groups = keyboard_groups();
        const auto group = group_of(layout);
        if (!groups || !group || *group >= groups->layouts.size()) return false;
        if (xkb_group_handle(*group, groups->layouts[*group]) != layout) return false;
        return lock_keyboard_group(*group);
    }

    bool window_exists(std::uint64_t window) override {
        return window != 0 && window <= UINT32_MAX && gtk::window_exists(static_cast<std::uint32_t>(window));
    }

    std::optional<InputContextModes> input_context_modes(std::uint64_t) override { return std::nullopt; }
    bool set_input_context_modes(std::uint64_t, InputContextModes) override { return false; }

    // A layout request is the system-wide group lock.
    bool post_layout_request(std::uint64_t window, std::uint64_t layout) override { return activate_layout(window, layout); }
    // The process stands in for the thread: one request covers all its windows.
    std::size_t post_layout_request_to_thread(std::uint32_t, std::uint64_t layout, std::size_t limit) override {
        return limit > 0 && activate_layout(0, layout) ? 1 : 0;
    }

    bool key_down(std::uint32_t virtual_key) override {
        switch (virtual_key) {
        case vk_left_button: return pointer_button_held(1);
        case vk_right_button: return pointer_button_held(3);
        case vk_middle_button: return pointer_button_held(2);
        case vk_shift: return keysym_held(keysym_shift_left) || keysym_held(keysym_shift_right);
        case vk_control: return keysym_held(keysym_control_left) || keysym_held(keysym_control_right);
        case vk_menu: return keysym_held(keysym_alt_left) || keysym_held(keysym_alt_right);
        case vk_left_windows: return keysym_held(keysym_super_left);
        case vk_right_windows: return keysym_held(keysym_super_right);
        default: return false;
        }
    }

    // X11 has no low-level keyboard hook: the combinations the procedure swallows are grabbed
    // (Shift with Ctrl or Alt, Space with Ctrl or Super) and each grabbed press is handed to it as
    // a key-down. A lone Shift is not grabbed, since that would hold up every Shift press of every
    // program; its release never reaches the procedure here.
    void run_keyboard_hook(KeyboardHookProc proc, std::stop_token stop) override {
        const std::vector<KeyGrab> grabs = {
            {keysym_shift_left, x11_control_mask}, {keysym_shift_right, x11_control_mask},
            {keysym_shift_left, x11_mod1_mask},    {keysym_shift_right, x11_mod1_mask},
            {keysym_space, x11_control_mask},      {keysym_space, x11_mod4_mask},
        };
        run_key_grab_loop(
            grabs,
            [&](std::uint32_t keysym) {
                const std::uint32_t key = keysym == keysym_space ? vk_space : vk_shift;
                return proc(KeyboardHookEvent{KeyEventKind::KeyDown, key});
            },
            stop);
        idle(stop);
    }

    void run_foreground_hook(ForegroundHookProc proc, std::stop_token stop) override {
        run_active_window_watch([&](std::uint32_t window) { proc(window); }, stop);
        idle(stop);
    }

private:
    static constexpr std::uint32_t keysym_space = 0x0020;
    static constexpr std::uint32_t keysym_shift_left = 0xFFE1;
    static constexpr std::uint32_t keysym_shift_right = 0xFFE2;
    static constexpr std::uint32_t keysym_control_left = 0xFFE3;
    static constexpr std::uint32_t keysym_control_right = 0xFFE4;
    static constexpr std::uint32_t keysym_alt_left = 0xFFE9;
    static constexpr std::uint32_t keysym_alt_right = 0xFFEA;
    static constexpr std::uint32_t keysym_super_left = 0xFFEB;
    static constexpr std::uint32_t keysym_super_right = 0xFFEC;

    // A hook thread whose loop ended (or never started, without a display) stays until it is
    // asked to stop, as a hook thread does.
    static void idle(const std::stop_token& stop) {
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        woken.wait(lock, stop, [] { return false; });
    }

    static std::optional<unsigned> group_of(std::uint64_t layout) {
        const auto index = static_cast<unsigned>((layout >> 16) & 0xFFFF);
        if (index == 0) return std::nullopt;
        return index - 1;
    }

    static std::uint64_t current_layout() {
        const auto groups = keyboard_groups();
        if (!groups || groups->current >= groups->layouts.size()) return 0;
        return xkb_group_handle(groups->current, groups->layouts[groups->current]);
    }
};

}  // namespace

std::uint16_t xkb_layout_language_id(std::string_view layout) {
    static constexpr std::array<std::pair<std::string_view, std::uint16_t>, 19> table{{
        {"us", 0x0409}, {"gb", 0x0809}, {"au", 0x0C09}, {"ie", 0x1009}, {"nz", 0x1009}, {"za", 0x1009},
        {"ng", 0x1009}, {"gh", 0x1009}, {"ph", 0x1009}, {"cn", 0x0804}, {"tw", 0x0404}, {"hk", 0x0C04},
        {"jp", 0x0411}, {"kr", 0x0412}, {"de", 0x0407}, {"fr", 0x040C}, {"it", 0x0410}, {"es", 0x040A},
        {"ru", 0x0419},
    }};
    for (const auto& [name, id] : table) {
        if (name == layout) return id;
    }
    return 0;
}

std::uint64_t xkb_group_handle(unsigned group, std::string_view layout) {
    return (static_cast<std::uint64_t>(group + 1) << 16) | xkb_layout_language_id(layout);
}

std::shared_ptr<InputMethodPlatform> make_x11_input_method_platform() {
    return std::make_shared<X11InputMethodPlatform>();
}

}  // namespace vantorel::platform::gtk
