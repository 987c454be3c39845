// The main window at start-up: the setup sequence's first appearance (hidden after an auto start,
// shown otherwise) and the start-up visibility check on the shell's virtual clock.
#include <chrono>
#include <fstream>
#include <future>

#include "app/main_window.hpp"
#include "app/setup_sequence.hpp"
#include "app/startup_check.hpp"
#include "window_shell_fixture.hpp"

namespace {
namespace app = vantorel::app;

using namespace window_test;
using namespace std::chrono_literals;

// Runs the start-up code on the headless shell of WindowShell. The replaced services write into
// the counters and text below, which the tests then read. Those services capture this fixture, so
// they must not be used after it is gone.
class MainWindowStartup : public WindowShell {
protected:
    // The setup sequence with the program's window services; the library, bridge, shortcut and
    // watcher steps (and the icon's keeper thread) stand aside.
    app::SetupServices services() {
        // Starts from the real services and overrides selected ones, so a service that is not
        // named here keeps its real behaviour in the tests.
        auto s = app::SetupServices::real();
        using Done = app::SetupServices::Done;
        // Both folders point into the sandbox, which keeps the steps that remain real away from
        // the user's own library and settings.
        s.root_directory = [this] { return sandbox_.root() / "library"; };
        s.config_dir = [this] { return sandbox_.config_dir(); };
        s.ensure_library_layout = [](const std::filesystem::path&) -> Done { return {}; };
        s.record_data_root_pointer = [](const std::filesystem::path&) -> Done { return {}; };
        s.init_bridge_session_token = []() -> Done { return {}; };
        s.allow_data_dir = [](platform::AppHandle&) -> Done { return {}; };
        s.allow_library_assets = [](platform::AppHandle&) -> Done { return {}; };
        s.setup_desktop_icon_window = [](platform::AppHandle&) {};
        s.setup_global_shortcut = [](platform::AppHandle&) -> Done { return {}; };
        s.spawn_idle_render_monitor = [](auto, auto) {};
        s.spawn_shutdown_plan_monitor = [](auto, auto) {};
        // Counts the request and starts no thread. The check would otherwise sleep on the shell's
        // clock and show windows while the test is still looking at them.
        s.spawn_startup_check = [this](app::SetupServices::AppPtr) { ++startup_checks_; };
        s.write_diagnostic = [this](std::string_view text) { diagnostics_ += text; };
        return s;
    }

    // Gives every start new idle and shutdown states, while behavior_ comes from the fixture and
    // is passed to each start.
    app::SetupInputs inputs(bool autostart) const {
        return {behavior_, std::make_shared<app::IdleRenderState>(), std::make_shared<app::ShutdownManagerState>(),
                autostart};
    }

    int startup_checks_ = 0;
    std::string diagnostics_;
};

TEST_F(MainWindowStartup, AutoStartLeavesTheMainWindowHiddenAndRunsNoCheck) {
    ASSERT_TRUE(app::setup_desktop_app(inputs(true), shell_, services()));
    EXPECT_FALSE(state("main").visible);
    // The icon follows the hidden main window.
    EXPECT_TRUE(state("desktop-icon").visible);
    EXPECT_EQ(startup_checks_, 0);
    EXPECT_TRUE(events_named(app::coupon_reminder_event).empty());
    // No recorded sleep is a second sign that the check did not run, as its first act is to wait.
    EXPECT_TRUE(shell_->sleeps().empty());
}

TEST_F(MainWindowStartup, NormalStartShowsTheMainWindowAndStartsTheCheck) {
    set_flags({true, true, false, true});
    ASSERT_TRUE(app::setup_desktop_app(inputs(false), shell_, services()));
    EXPECT_TRUE(state("main").visible);
    EXPECT_TRUE(state("main").focused);
    EXPECT_FALSE(state("desktop-icon").visible);
    EXPECT_EQ(startup_checks_, 1);

    // A failed show is reported and the start goes on.
    start(release_id);
    // The shell now accepts the show call but leaves the window hidden. The failure must be
    // noticed by reading the state back afterwards, which is where visible=false in the message
    // comes from.
    shell_->set_ignores_show("main", true);
    ASSERT_TRUE(app::setup_desktop_app(inputs(false), shell_, services()));
    // The text is collected over both starts, so an exact match also shows that the first,
    // successful start reported nothing.
    EXPECT_EQ(diagnostics_, "[Vantorel startup] show main window failed: 主窗口显示失败：visible=false, minimized=false\n");
    // The count runs on from the first start: 1 became 2, so the check is started even after a
    // failed show, when it is needed most.
    EXPECT_EQ(startup_checks_, 2);
}

TEST_F(MainWindowStartup, CheckShowsAWindowStillAwayAfter700Milliseconds) {
    struct Case {
        const char* what;
        const char* identifier;
        bool visible, minimized;
        bool native_handle;
        bool shown;
    };
    // The columns after the identifier are visible, minimized, native handle available, and
    // whether a show is expected. A state that cannot be read is treated as a window still away,
    // and the development build shows the window even when it is already on screen.
    const std::vector<Case> cases{
        {"hidden", release_id, false, false, true, true},
        {"minimised", release_id, true, true, true, true},
        {"state unreadable", release_id, true, false, false, true},
        {"on screen", release_id, true, false, true, false},
        {"on screen, development build", devtest_id, true, false, true, true},
    };
    for (const auto& c : cases) {
        // Starting anew for each case clears the shell's records. Each case can therefore expect a
        // single sleep and a clock at 700 ms, not sums such as 1400 ms after the second.
        start(c.identifier);
        place_main(c.visible, c.minimized);
        shell_->set_native_handle_available("main", c.native_handle);
        app::startup_visibility_check(shell_);
        EXPECT_EQ(shell_->sleeps(), std::vector<std::chrono::milliseconds>{700ms}) << c.what;
        EXPECT_EQ(shell_->virtual_now(), 700ms) << c.what;
        EXPECT_EQ(operations({"main.show"}).size(), c.shown ? 1u : 0u) << c.what;
        EXPECT_TRUE(state("main").visible && !state("main").minimized) << c.what;
    }
    // The development build records the check's two stages around the show.
    const auto log = sandbox_.root() / "state" / devtest_id / "startup-window.log";
    std::ifstream in(log);
    std::vector<std::string> stages;
    // Cuts out the text between " stage=" and " visible=". The first marker is 7 characters long,
    // so with it at position 20 and "before-show" as the value, the second marker is at 38 and the
    // length is 38 - 20 - 7 = 11.
    for (std::string line; std::getline(in, line);) stages.push_back(line.substr(line.find(" stage=") + 7, line.find(" visible=") - line.find(" stage=") - 7));
    EXPECT_EQ(stages, (std::vector<std::string>{"startup-check", "before-show", "after-show", "startup-check-complete"}));

    // Without a main window the check ends quietly.
    start(release_id);
    // The window can disappear during the wait, so the check must cope with finding none and must
    // not answer that with a restart.
    shell_->remove_window("main");
    app::startup_visibility_check(shell_);
    EXPECT_EQ(shell_->restart_count(), 0u);
}

TEST_F(MainWindowStartup, CheckRunsOnAThreadOfItsOwn) {
    place_main(false);
    // The listener is called from the check's thread and the promise carries the signal back to
    // this one. A promise can be set once; a second reminder event while the listener is attached
    // would throw in set_value.
    std::promise<void> shown;
    auto done = shown.get_future();
    shell_->set_event_listener([&](const platform::headless::EmittedEvent& e) {
        if (e.name == app::coupon_reminder_event) shown.set_value();
    });
    app::spawn_startup_check(shell_);
    // The wait only guards against a hang; the check itself sleeps on the virtual clock.
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    // The listener refers to the local promise, whereas the shell belongs to the fixture and
    // outlives this function. It must be detached before the promise is destroyed.
    shell_->set_event_listener(nullptr);
    EXPECT_TRUE(state("main").visible);
    EXPECT_EQ(shell_->sleeps(), std::vector<std::chrono::milliseconds>{700ms});
}

}  // namespace
