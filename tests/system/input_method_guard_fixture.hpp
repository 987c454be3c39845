// The input-method guard's tests: a private configuration folder, a scripted input-method backend
// with a few layouts, a headless shell that records the events, and the guard switched off with a
// fresh runtime record before each test.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/headless/headless_shell.hpp"
#include "support/config_sandbox.hpp"
#include "support/fake_input_method_platform.hpp"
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

class InputMethodGuardFixture : public ::testing::Test {
protected:
    void SetUp() override {
        reset_guard();
        platform_->descriptions[pinyin_layout] = "微软拼音";
        shell_ = platform::headless::HeadlessShell::create(1);
    }
    void TearDown() override {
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

    static std::string settings_text() {
        std::ifstream in(system::english_lock_settings_path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void write_settings(const std::string& text) { ConfigSandbox::write(system::english_lock_settings_path(), text); }

    ConfigSandbox sandbox_;
    ScopedInputMethodPlatform platform_;
    std::shared_ptr<platform::headless::HeadlessShell> shell_;
};

}  // namespace vantorel::test
