/*
 * Checks how the main window is shown, hidden, minimised, closed, sized and logged, mostly against
 * a headless shell that records window operations and emitted events. A typical test starts the
 * shell under an application id, sets the behaviour flags, places the window, runs one action, and
 * then reads back window states, the operation list, the event list or files in the sandbox. The
 * drag and single-screen flags are reached without the shell, so tests set them explicitly where
 * they matter. Operation lists are cleared after the setup moves, since those moves are recorded
 * too. The later tests send the same actions through named commands, to show that they act on the
 * window that invoked them.
 */
#include "app/main_window.hpp"

#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "app/setup_sequence.hpp"
#include "app/window_geometry.hpp"
#include "records/json_codec.hpp"
#include "window_shell_fixture.hpp"

namespace {
namespace app = vantorel::app;

using namespace window_test;
using platform::Monitor;
using platform::Rect;
using platform::WindowEvent;
using vantorel::WindowGeometry;

// A file that cannot be opened reads as an empty string, so a caller that must tell "absent" from
// "empty" has to check for existence separately.
std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---------------------------------------------------------------------------------------------
// show_main_window

class ShowMainWindow : public WindowShell {};

// A coupon reminder is expected exactly for the rows that start hidden or minimised; a window
// already in front gets none. The other expectations are the same for each row, apart from the
// maximised state, which has to survive.
TEST_F(ShowMainWindow, BringsTheWindowBackFromEachStartingState) {
    struct Case {
        const char* what;
        bool visible, minimized, maximized;
        bool coupon;
    };
    const std::vector<Case> cases{
        {"hidden", false, false, false, true},
        {"minimised", true, true, false, true},
        {"hidden and minimised", false, true, false, true},
        {"visible and in front", true, false, false, false},
        {"maximised and in front", true, false, true, false},
    };
    for (const auto& c : cases) {
        // Each row needs a fresh start: the reminder count is compared with exactly 1 or 0, so an
        // event left from the row before would spoil it.
        start(release_id);
        // The icon must follow the main window: with keepDesktopIconWithMain off a main window in
        // front hides it.
        set_flags({true, true, false, true});
        // The icon is put on screen first, because its being hidden at the end proves the icon
        // sync only if it was visible before.
        ASSERT_TRUE(window("desktop-icon")->show());
        // Set beforehand so that the later check for false shows that the call cleared it.
        app::main_window_hidden_by_drag().store(true);
        place_main(c.visible, c.minimized, c.maximized);

        ASSERT_TRUE(app::show_main_window(*shell_)) << c.what;
        const auto main = state("main");
        EXPECT_TRUE(main.visible && !main.minimized && main.focused) << c.what;
        EXPECT_EQ(main.maximized, c.maximized) << c.what;
        EXPECT_FALSE(state("desktop-icon").visible) << c.what;
        EXPECT_FALSE(app::main_window_hidden_by_drag().load()) << c.what;
        EXPECT_EQ(events_named(app::coupon_reminder_event).size(), c.coupon ? 1u : 0u) << c.what;
        if (c.coupon) {
            // The reminder carries no data; its payload is the JSON text null.
            EXPECT_EQ(events_named(app::coupon_reminder_event)[0], "null");
        }
    }
}

// The order matters because the icon sync may show another window: focusing the main window last
// leaves the focus on it and not on the icon.
TEST_F(ShowMainWindow, RunsItsStepsInOrderAndFocusesAfterTheIconSync) {
    place_main(false);
    ASSERT_TRUE(app::show_main_window(*shell_));
    // The filter also names main.set_position, which the expected list lacks, so the comparison
    // proves that no stored position was applied as well.
    const auto ops = operations({"main.set_resizable", "main.set_size", "main.set_position", "main.center",
                                 "main.show", "main.unminimize", "main.raise_and_activate", "desktop-icon.show",
                                 "main.set_focus"});
    // Nothing is stored, so the release build centres the window as its position restore.
    const std::vector<std::string> expected{"main.set_resizable", "main.set_size",          "main.center",
                                            "main.show",          "main.unminimize",        "main.raise_and_activate",
                                            "desktop-icon.show",  "main.set_focus"};
    EXPECT_EQ(ops, expected);
}

// Each pass has just one of the two reasons to leave the window alone: the first is maximised with
// single-screen mode off, the second is a normal window with the mode on. Either reason must be
// enough by itself.
TEST_F(ShowMainWindow, LeavesSizeAndPlaceAloneWhenMaximisedOrInSingleScreenMode) {
    for (const bool single_screen : {false, true}) {
        start(release_id);
        place_main(true, false, !single_screen);
        ASSERT_TRUE(window("main")->set_position({33, 44}));
        // Cleared after the move above, whose own main.set_position would otherwise be counted as
        // the call's doing.
        shell_->clear_window_operations();
        app::single_screen_mode_active().store(single_screen);

        ASSERT_TRUE(app::show_main_window(*shell_));
        EXPECT_TRUE(operations({"main.set_resizable", "main.set_size", "main.set_position", "main.center"}).empty())
            << single_screen;
        EXPECT_EQ(state("main").maximized, !single_screen);
    }
}

// The geometry is stored once and both builds find it; only the release build applies it. The
// development build centres instead and writes the start-up log.
TEST_F(ShowMainWindow, DevelopmentBuildCentresAndLogsWhereTheReleaseBuildRestores) {
    ASSERT_TRUE(app::write_window_geometry({100, 90, 1200, 720, false}));
    for (const char* id : {release_id, devtest_id}) {
        start(id);
        // A place that is neither the stored nor the centred one, so that either result shows a
        // real move.
        ASSERT_TRUE(window("main")->set_position({5, 5}));
        ASSERT_TRUE(app::show_main_window(*shell_));
        // For the development build the centred corner is x = (1920 - 1200) / 2 = 360 and y =
        // (1040 - 720) / 2 = 160.
        const auto outer = state("main").outer;
        const auto log = sandbox_.root() / "state" / id / "startup-window.log";
        if (std::string(id) == devtest_id) {
            // 1920 x 1040 work area, 1200 x 720 window.
            EXPECT_EQ(outer, (Rect{360, 160, 1200, 720}));
            const std::string text = read_text(log);
            EXPECT_NE(text.find(" stage=before-show visible=false "), std::string::npos) << text;
            EXPECT_NE(text.find(" stage=after-show visible=true minimized=false "), std::string::npos) << text;
            // One line feed for each of the two stages, so no third stage was logged.
            EXPECT_EQ(std::ranges::count(text, '\n'), 2);
        } else {
            EXPECT_EQ(outer, (Rect{100, 90, 1200, 720}));
            EXPECT_FALSE(std::filesystem::exists(log));
        }
    }
}

// Two kinds of error text are told apart. A shell call that fails passes its own text through
// unchanged; calls that all succeed but leave the window hidden or minimised give a message built
// from the two states read back.
TEST_F(ShowMainWindow, AnswersTheShellsTextOrTheVisibilityMessage) {
    struct Case {
        const char* what;
        std::string failing;  // injected failure key, or ""
        // The shell accepts the calls but the window keeps its state, which is how the first two
        // rows reach the visibility message. The second row starts visible and minimised and must
        // still be minimised afterwards.
        bool ignores_show;
        bool start_visible, start_minimized;
        std::string message;
    };
    const std::vector<Case> cases{
        {"still hidden", "", true, false, false, "主窗口显示失败：visible=false, minimized=false"},
        {"still minimised", "", true, true, true, "主窗口显示失败：visible=true, minimized=true"},
        {"show fails", "main.show", false, false, false, "show refused"},
        {"unminimise fails", "main.unminimize", false, false, false, "show refused"},
        {"focus fails", "main.set_focus", false, false, false, "show refused"},
        {"visibility unreadable", "main.native_handle", false, false, false, "show refused"},
    };
    for (const auto& c : cases) {
        start(release_id);
        place_main(c.start_visible, c.start_minimized);
        // The first two rows have an empty key and inject nothing; they rely on the ignored show
        // alone.
        if (!c.failing.empty()) shell_->inject_failure(c.failing, "show refused");
        shell_->set_ignores_show("main", c.ignores_show);
        const auto shown = app::show_main_window(*shell_);
        ASSERT_FALSE(shown) << c.what;
        EXPECT_EQ(shown.error(), c.message) << c.what;
        // The reminder belongs to a successful show. Some rows start hidden, which would bring one
        // if the call had gone through.
        EXPECT_TRUE(events_named(app::coupon_reminder_event).empty()) << c.what;
    }
}

// With no window to show, a restart is requested and the call still counts as a success. The empty
// operation and event lists show that the icon sync and the reminder are skipped too.
TEST_F(ShowMainWindow, WithoutAMainWindowRestartsAndDoesNothingElse) {
    shell_->remove_window("main");
    shell_->clear_window_operations();
    EXPECT_TRUE(app::show_main_window(*shell_));
    EXPECT_EQ(shell_->restart_count(), 1u);
    EXPECT_TRUE(shell_->window_operations().empty());
    EXPECT_TRUE(shell_->events().empty());
}

// ---------------------------------------------------------------------------------------------
// hide_main_window and minimize_main_window

class HideMainWindow : public WindowShell {};

// The geometry has to be read while the window is still in place, so the position query must come
// before the hide or minimise. The icon is shown in between, so there is something on screen
// before the main window goes.
TEST_F(HideMainWindow, ClearsTheFlagStoresTheGeometryShowsTheIconThenTakesTheWindowAway) {
    for (const bool to_tray : {true, false}) {
        start(release_id);
        // Removed in each pass, so that the geometry loaded below was stored by this pass and not
        // by the one before.
        std::filesystem::remove(app::window_geometry_path());
        place_main(true);
        // The corner (70, 80) has to turn up in the stored geometry together with the window's
        // 1200 x 720 size.
        ASSERT_TRUE(window("main")->set_position({70, 80}));
        app::main_window_hidden_by_drag().store(true);
        shell_->clear_window_operations();

        ASSERT_TRUE(app::hide_main_window(*shell_, *window("main"), to_tray));
        EXPECT_FALSE(app::main_window_hidden_by_drag().load());
        // Stored before the window went away: a minimised window stores nothing.
        const auto stored = app::load_window_geometry();
        ASSERT_TRUE(stored) << to_tray;
        EXPECT_EQ(*stored, (WindowGeometry{70, 80, 1200, 720, false}));
        EXPECT_TRUE(state("desktop-icon").visible);
        const std::string away = to_tray ? "main.hide" : "main.minimize";
        // The position query stands for the moment the geometry is stored; comparing the filtered
        // list fixes its place before the other two steps.
        const auto ops = operations({"main.outer_position", "desktop-icon.show", away});
        EXPECT_EQ(ops, (std::vector<std::string>{"main.outer_position", "desktop-icon.show", away}));
        // A window in the tray is hidden but not minimised, while a minimised one still counts as
        // visible. Both values are therefore the opposite of to_tray.
        EXPECT_EQ(state("main").visible, !to_tray);
        EXPECT_EQ(state("main").minimized, !to_tray);
    }
}

TEST_F(HideMainWindow, AnswersTheShellsText) {
    place_main(true);
    shell_->inject_failure("main.hide", "hide refused");
    // Comparing with std::unexpected holds only if the result has no value and its error text is
    // equal.
    EXPECT_EQ(app::hide_main_window(*shell_, *window("main"), true), std::unexpected(std::string("hide refused")));
}

// The rows cover the flag on, the flag off, and a lock that cannot be read normally. The last
// falls back to the tray, the choice that hides the window.
TEST_F(HideMainWindow, MinimizeCommandFollowsMinimizeToTrayOnTheInvokingWindow) {
    struct Case {
        const char* what;
        bool minimize_to_tray;
        bool poisoned;
        bool hidden;
    };
    const std::vector<Case> cases{
        {"to the tray", true, false, true},
        {"minimised", false, false, false},
        {"poisoned lock counts as to the tray", false, true, true},
    };
    for (const auto& c : cases) {
        start(release_id);
        // The first flag is the minimise-to-tray choice. The poisoned row stores false here, so
        // its hidden window can come only from the fallback and not from the stored value.
        set_flags({c.minimize_to_tray, true, true, true});
        if (c.poisoned) behavior_->flags.poison_for_test();
        place_main(true);
        const auto outcome = call("main", "minimize_main_window");
        ASSERT_EQ(outcome.kind, platform::headless::CallOutcome::Kind::Answered) << c.what;
        EXPECT_EQ(outcome.answer, platform::Answer::success("null")) << c.what;
        EXPECT_EQ(state("main").visible, !c.hidden) << c.what;
        EXPECT_EQ(state("main").minimized, !c.hidden) << c.what;
        EXPECT_TRUE(state("desktop-icon").visible) << c.what;
    }
    // The invoking window is the one taken away.
    start(release_id);
    ASSERT_TRUE(window("desktop-icon")->show());
    EXPECT_EQ(call("desktop-icon", "minimize_main_window").answer, platform::Answer::success("null"));
    // The filter names both windows, so the single entry proves that the main window was left
    // alone.
    EXPECT_EQ(operations({"main.hide", "desktop-icon.hide"}), std::vector<std::string>{"desktop-icon.hide"});
    shell_->inject_failure("main.hide", "hide refused");
    place_main(true);
    // The command turns the failed hide into a failure answer with the shell's text.
    EXPECT_EQ(call("main", "minimize_main_window").answer, platform::Answer::failure("hide refused"));
}

// ---------------------------------------------------------------------------------------------
// Default size

class RecordingWindow final : public platform::Window {
public:
    // Only what the sizing code needs is replaced here; the rest is inherited from
    // platform::Window. The monitor answers are plain fields that a test sets, and the setters
    // write down what they were asked to do.
    const std::string& label() const override { return label_; }
    platform::ShellResult<> set_resizable(bool on) override {
        // On and off are recorded as different words, so a check of the call order checks the
        // value as well.
        calls.push_back(on ? "resizable" : "not resizable");
        return {};
    }
    platform::ShellResult<> set_size(platform::WindowSize size) override {
        calls.push_back("size");
        sizes.push_back(size);
        return {};
    }
    platform::ShellResult<std::optional<Monitor>> current_monitor() const override { return current; }
    platform::ShellResult<std::optional<Monitor>> primary_monitor() const override { return primary; }

    std::string label_ = "main";
    // By default the question succeeds and finds no monitor. That is a different answer from an
    // error, and the size table tests both.
    platform::ShellResult<std::optional<Monitor>> current = std::optional<Monitor>{};
    platform::ShellResult<std::optional<Monitor>> primary = std::optional<Monitor>{};
    // Both setters write to this one list, which keeps their order relative to each other.
    std::vector<std::string> calls;
    std::vector<platform::WindowSize> sizes;
};

// The full screen is made 40 taller than its work area, so sizing by the wrong rectangle shows up:
// 1366 x 728 would give a height of 720 instead of 704.
Monitor monitor(std::uint32_t work_width, std::uint32_t work_height, double scale) {
    return Monitor{"m", Rect{0, 0, work_width, work_height + 40}, Rect{0, 0, work_width, work_height}, scale};
}

TEST(DefaultMainWindowSize, FollowsTheWorkAreaOfTheCurrentElseThePrimaryMonitor) {
    using Answer = platform::ShellResult<std::optional<Monitor>>;
    const Answer none = std::optional<Monitor>{};
    const Answer fails = std::unexpected(std::string("monitors unavailable"));
    struct Case {
        const char* what;
        Answer current, primary;
        double width, height;
    };
    const std::vector<Case> cases{
        {"1366 x 728 at 1.0", monitor(1366, 728, 1.0), none, 1200, 704},
        {"2048 x 1112 at 1.5", monitor(2048, 1112, 1.5), none, 1200, 717},
        {"800 x 500 at 1.0: lower bounds", monitor(800, 500, 1.0), none, 776, 520},
        {"halves round away from zero", monitor(1329, 1129, 2.0), none, 641, 541},
        {"a scale of 0.25 counts as 0.5", monitor(500, 400, 0.25), none, 976, 720},
        {"no current monitor: the primary one", none, monitor(800, 600, 1.0), 776, 576},
        {"current monitor fails: the primary one", fails, monitor(800, 600, 1.0), 776, 576},
        {"neither", none, none, 1200, 720},
        {"both fail", fails, fails, 1200, 720},
    };
    for (const auto& c : cases) {
        RecordingWindow w;
        w.current = c.current;
        w.primary = c.primary;
        app::apply_default_main_window_size(w);
        // Resizing is switched off before the size is set, and neither call is repeated.
        EXPECT_EQ(w.calls, (std::vector<std::string>{"not resizable", "size"})) << c.what;
        ASSERT_EQ(w.sizes.size(), 1u) << c.what;
        // The scale has already been divided out, so the size must be passed in logical units; as
        // physical pixels it would be too small on a scaled monitor.
        EXPECT_EQ(w.sizes[0].unit, platform::WindowSize::Unit::Logical) << c.what;
        EXPECT_EQ(w.sizes[0].width, c.width) << c.what;
        EXPECT_EQ(w.sizes[0].height, c.height) << c.what;
    }
}

// ---------------------------------------------------------------------------------------------
// Closing and the event handler

class MainWindowEvents : public WindowShell {
protected:
    // The tests that restart the shell call this after every start() and before placing the
    // window, so that the handler belongs to the shell and window then in use.
    void install() {
        app::install_main_window_event_handler(*shell_, window("main"), behavior_);
    }
    // Answers whether the handler prevented the close. True is expected both when the window goes
    // to the tray and when the application is ending.
    bool request_close() {
        WindowEvent close;
        close.kind = WindowEvent::Kind::CloseRequested;
        return shell_->inject_window_event("main", close);
    }
};

// Each case runs twice, once through the window's close event and once through the close rule that
// the command uses, and both must have the same effect.
TEST_F(MainWindowEvents, CloseToTrayStoresTheGeometryShowsTheIconAndHides) {
    struct Case {
        const char* what;
        bool poisoned;
    };
    for (const Case& c : {Case{"closeToTray on", false}, Case{"poisoned lock", true}}) {
        for (const bool by_command : {false, true}) {
            start(release_id);
            // The second flag is the close-to-tray choice. The poisoned case stores false, so
            // hiding the window there shows that an unreadable lock counts as "to the tray".
            set_flags({true, !c.poisoned, true, true});
            if (c.poisoned) behavior_->flags.poison_for_test();
            install();
            place_main(true);
            ASSERT_TRUE(window("main")->set_position({12, 34}));
            // Removed after the window was placed, so that the file found below must come from the
            // close itself.
            std::filesystem::remove(app::window_geometry_path());
            if (by_command) {
                EXPECT_TRUE(app::apply_main_window_close_rule(*shell_, *window("main"), *behavior_, nullptr));
            } else {
                EXPECT_TRUE(request_close()) << c.what << ": the close must be prevented";
            }
            EXPECT_FALSE(state("main").visible) << c.what;
            EXPECT_TRUE(state("desktop-icon").visible) << c.what;
            ASSERT_TRUE(app::load_window_geometry()) << c.what;
            EXPECT_EQ(app::load_window_geometry()->x, 12);
            // Going to the tray must not end the application, so no exit code may have been
            // requested.
            EXPECT_FALSE(shell_->exit_code().has_value()) << c.what;
        }
    }
}

// The guard has to be on beforehand, since it is its pause that emits the status. The end of the
// application is visible only as exit code 0; the window itself is not touched.
TEST_F(MainWindowEvents, CloseWithoutTrayPausesTheGuardAsEndingThenExits) {
    use_legacy_english_lock();
    for (const bool by_command : {false, true}) {
        start(release_id);
        set_flags({true, false, true, true});
        install();
        place_main(true);
        (void)vantorel::system::enable_input_method_guard(*shell_);
        // The guard's status must be out before the exit is requested.
        std::vector<std::pair<std::string, bool>> seen;
        // Installed after the guard was enabled, so events from enabling it are not recorded. Each
        // entry pairs an event's name with whether an exit code already existed at that moment.
        shell_->set_event_listener([&](const platform::headless::EmittedEvent& e) {
            seen.emplace_back(e.name, shell_->exit_code().has_value());
        });
        if (by_command) {
            EXPECT_TRUE(app::apply_main_window_close_rule(*shell_, *window("main"), *behavior_, nullptr));
        } else {
            EXPECT_TRUE(request_close());
        }
        // The listener holds a reference to this pass's local list, so it is removed before that
        // list goes out of scope.
        shell_->set_event_listener(nullptr);
        EXPECT_EQ(shell_->exit_code(), 0);
        ASSERT_EQ(seen.size(), 1u);
        // False in the pair means that the status went out while no exit had been requested yet.
        EXPECT_EQ(seen[0], (std::pair<std::string, bool>{"input-method-guard-status", false}));
        // The last status is taken, because enabling the guard may have emitted earlier ones under
        // the same name.
        const auto status = nlohmann::json::parse(events_named("input-method-guard-status").back());
        EXPECT_EQ(status["message"], "英文锁定已暂停\n已恢复启用前的中英文模式。");
        EXPECT_FALSE(vantorel::system::english_lock_enabled().load());
        EXPECT_TRUE(state("main").visible) << "the window is neither hidden nor closed";
    }
}

// The event and the command share the close rule but differ in two ways. The event still prevents
// the close when the hide fails, and leaves the drag flag set; the command clears the flag and
// hands the error to its caller.
TEST_F(MainWindowEvents, OnlyTheCommandClearsTheDragFlagAndReportsAFailedHide) {
    install();
    place_main(true);
    shell_->inject_failure("main.hide", "hide refused");

    app::main_window_hidden_by_drag().store(true);
    EXPECT_TRUE(request_close());
    EXPECT_TRUE(app::main_window_hidden_by_drag().load());

    EXPECT_EQ(app::apply_main_window_close_rule(*shell_, *window("main"), *behavior_, nullptr),
              std::unexpected(std::string("hide refused")));
    EXPECT_FALSE(app::main_window_hidden_by_drag().load());
}

// A minimise arms the reminder and the next focus gain emits it and disarms it. It works as a flag
// and not as a counter: two minimises and one focus give one reminder. Losing the focus does not
// disarm it, so minimise, lose, gain still gives one.
TEST_F(MainWindowEvents, CouponReminderFollowsAMinimiseWithOneFocusGain) {
    auto resized = [](std::uint32_t w, std::uint32_t h) {
        WindowEvent e;
        e.kind = WindowEvent::Kind::Resized;
        e.size = {w, h};
        return e;
    };
    auto focused = [](bool on) {
        WindowEvent e;
        e.kind = WindowEvent::Kind::Focused;
        e.focused = on;
        return e;
    };
    struct Case {
        const char* what;
        std::vector<WindowEvent> events;
        // Places the window minimised before the events are sent. A resize to 800 x 600 then arms
        // the reminder because of the window's state, although its size is not 0 x 0.
        bool minimized_while_resizing;
        std::size_t emitted;
    };
    const std::vector<Case> cases{
        {"resize to 0 x 0, focus", {resized(0, 0), focused(true)}, false, 1},
        {"resize while minimised, focus", {resized(800, 600), focused(true)}, true, 1},
        {"resize of a normal window, focus", {resized(800, 600), focused(true)}, false, 0},
        {"a second focus gain", {resized(0, 0), focused(true), focused(true)}, false, 1},
        {"focus lost", {resized(0, 0), focused(false)}, false, 0},
        {"focus lost, then gained", {resized(0, 0), focused(false), focused(true)}, false, 1},
        {"two minimises, one focus", {resized(0, 0), resized(0, 0), focused(true)}, false, 1},
    };
    for (const auto& c : cases) {
        start(release_id);
        install();
        place_main(true, c.minimized_while_resizing);
        for (const auto& e : c.events) shell_->inject_window_event("main", e);
        EXPECT_EQ(events_named(app::coupon_reminder_event).size(), c.emitted) << c.what;
    }
    // A focus gain also brings the icon in line with the main window.
    start(release_id);
    // With the third flag off the icon may not stay beside a main window in front, so the focus
    // gain has to hide it.
    set_flags({true, true, false, true});
    install();
    place_main(true);
    ASSERT_TRUE(window("desktop-icon")->show());
    shell_->inject_window_event("main", focused(true));
    EXPECT_FALSE(state("desktop-icon").visible);
}

// ---------------------------------------------------------------------------------------------
// The start-up window log

class StartupWindowLog : public WindowShell {
protected:
    std::filesystem::path log_file() const {
        return sandbox_.root() / "state" / devtest_id / "startup-window.log";
    }
};

// The first line has all values readable; the second is written after the position and the native
// handle were made unavailable. Those two parts change to None and unavailable while the rest of
// the line stays the same.
TEST_F(StartupWindowLog, WritesOneLineOfTheGoldenFormPerStage) {
    start(devtest_id);
    // A negative coordinate, to check that the sign reaches the log.
    ASSERT_TRUE(window("main")->set_position({-7, 9}));
    app::log_startup_window_state(*shell_, "startup-check", *window("main"));
    shell_->inject_failure("main.outer_position", "no position");
    shell_->set_native_handle_available("main", false);
    app::log_startup_window_state(*shell_, "after-show", *window("main"));

    const std::string pid = std::to_string(::getpid());
    const std::regex golden(
        "[0-9]+ pid=" + pid +
        " stage=startup-check visible=false minimized=false position=Some\\(-7, 9\\) size=Some\\(1200, 720\\) "
        "native_visible=false native_minimized=false\n"
        "[0-9]+ pid=" + pid +
        " stage=after-show visible=false minimized=false position=None size=Some\\(1200, 720\\) "
        "native_handle=unavailable\n");
    const std::string text = read_text(log_file());
    // regex_match has to cover the whole text, so an extra line or trailing text fails as well.
    EXPECT_TRUE(std::regex_match(text, golden)) << text;
}

TEST_F(StartupWindowLog, WritesNothingOutsideTheDevelopmentBuildAndFailsSilently) {
    // The near misses, one with a trailing space and one with a capital letter, show that the id
    // is compared exactly, without trimming or case folding.
    for (const char* id : {release_id, "app.vantorel.desktop.devtest ", "app.vantorel.desktop.Devtest"}) {
        start(id);
        app::log_startup_window_state(*shell_, "startup-check", *window("main"));
    }
    EXPECT_FALSE(std::filesystem::exists(sandbox_.root() / "state"));

    // A state folder that cannot be created: nothing is written, nothing fails.
    vantorel::test::ConfigSandbox::write(sandbox_.root() / "blocker", "");
    // The state home now points to a regular file, so no folder can be created below it.
    sandbox_.env().set("XDG_STATE_HOME", (sandbox_.root() / "blocker").string());
    start(devtest_id);
    app::log_startup_window_state(*shell_, "startup-check", *window("main"));
    EXPECT_EQ(read_text(sandbox_.root() / "blocker"), "");
}

// Only an absolute XDG_STATE_HOME is used. A relative one is ignored, as if it were unset, and the
// folder falls back to .local/state under HOME.
TEST(StartupWindowLogFolder, FollowsTheStateHome) {
    vantorel::test::ScopedEnv env;
    env.set("XDG_STATE_HOME", "/srv/state");
    env.set("HOME", "/home/u");
    EXPECT_EQ(app::startup_window_log_folder(devtest_id), std::filesystem::path("/srv/state") / devtest_id);
    env.set("XDG_STATE_HOME", "relative/state");
    EXPECT_EQ(app::startup_window_log_folder(devtest_id), std::filesystem::path("/home/u/.local/state") / devtest_id);
    env.unset("XDG_STATE_HOME");
    EXPECT_EQ(app::startup_window_log_folder(devtest_id), std::filesystem::path("/home/u/.local/state") / devtest_id);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The dispatcher-held window commands with the real window services

class WindowCommandsThroughTheDispatcher : public WindowShell {};

// The command ends the application, so the call comes back as exited with code 0 and not as
// answered. The status event must still have gone out first.
TEST_F(WindowCommandsThroughTheDispatcher, CloseWithoutTrayEndsAfterTheGuardTookTheEndingWording) {
    use_legacy_english_lock();
    set_flags({true, false, true, true});
    (void)vantorel::system::enable_input_method_guard(*shell_);
    std::vector<bool> exited_at_status;
    shell_->set_event_listener([&](const platform::headless::EmittedEvent& e) {
        // Filtered by name, so other events on the way out do not disturb the list. A single false
        // means one status, emitted before the exit code was set.
        if (e.name == "input-method-guard-status") exited_at_status.push_back(shell_->exit_code().has_value());
    });
    const auto outcome = call("main", "close_main_window");
    shell_->set_event_listener(nullptr);
    EXPECT_EQ(outcome.kind, platform::headless::CallOutcome::Kind::Exited);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(exited_at_status, std::vector<bool>{false});
    EXPECT_EQ(nlohmann::json::parse(events_named("input-method-guard-status").back())["message"],
              "英文锁定已暂停\n已恢复启用前的中英文模式。");
}

// Although the command names speak of the main window, both act on the window that sent them; here
// the icon is maximised and hidden while the main window keeps its state.
TEST_F(WindowCommandsThroughTheDispatcher, CloseAndMaximiseActOnTheInvokingWindow) {
    place_main(true);
    ASSERT_TRUE(window("desktop-icon")->show());
    EXPECT_EQ(call("desktop-icon", "toggle_maximize_main_window").answer, platform::Answer::success("null"));
    EXPECT_TRUE(state("desktop-icon").maximized);
    EXPECT_FALSE(state("main").maximized);

    EXPECT_EQ(call("desktop-icon", "close_main_window").answer, platform::Answer::success("null"));
    EXPECT_TRUE(state("main").visible);
    EXPECT_EQ(operations({"main.hide", "desktop-icon.hide"}), std::vector<std::string>{"desktop-icon.hide"});
}

// The main window is visible as far as the shell knows, but the drag flag marks it as away. The
// toggle must go by the flag and raise the window, not take it away.
TEST_F(WindowCommandsThroughTheDispatcher, ToggleFromTheIconBringsBackAWindowTakenAwayByADrag) {
    place_main(true);
    app::main_window_hidden_by_drag().store(true);
    EXPECT_EQ(call("desktop-icon", "toggle_main_window_from_icon").answer, platform::Answer::success("null"));
    EXPECT_TRUE(state("main").visible);
    EXPECT_FALSE(app::main_window_hidden_by_drag().load());
    // Hide and minimise are in the filter so that their absence is checked along with the raise.
    EXPECT_EQ(operations({"main.hide", "main.minimize", "main.raise_and_activate"}),
              std::vector<std::string>{"main.raise_and_activate"});
    // A visible window that was not away brings no coupon reminder.
    EXPECT_TRUE(events_named(app::coupon_reminder_event).empty());
}
