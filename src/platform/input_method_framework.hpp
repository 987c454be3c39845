// Input-method frameworks (fcitx5, IBus) as the input-method guard's backend.
//
// Chinese input on Linux is a framework's input method, not a keyboard layout: with pinyin on, the
// XKB group still reads English. A framework backend therefore presents two layouts of its own,
// the framework's English state (language 0x0409) and its Chinese input method (0x0804), and
// reads the foreground window's layout from the framework's state; switching to the English
// layout, or setting an input context's modes to alphanumeric, switches the framework to English,
// and the Chinese layout or a native conversion mode switches it back. The foreground window, its
// process, the held keys and the keyboard hook come from the inner (XKB) backend, which answers
// everything while no framework does.
//
//   fcitx5: org.fcitx.Fcitx5 /controller org.fcitx.Fcitx.Controller1 on the session bus: State()
//     (1 English, 2 Chinese, 0 no input context), Deactivate(), Activate(), CurrentInputMethod().
//   IBus:   org.freedesktop.IBus /org/freedesktop/IBus on IBus's own bus ($IBUS_ADDRESS or
//     `ibus address`): GetGlobalEngine() and SetGlobalEngine() between "xkb:us::eng" and the
//     Chinese engine last seen.
//
// The framework is the first of the list that answers, asked again at most every 2 s while none
// does and whenever the one in use stops answering.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/input_method.hpp"

namespace vantorel::platform {

class InputMethodFramework {
public:
    virtual ~InputMethodFramework() = default;
    // "fcitx5", "IBus".
    virtual std::string_view name() const = 0;
    // Whether the focused input context types Chinese; none when the framework does not answer.
    virtual std::optional<bool> chinese_active() = 0;
    // Whether an input context has the focus at all (false when the framework does not answer).
    virtual bool has_focused_context() = 0;
    // Switches the focused input context to English / back to the Chinese input method; true when
    // the framework took it.
    virtual bool switch_to_english() = 0;
    virtual bool switch_to_chinese() = 0;
    // The Chinese input method's own name ("pinyin", "libpinyin"), once one was seen.
    virtual std::optional<std::string> chinese_input_method() = 0;
};

// The bus a framework talks on: its address now, none when there is none.
using BusAddressSource = std::function<std::optional<std::string>()>;

inline constexpr std::chrono::milliseconds framework_call_timeout{500};

std::shared_ptr<InputMethodFramework> make_fcitx5_framework(BusAddressSource bus);
std::shared_ptr<InputMethodFramework> make_ibus_framework(BusAddressSource bus);

// IBus's bus: $IBUS_ADDRESS, else the output of `ibus address` (within a short time limit);
// none when neither gives one.
std::optional<std::string> ibus_bus_address();

// The two layout handles of a framework backend.
inline constexpr std::uint64_t framework_english_layout = 0x0001'0000'0000'0409ULL;
inline constexpr std::uint64_t framework_chinese_layout = 0x0001'0000'0000'0804ULL;

class FrameworkInputMethodPlatform final : public InputMethodPlatform,
                                           public std::enable_shared_from_this<FrameworkInputMethodPlatform> {
public:
    FrameworkInputMethodPlatform(std::shared_ptr<InputMethodPlatform> inner,
                                 std::vector<std::shared_ptr<InputMethodFramework>> frameworks);

    // The framework in use, none while none answers.
    std::shared_ptr<InputMethodFramework> framework();

    std::vector<std::uint64_t> layout_handles() override;
    std::optional<std::string> layout_description(std::uint64_t layout) override;
    std::optional<ForegroundWindowInput> foreground() override;
    std::uint64_t thread_layout(std::uint32_t thread_id) override;
    std::uint32_t window_thread(std::uint64_t window) override { return inner_->window_thread(window); }
    bool activate_layout(std::uint64_t window, std::uint64_t layout) override;
    bool window_exists(std::uint64_t window) override { return inner_->window_exists(window); }
    // The conversion mode is the framework's state: 1 (native) while Chinese is on, else 0.
    std::optional<InputContextModes> input_context_modes(std::uint64_t window) override;
    bool has_input_context(std::uint64_t window) override;
    bool set_input_context_modes(std::uint64_t window, InputContextModes modes) override;
    bool post_layout_request(std::uint64_t window, std::uint64_t layout) override;
    std::size_t post_layout_request_to_thread(std::uint32_t thread_id, std::uint64_t layout, std::size_t limit) override;
    bool key_down(std::uint32_t virtual_key) override { return inner_->key_down(virtual_key); }
    void run_keyboard_hook(KeyboardHookProc proc, std::stop_token stop) override {
        inner_->run_keyboard_hook(std::move(proc), std::move(stop));
    }
    // A lone Shift toggles the framework itself, and no key grab can take a lone Shift without
    // holding up every Shift press: instead the foreground is watched every `watch_period`, and
    // `proc` is told the foreground window when it changes and, while a framework answers, at
    // every look that finds Chinese on there, so that the guard switches it back. Runs until
    // `stop` is requested or stop_watching() is called while it runs.
    void run_foreground_hook(ForegroundHookProc proc, std::stop_token stop) override;
    // Ends the watches running now.
    void stop_watching();

    std::chrono::milliseconds watch_period{120};

private:
    bool is_framework_layout(std::uint64_t layout) const {
        return layout == framework_english_layout || layout == framework_chinese_layout;
    }

    std::shared_ptr<InputMethodPlatform> inner_;
    std::vector<std::shared_ptr<InputMethodFramework>> frameworks_;
    std::mutex mutex_;
    std::shared_ptr<InputMethodFramework> chosen_;
    std::chrono::steady_clock::time_point last_probe_{};
    bool probed_ = false;
    std::atomic<std::uint64_t> watch_generation_{0};
};

// The desktop program's backend: fcitx5 on the session bus, then IBus, over `inner`.
std::shared_ptr<InputMethodPlatform> make_framework_input_method_platform(std::shared_ptr<InputMethodPlatform> inner);

}  // namespace vantorel::platform
