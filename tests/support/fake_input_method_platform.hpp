// A scripted input-method backend: the installed layouts with their descriptions, the foreground
// window, the layout of each GUI thread, the windows and their input-context modes; it records
// every activation and every posted layout request. It answers which keys are held (recording the
// order of the questions), counts the foreground queries and the hook installations, and can run a
// callback at the next foreground query. Installed as the process-wide backend for its
// lifetime (and removed again at the end).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <atomic>
#include <stop_token>
#include <mutex>
#include <set>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/input_method.hpp"

namespace vantorel::test {

class FakeInputMethodPlatform : public platform::InputMethodPlatform {
public:
    struct Window {
        std::uint32_t thread_id = 0;
        std::optional<platform::InputContextModes> modes;  // none: no input context
        bool accepts_posts = true;
        bool modes_unreadable = false;  // a context whose modes cannot be read
    };
    struct Post {
        std::uint64_t window = 0;     // 0 for a post to a thread's windows
        std::uint32_t thread_id = 0;  // 0 for a post to one window
        std::uint64_t layout = 0;
        bool operator==(const Post&) const = default;
    };

    std::vector<std::uint64_t> layouts;
    std::map<std::uint64_t, std::string> descriptions;
    std::optional<platform::ForegroundWindowInput> foreground_window;
    std::map<std::uint32_t, std::uint64_t> thread_layouts;
    std::map<std::uint64_t, Window> windows;
    std::map<std::uint32_t, std::size_t> thread_window_counts;  // top-level windows per thread
    bool activation_succeeds = true;
    std::set<std::uint32_t> keys_held;           // virtual-key codes held down
    std::vector<std::uint32_t> keys_asked;       // the keys asked about, in order
    std::function<void()> on_next_foreground_query;  // run once, at the next foreground query

    std::vector<std::uint64_t> activated;  // the layouts activated, in order
    std::vector<Post> posts;
    std::vector<std::pair<std::uint64_t, platform::InputContextModes>> modes_set;

    std::vector<std::uint64_t> layout_handles() override { return layouts; }
    std::optional<std::string> layout_description(std::uint64_t layout) override {
        const auto it = descriptions.find(layout);
        if (it == descriptions.end()) return std::nullopt;
        return it->second;
    }
    std::optional<platform::ForegroundWindowInput> foreground() override {
        if (on_next_foreground_query) std::exchange(on_next_foreground_query, nullptr)();
        return foreground_window;
    }
    std::uint64_t thread_layout(std::uint32_t thread_id) override {
        const auto it = thread_layouts.find(thread_id);
        return it == thread_layouts.end() ? 0 : it->second;
    }
    std::uint32_t window_thread(std::uint64_t window) override {
        const auto it = windows.find(window);
        return it == windows.end() ? 0 : it->second.thread_id;
    }
    bool activate_layout(std::uint64_t window, std::uint64_t layout) override {
        if (!activation_succeeds) return false;
        activated.push_back(layout);
        thread_layouts[window_thread(window)] = layout;
        return true;
    }
    bool window_exists(std::uint64_t window) override { return windows.contains(window); }
    std::optional<platform::InputContextModes> input_context_modes(std::uint64_t window) override {
        const auto it = windows.find(window);
        if (it == windows.end() || it->second.modes_unreadable) return std::nullopt;
        return it->second.modes;
    }
    bool has_input_context(std::uint64_t window) override {
        const auto it = windows.find(window);
        return it != windows.end() && it->second.modes.has_value();
    }
    bool set_input_context_modes(std::uint64_t window, platform::InputContextModes modes) override {
        const auto it = windows.find(window);
        if (it == windows.end() || !it->second.modes) return false;
        it->second.modes = modes;
        modes_set.emplace_back(window, modes);
        return true;
    }
    bool post_layout_request(std::uint64_t window, std::uint64_t layout) override {
        const auto it = windows.find(window);
        if (it == windows.end() || !it->second.accepts_posts) return false;
        posts.push_back({window, 0, layout});
        return true;
    }
    std::size_t post_layout_request_to_thread(std::uint32_t thread_id, std::uint64_t layout, std::size_t limit) override {
        const auto it = thread_window_counts.find(thread_id);
        const std::size_t found = it == thread_window_counts.end() ? 0 : std::min(it->second, limit);
        if (found > 0) posts.push_back({0, thread_id, layout});
        return found;
    }

    bool key_down(std::uint32_t virtual_key) override {
        keys_asked.push_back(virtual_key);
        return keys_held.contains(virtual_key);
    }

    // Hook installations: counted; the loops return at once.
    // With `hooks_wait_for_stop` each loop then runs until its stop is requested, as a real one does.
    void run_keyboard_hook(platform::KeyboardHookProc, std::stop_token stop) override {
        count_install(keyboard_installs_);
        if (hooks_wait_for_stop) wait_for(stop);
    }
    void run_foreground_hook(platform::ForegroundHookProc, std::stop_token stop) override {
        count_install(foreground_installs_);
        if (hooks_wait_for_stop) wait_for(stop);
    }
    std::atomic<bool> hooks_wait_for_stop{false};
    // Waits (at most `timeout`) until each hook was installed at least once; the counts then.
    std::pair<int, int> wait_for_hook_installs(std::chrono::milliseconds timeout) {
        std::unique_lock lock(install_mutex_);
        install_changed_.wait_for(lock, timeout, [&] { return keyboard_installs_ > 0 && foreground_installs_ > 0; });
        return {keyboard_installs_, foreground_installs_};
    }

    // A foreground window of the thread (and process) with the layout, registered as a window.
    void set_foreground(std::uint64_t window, std::uint32_t thread_id, std::uint32_t process_id, std::uint64_t layout) {
        foreground_window = platform::ForegroundWindowInput{window, thread_id, process_id, layout};
        thread_layouts[thread_id] = layout;
        windows[window].thread_id = thread_id;
    }

private:
    static void wait_for(const std::stop_token& stop) {
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        woken.wait(lock, stop, [] { return false; });
    }
    void count_install(int& count) {
        {
            const std::scoped_lock lock(install_mutex_);
            ++count;
        }
        install_changed_.notify_all();
    }

    std::mutex install_mutex_;
    std::condition_variable install_changed_;
    int keyboard_installs_ = 0;
    int foreground_installs_ = 0;
};

// Installs a fresh fake as the process-wide backend; removes it at the end.
class ScopedInputMethodPlatform {
public:
    ScopedInputMethodPlatform() : fake_(std::make_shared<FakeInputMethodPlatform>()) {
        platform::install_input_method_platform(fake_);
    }
    ~ScopedInputMethodPlatform() { platform::install_input_method_platform(nullptr); }
    ScopedInputMethodPlatform(const ScopedInputMethodPlatform&) = delete;
    ScopedInputMethodPlatform& operator=(const ScopedInputMethodPlatform&) = delete;

    FakeInputMethodPlatform& operator*() const { return *fake_; }
    FakeInputMethodPlatform* operator->() const { return fake_.get(); }
    const std::shared_ptr<FakeInputMethodPlatform>& fake() const { return fake_; }

private:
    std::shared_ptr<FakeInputMethodPlatform> fake_;
};

}  // namespace vantorel::test
