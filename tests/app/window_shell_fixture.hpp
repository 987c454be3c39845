// A headless desktop for the main-window and tray tests: the program's three windows built from
// its configuration, the window-behaviour and start-up states, the menu and tray handlers, the
// application's command bodies behind the dispatcher, and a private home (configuration and state
// folders). The process-wide window and input-method flags are reset around each test.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_config.hpp"
#include "app/register_commands.hpp"
#include "app/single_screen_flag.hpp"
#include "app/tray.hpp"
#include "app/window_behavior.hpp"
#include "commands/command_registry.hpp"
#include "commands/dispatcher.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/config_sandbox.hpp"
#include "support/fake_input_method_platform.hpp"
#include "system/input_method_guard.hpp"

namespace window_test {

namespace app = vantorel::app;
namespace platform = vantorel::platform;
namespace commands = vantorel::commands;
using platform::headless::HeadlessShell;

inline constexpr const char* release_id = "app.vantorel.desktop";
inline constexpr const char* devtest_id = "app.vantorel.desktop.devtest";

inline void reset_process_flags() {
    app::main_window_hidden_by_drag().store(false);
    app::single_screen_mode_active().store(false);
    vantorel::system::english_lock_enabled().store(false);
}

class WindowShell : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox_.env().set("XDG_STATE_HOME", (sandbox_.root() / "state").string());
        // The English lock can be switched on: a US layout in a foreground window.
        input_methods_->layouts = {0x04090409};
        input_methods_->set_foreground(0x100, 1, 1, 0x04090409);
        reset_process_flags();
        start(release_id);
    }

    void TearDown() override {
        if (shell_) shell_->shutdown();
        reset_process_flags();
    }

    // (Re)builds the application with this identifier; windows start hidden as declared.
    void start(const std::string& identifier, bool startup_visible = true) {
        if (shell_) shell_->shutdown();
        platform::AppConfig config = app::create_app_config({});
        config.identifier = identifier;
        platform::ShellBuilder builder;
        builder.on_menu_event(app::handle_tray_menu_event).on_tray_event(app::handle_tray_icon_event);
        auto built = HeadlessShell::build(std::move(builder), config, {}, 2);
        ASSERT_TRUE(built) << built.error();
        shell_ = *built;
        behavior_ = std::make_shared<app::WindowBehaviorState>();
        shell_->states().manage(behavior_);
        shell_->states().manage(std::make_shared<app::StartupVisibilityState>(app::StartupVisibilityState{startup_visible}));

        commands::CommandRegistry registry;
        app::register_commands(registry);
        auto dispatcher = commands::Dispatcher::build(std::move(registry));
        ASSERT_TRUE(dispatcher) << dispatcher.error();
        shell_->set_invoke_handler(commands::make_invoke_handler(*dispatcher));
    }

    void set_flags(app::WindowBehaviorFlags flags) { **behavior_->flags.lock() = flags; }

    platform::WindowPtr window(std::string_view label) const { return shell_->get_window(label); }
    platform::headless::WindowState state(std::string_view label) const { return shell_->window_state(label); }

    // Calls a command from the web view of `label` and waits for what became of it.
    platform::headless::CallOutcome call(std::string_view label, const std::string& command,
                                         nlohmann::json args = nlohmann::json::object()) {
        return shell_->invoke(label, command, std::move(args)).wait();
    }

    std::vector<std::string> events_named(std::string_view name) const {
        std::vector<std::string> payloads;
        for (const auto& event : shell_->events()) {
            if (event.name == name) payloads.push_back(event.payload);
        }
        return payloads;
    }

    // The operations recorded since the last clear, only those on windows whose operation name is
    // in `kept` ("main.show", "desktop-icon.show", ...).
    std::vector<std::string> operations(const std::vector<std::string>& kept) const {
        std::vector<std::string> out;
        for (const auto& op : shell_->window_operations()) {
            if (std::ranges::find(kept, op) != kept.end()) out.push_back(op);
        }
        return out;
    }

    // Makes the main window visible (and optionally minimised or maximised) without any of the
    // program's code.
    void place_main(bool visible, bool minimized = false, bool maximized = false) {
        const auto main = window("main");
        ASSERT_TRUE(visible ? main->show() : main->hide());
        if (maximized) {
            ASSERT_TRUE(main->maximize());
        }
        if (minimized) {
            ASSERT_TRUE(main->minimize());
        }
        shell_->clear_window_operations();
    }

    // The English lock in legacy mode, whose pause reports the wording of its origin.
    void use_legacy_english_lock() const {
        vantorel::test::ConfigSandbox::write(config_file("english-lock.json"), R"({"englishLockMode": "legacy"})");
    }
    std::filesystem::path config_file(const std::string& name) const { return sandbox_.config_dir() / name; }

    vantorel::test::ConfigSandbox sandbox_;
    vantorel::test::ScopedInputMethodPlatform input_methods_;
    std::shared_ptr<HeadlessShell> shell_;
    std::shared_ptr<app::WindowBehaviorState> behavior_;
};

}  // namespace window_test
