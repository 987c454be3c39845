// The input-method guard's tests: a private configuration folder, a scripted input-method backend
// with a few layouts, a headless shell that records the events, and the guard switched off with a
// fresh runtime record before each test. A keeper thread that a legacy-mode enable starts is held
// at its start until the test ends, so that tests drive keeper cycles themselves; the test's end
// lets it finish and waits for it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/headless/headless_shell.hpp"
#include "support/config_sandbox.hpp"
#include "support/fake_input_method_platform.hpp"
#include "system/conversion_keeper.hpp"
#include "system/english_lock_settings.hpp"
#include "system/input_method_guard.hpp"
#include "system/input_method_guard_runtime.hpp"

namespace vantorel::test {

// Layout handles the tests install.
inline constexpr std::uint64_t us_layout = 0x04090409;        // English (United States)
inline constexpr std::uint64_t uk_layout = 0x08090809;        // English (United Kingdom)
inline constexpr std::uint64_t pinyin_layout = 0x08040804;    // 微软拼音
inline constexpr std::uint64_t japanese_layout = 0xE0010411;  // a Japanese IME
inline constexpr std::string_view us_id = "0000000004090409";
inline constexpr std::string_view uk_id = "0000000008090809";
inline constexpr std::string_view pinyin_id = "0000000008040804";

// Holds keeper threads at their start until opened, and counts the started and stopped ones.
class KeeperGate {
public:
    void on_start() {
        std::unique_lock lock(mutex_);
        ++started_;
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
    }
    void on_stop() {
        {
            const std::scoped_lock lock(mutex_);
            ++stopped_;
        }
        changed_.notify_all();
    }
    void open() {
        {
            const std::scoped_lock lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // Waits (bounded) until every started keeper has stopped and none runs.
    bool wait_until_idle() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            return stopped_ >= started_ && !system::conversion_keeper_running().load();
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int started_ = 0;
    int stopped_ = 0;
};

class InputMethodGuardFixture : public ::testing::Test {
protected:
    void SetUp() override {
        reset_guard();
        system::set_conversion_keeper_clock(
            {nullptr, [gate = keeper_gate_] { gate->on_start(); }, nullptr, [gate = keeper_gate_] { gate->on_stop(); }});
        platform_->descriptions[pinyin_layout] = "微软拼音";
        shell_ = platform::headless::HeadlessShell::create(1);
    }
    void TearDown() override {
        system::english_lock_enabled().store(false);
        keeper_gate_->open();
        EXPECT_TRUE(keeper_gate_->wait_until_idle()) << "a keeper thread did not stop";
        system::set_conversion_keeper_clock({});
        shell_->shutdown();
        reset_guard();
        system::install_input_method_guard_shell({});
    }

    static void reset_guard() {
        system::english_lock_enabled().store(false);
        if (auto lock = system::input_method_guard_runtime().lock()) **lock = system::InputMethodGuardRuntime{};
    }

    // US English and Pinyin installed, a window of this process in front on Pinyin.
    void install_us_and_pinyin() {
        platform_->layouts = {pinyin_layout, us_layout};
        platform_->set_foreground(0x100, 7, static_cast<std::uint32_t>(::getpid()), pinyin_layout);
    }

    std::vector<nlohmann::json> events(std::string_view name) const {
        std::vector<nlohmann::json> out;
        for (const auto& e : shell_->events()) {
            if (e.name == name) out.push_back(nlohmann::json::parse(e.payload));
        }
        return out;
    }
    std::vector<nlohmann::json> statuses() const { return events(system::input_method_guard_status_event); }

    // Stores the guard's mode in english-lock.json.
    static void set_mode(std::string_view mode) {
        auto settings = system::load_english_lock_settings();
        settings.english_lock_mode = std::string(mode);
        ASSERT_TRUE(system::save_english_lock_settings(settings));
    }

    static std::string settings_text() {
        std::ifstream in(system::english_lock_settings_path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void write_settings(const std::string& text) { ConfigSandbox::write(system::english_lock_settings_path(), text); }

    std::shared_ptr<KeeperGate> keeper_gate_ = std::make_shared<KeeperGate>();
    ConfigSandbox sandbox_;
    ScopedInputMethodPlatform platform_;
    std::shared_ptr<platform::headless::HeadlessShell> shell_;
};

}  // namespace vantorel::test
