/*
 * Drives the desktop icon's code against a headless shell and checks the resulting window state
 * and the text of desktop-icon.json. The cases go from reading and writing that file, through
 * setup, showing and hiding, to the background threads and the drag command. Threads sleep on a
 * manual clock: a test waits with settle_clock until the thread is asleep, then advances virtual
 * time and looks at the result. Some flags live outside any shell, so the fixture resets or checks
 * them before each test, and each fixture has its own config sandbox.
 */
#include "app/desktop_icon_window.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/all_commands.hpp"
#include "app/single_screen_flag.hpp"
#include "app/window_behavior.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/config_sandbox.hpp"
#include "support/recording_native_handle.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace app = vantorel::app;
namespace platform = vantorel::platform;
namespace commands = vantorel::commands;
using namespace std::chrono_literals;
using vantorel::DesktopIconPosition;
using platform::Monitor;
using platform::PhysicalPosition;
using platform::Rect;
using platform::WindowEvent;
using platform::headless::HeadlessShell;
using platform::headless::PointerSample;
using vantorel::test::ConfigSandbox;
using vantorel::test::RecordingNativeHandle;
using vantorel::test::ScratchDir;

// The work area starts at the origin and is 40 pixels shorter than the monitor, so its far corner
// is (1920, 1040).
const Monitor window_monitor{"one", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0};

// A shell on the manual clock that stays alive until the test program ends: the desktop icon's
// top-most keeper, started by the icon's setup, runs for the whole run like the application.
std::shared_ptr<HeadlessShell> lasting_shell() {
    // The vector is allocated once and not deleted, so no static destructor releases these shells
    // at exit while a keeper thread may still be using one.
    static auto* kept = new std::vector<std::shared_ptr<HeadlessShell>>();
    auto shell = HeadlessShell::create(1);
    shell->set_manual_clock(true);
    kept->push_back(shell);
    return shell;
}

// This only builds the event. The caller delivers it, either through inject_window_event or by
// calling the handler directly.
WindowEvent moved_to(PhysicalPosition position) {
    WindowEvent event;
    event.kind = WindowEvent::Kind::Moved;
    event.position = position;
    return event;
}

class DesktopIcon : public ::testing::Test {
protected:
    void SetUp() override {
        app::main_window_hidden_by_drag().store(false);
        app::single_screen_mode_active().store(false);
        // The two flags above are simply reset, but this one is only checked, because clearing it
        // would not end the thread that set it.
        ASSERT_FALSE(app::desktop_icon_save_scheduled().load()) << "a debounce thread of an earlier test is running";
    }
    void TearDown() override {
        for (auto& shell : shells_) shell->shutdown();
        app::single_screen_mode_active().store(false);
    }

    // A shell that ends with the test; only threads that end by themselves may use it.
    std::shared_ptr<HeadlessShell> shell(bool manual_clock = false) {
        auto s = HeadlessShell::create(1);
        s->set_manual_clock(manual_clock);
        shells_.push_back(s);
        return s;
    }

    std::filesystem::path file() const { return sandbox_.config_dir() / "desktop-icon.json"; }
    void store(const std::string& text) const { ConfigSandbox::write(file(), text); }
    // Returns the raw text, so a test can tell a file left untouched from one rewritten with the
    // same values in another layout.
    std::optional<std::string> stored() const {
        if (!std::filesystem::exists(file())) return std::nullopt;
        return ScratchDir::read(file());
    }
    // A save that puts a new file in place changes the inode number even when the text is
    // identical, so comparing two numbers reveals a second write that the content would hide.
    std::optional<ino_t> inode() const {
        struct stat st {};
        if (::stat(file().c_str(), &st) != 0) return std::nullopt;
        return st.st_ino;
    }

    ConfigSandbox sandbox_;
    std::vector<std::shared_ptr<HeadlessShell>> shells_;
};

// ---------------------------------------------------------------------------------------------
// desktop-icon.json

TEST_F(DesktopIcon, ReadsOneObjectWithDefaultsAndKeepsTheSizeAsStored) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<DesktopIconPosition> expected;
    };
    // Only x and y are required; "visible" defaults to true and "size" to "small". A wrong type, a
    // repeated key or trailing text rejects the whole file instead of falling back key by key.
    // Numbers out of range are refused, not clamped: 2147483647 loads, 2147483648 does not.
    const std::vector<Case> cases = {
        {"position only", R"({"x": 10, "y": 10})", DesktopIconPosition{10, 10, true, "small"}},
        {"all keys", R"({"x": -1900, "y": -5, "visible": false, "size": "large"})",
         DesktopIconPosition{-1900, -5, false, "large"}},
        {"size kept as stored", R"({"x": 1, "y": 2, "size": "Large"})", DesktopIconPosition{1, 2, true, "Large"}},
        {"extra key", R"({"x": 1, "y": 2, "theme": {"dark": true}})", DesktopIconPosition{1, 2, true, "small"}},
        {"no y", R"({"x": 1})", std::nullopt},
        {"duplicate key", R"({"x": 1, "y": 2, "y": 3})", std::nullopt},
        {"fraction", R"({"x": 10.5, "y": 2})", std::nullopt},
        {"visible as text", R"({"x": 1, "y": 2, "visible": "no"})", std::nullopt},
        {"size as number", R"({"x": 1, "y": 2, "size": 64})", std::nullopt},
        {"text after the object", R"({"x": 1, "y": 2}])", std::nullopt},
        {"array form", R"([1, 2, true, "small"])", std::nullopt},
        {"32-bit edges", R"({"x": -2147483648, "y": 2147483647})",
         DesktopIconPosition{-2147483648, 2147483647, true, "small"}},
        {"x beyond 32 bits", R"({"x": 2147483648, "y": 0})", std::nullopt},
        {"y below 32 bits", R"({"x": 0, "y": -2147483649})", std::nullopt},
        {"white space after the object", "{\"x\": 1, \"y\": 2}\n\t ", DesktopIconPosition{1, 2, true, "small"}},
        {"two objects", R"({"x": 1, "y": 2} {"x": 3, "y": 4})", std::nullopt},
    };
    EXPECT_EQ(app::load_desktop_icon_position(), std::nullopt) << "no file";
    for (const auto& c : cases) {
        store(c.text);
        EXPECT_EQ(app::load_desktop_icon_position(), c.expected) << c.name;
    }
}

TEST_F(DesktopIcon, SavesTheFourKeysInOrderAndDropsUnknownOnes) {
    // The input has its keys in another order, one unknown key and no "visible", so the saved text
    // shows the fixed order, the dropped key and the default written out.
    store(R"({"size": "Large", "y": -5, "x": 7, "later": 1})");
    const auto read = app::load_desktop_icon_position();
    ASSERT_TRUE(read);
    ASSERT_TRUE(app::save_desktop_icon_position(*read));
    EXPECT_EQ(stored(), "{\n  \"x\": 7,\n  \"y\": -5,\n  \"visible\": true,\n  \"size\": \"Large\"\n}");
    // The directory may hold nothing but the file itself, so a save must not leave a temporary
    // file behind.
    EXPECT_EQ(ScratchDir::names_in(sandbox_.config_dir()), (std::set<std::string>{"desktop-icon.json"}));
}

TEST(DesktopIconSize, OnlyTheExactWordsMediumAndLargeGrowTheIcon) {
    // Matching is exact, with no trimming and no case folding: " large" and "Large" both get the
    // small edge of 44.
    const std::vector<std::pair<std::string, double>> cases = {
        {"small", 44}, {"medium", 52}, {"large", 64}, {"Large", 44},
        {"MEDIUM", 44}, {" large", 44}, {"", 44}, {"huge", 44},
    };
    for (const auto& [word, edge] : cases) EXPECT_EQ(app::desktop_icon_edge(word), edge) << word;
    // Normalising turns an unrecognised word into "small", which agrees with the 44 that
    // desktop_icon_edge gives for the same word.
    EXPECT_EQ(app::normalize_desktop_icon_size("Large"), "small");
    EXPECT_EQ(app::normalize_desktop_icon_size("medium"), "medium");
}

TEST_F(DesktopIcon, CurrentPositionIsTheStoredOneOrTheWindowsOwn) {
    // The sources are tried in order: the stored file, then the window's own position, then {20,
    // 20} when the window is missing or its position cannot be read.
    auto s = shell();
    (void)s->get_window("desktop-icon")->set_position({300, 200});
    EXPECT_EQ(app::current_desktop_icon_position(*s), (DesktopIconPosition{300, 200, true, "small"}));
    s->inject_failure("desktop-icon.outer_position", "unreadable");
    EXPECT_EQ(app::current_desktop_icon_position(*s), (DesktopIconPosition{20, 20, true, "small"}));
    s->remove_window("desktop-icon");
    EXPECT_EQ(app::current_desktop_icon_position(*s), (DesktopIconPosition{20, 20, true, "small"}));
    // The stored file wins even though the window is gone, and its size word is returned as
    // written, not normalised.
    store(R"({"x": 5, "y": 6, "visible": false, "size": "Large"})");
    EXPECT_EQ(app::current_desktop_icon_position(*s), (DesktopIconPosition{5, 6, false, "Large"}));
}

// A position save that runs while another change holds the file keeps that change: both go
// through one lock across load, change and save.
TEST_F(DesktopIcon, LoadChangeSaveTakesTurnsSoNoChangeIsLost) {
    store(R"({"x": 1, "y": 2, "visible": true, "size": "medium"})");
    auto s = shell();
    auto icon = s->get_window("desktop-icon");
    (void)icon->set_position({300, 200});
    (void)icon->show();

    // The first latch reports that the toggle is inside its change and therefore holds the lock;
    // the second keeps it there until the competing save has been started.
    std::latch inside(1);
    std::latch release(1);
    // The explicit async policy matters: a deferred task would not start before get(), and
    // inside.wait() would then block forever.
    auto toggle = std::async(std::launch::async, [&] {
        return app::update_desktop_icon_position_file(*s, [&](DesktopIconPosition& position) {
            inside.count_down();
            release.wait();
            position.visible = !position.visible;
        });
    });
    inside.wait();
    auto record = std::async(std::launch::async, [&] { app::record_desktop_icon_window_position(*icon); });
    EXPECT_EQ(record.wait_for(50ms), std::future_status::timeout) << "the position save did not wait for the toggle";
    // The release has to come before either get(), since both tasks are waiting on it, one
    // directly and the other through the lock.
    release.count_down();
    const auto toggled = toggle.get();
    record.get();
    ASSERT_TRUE(toggled);
    EXPECT_EQ(*toggled, (DesktopIconPosition{1, 2, false, "medium"}));
    // The position comes from the window and "visible" from the toggle. Had the position save
    // loaded the file before the toggle stored its change, it would have written true back.
    EXPECT_EQ(app::load_desktop_icon_position(), (DesktopIconPosition{300, 200, false, "medium"}));
}

// ---------------------------------------------------------------------------------------------
// Setting the window up, showing and hiding it.

TEST_F(DesktopIcon, SetupSizesAndPlacesTheIconAndLeavesItHidden) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        Rect expected;
    };
    // A position counts as on screen by the icon's centre, corner included: 1898 + 22 = 1920 and
    // 1018 + 22 = 1040 are kept. An icon off every work area goes back to {20, 20} but keeps its
    // stored size of 64, while an unreadable file loses both position and size.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, {20, 20, 44, 44}},
        {"position only", R"({"x": 10, "y": 10})", {10, 10, 44, 44}},
        {"size in other letter case", R"({"x": 300, "y": 200, "size": "Large"})", {300, 200, 44, 44}},
        {"large", R"({"x": 300, "y": 200, "size": "large"})", {300, 200, 64, 64}},
        {"medium", R"({"x": 300, "y": 200, "size": "medium"})", {300, 200, 52, 52}},
        {"centre on the work area's corner", R"({"x": 1898, "y": 1018})", {1898, 1018, 44, 44}},
        {"off every work area", R"({"x": 5000, "y": 5000, "size": "large"})", {20, 20, 64, 64}},
        {"unreadable", R"({"x": 300})", {20, 20, 44, 44}},
    };
    for (const auto& c : cases) {
        // All cases share one config directory, so the file of the previous case has to go before
        // a "no file" case can mean anything.
        std::filesystem::remove(file());
        if (c.file) store(*c.file);
        auto s = lasting_shell();
        s->set_monitors({window_monitor});
        app::setup_desktop_icon_window(*s);
        const auto state = s->window_state("desktop-icon");
        EXPECT_EQ(state.outer, c.expected) << c.name;
        EXPECT_FALSE(state.visible) << c.name;
        EXPECT_FALSE(state.shadow) << c.name;
        EXPECT_FALSE(state.resizable) << c.name;
        EXPECT_EQ(stored(), c.file) << c.name << ": setting up never writes";
    }
}

TEST_F(DesktopIcon, WithoutAFileTheIconIs44LogicalPixelsTwentyPhysicalPixelsIntoThePrimaryWorkArea) {
    auto s = lasting_shell();
    const Monitor left{"left", {-1920, 0, 1920, 1080}, {-1920, 0, 1920, 1040}, 1.0};
    const Monitor primary{"primary", {0, 0, 2560, 1440}, {0, 40, 2560, 1400}, 1.5};
    // Index 1 makes the second monitor the primary one, so taking the first in the list would put
    // the icon on the wrong screen and at the wrong scale.
    s->set_monitors({left, primary}, 1);
    app::setup_desktop_icon_window(*s);
    // Size is scaled but the inset is not: 44 × 1.5 = 66 pixels on each side, while the corner is
    // 0 + 20 and 40 + 20.
    EXPECT_EQ(s->window_state("desktop-icon").outer, (Rect{20, 60, 66, 66}));
    EXPECT_FALSE(s->window_state("desktop-icon").visible);

    // The main window is hidden at this point, so syncing shows the icon where it is.
    app::sync_desktop_icon_visibility(*s);
    const auto state = s->window_state("desktop-icon");
    EXPECT_TRUE(state.visible);
    EXPECT_TRUE(state.always_on_top);
    EXPECT_EQ(state.outer, (Rect{20, 60, 66, 66}));

    // Without a primary monitor the icon stays where the shell put it.
    auto other = lasting_shell();
    other->set_monitors({left}, std::nullopt);
    app::setup_desktop_icon_window(*other);
    EXPECT_EQ(other->window_state("desktop-icon").outer, (Rect{0, 0, 44, 44}));
}

TEST_F(DesktopIcon, ACloseRequestOnlyHidesTheIcon) {
    auto s = lasting_shell();
    app::setup_desktop_icon_window(*s);
    (void)s->get_window("desktop-icon")->show();
    WindowEvent close;
    close.kind = WindowEvent::Kind::CloseRequested;
    EXPECT_TRUE(s->inject_window_event("desktop-icon", close));
    // The window must survive the close request, because the showing and hiding code looks it up
    // again by this label.
    ASSERT_NE(s->get_window("desktop-icon"), nullptr);
    EXPECT_FALSE(s->window_state("desktop-icon").visible);
}

TEST_F(DesktopIcon, TheKeeperHoldsTheApplicationAndEndsWhenTheProgramExits) {
    // lasting_shell is not used here: its list would keep a reference, and the weak pointer below
    // could then never expire.
    auto s = HeadlessShell::create(1);
    s->set_manual_clock(true);
    s->runtime().set_thread_stop_bound(std::chrono::minutes(1));
    std::weak_ptr<HeadlessShell> weak = s;
    app::setup_desktop_icon_window(*s);
    // Waits until the keeper is asleep on the clock, so the shutdown below meets it in its sleep
    // and not before it has started.
    ASSERT_TRUE(s->settle_clock(1));
    EXPECT_EQ(s->runtime().running_threads(), std::vector<std::string>{"desktop icon top-most keeper"});

    // Asleep on a clock that nobody advances: only the exit's stop can end its sleep.
    s->shutdown();
    EXPECT_TRUE(s->runtime().running_threads().empty());
    // This drops the test's own reference, so the weak pointer expires only if the ended thread no
    // longer holds one either.
    s.reset();
    EXPECT_TRUE(weak.expired()) << "the ended keeper let the application go";
}

TEST_F(DesktopIcon, ShowingNeverMovesTheIconAndRespectsAStoredSwitchOff) {
    auto s = shell();
    auto icon = s->get_window("desktop-icon");
    (void)icon->set_position({300, 200});
    (void)icon->minimize();

    // The stored position differs from the window's on purpose. Showing applies only the stored
    // size, so the result is 64 by 64 at the old {300, 200}.
    store(R"({"x": 5, "y": 5, "size": "large"})");
    app::show_desktop_icon_window(*s);
    auto state = s->window_state("desktop-icon");
    EXPECT_TRUE(state.visible);
    EXPECT_FALSE(state.minimized);
    EXPECT_FALSE(state.focused);
    EXPECT_TRUE(state.always_on_top);
    EXPECT_EQ(state.outer, (Rect{300, 200, 64, 64}));

    (void)icon->hide();
    // "visible": false is the user's switch, and a request to show the window does not override
    // it.
    store(R"({"x": 5, "y": 5, "visible": false})");
    app::show_desktop_icon_window(*s);
    EXPECT_FALSE(s->window_state("desktop-icon").visible);
}

TEST_F(DesktopIcon, HidingRecordsThePositionOnlyOfAVisibleIconWithAReadablePosition) {
    auto s = shell();
    auto icon = s->get_window("desktop-icon");
    (void)icon->set_position({300, 200});

    // The window starts hidden, so there is no move worth recording and no file is created.
    app::hide_desktop_icon_window(*s);
    EXPECT_EQ(stored(), std::nullopt) << "hidden icon";

    (void)icon->show();
    s->inject_failure("desktop-icon.outer_position", "unreadable");
    // An unreadable position skips the save but must not stop the icon from being hidden.
    app::hide_desktop_icon_window(*s);
    EXPECT_EQ(stored(), std::nullopt) << "unreadable position";
    EXPECT_FALSE(s->window_state("desktop-icon").visible);

    s->clear_failure("desktop-icon.outer_position");
    (void)icon->show();
    store(R"({"x": 1, "y": 2, "size": "Large"})");
    app::hide_desktop_icon_window(*s);
    // Hiding replaces only x and y. "visible" stays true, because hiding the window is not the
    // same as switching the icon off, and the size word is kept as written.
    EXPECT_EQ(app::load_desktop_icon_position(), (DesktopIconPosition{300, 200, true, "Large"}));
    EXPECT_FALSE(s->window_state("desktop-icon").visible);
}

// Runs all 4 × 4 × 2 = 32 combinations. A poisoned or missing behaviour state counts as "keep the
// icon", and a main window that is hidden, minimised or missing always calls for the icon unless
// it is switched off.
TEST_F(DesktopIcon, SyncHidesTheIconOnlyBesideAMainWindowInFrontWhenItIsNotToStay) {
    enum class Main { Visible, Hidden, Minimised, Missing };
    enum class Keep { On, Off, Poisoned, NoState };
    const std::vector<std::pair<Main, const char*>> mains = {
        {Main::Visible, "visible"},
        {Main::Hidden, "hidden"},
        {Main::Minimised, "minimised"},
        {Main::Missing, "missing"}};
    const std::vector<std::pair<Keep, const char*>> keeps = {
        {Keep::On, "keep on"}, {Keep::Off, "keep off"}, {Keep::Poisoned, "keep poisoned"}, {Keep::NoState, "no state"}};
    for (const bool switched_off : {false, true}) {
        for (const auto& [main_state, main_name] : mains) {
            for (const auto& [keep, keep_name] : keeps) {
                const std::string name =
                    std::string(main_name) + ", " + keep_name + (switched_off ? ", switched off" : "");
                std::filesystem::remove(file());
                if (switched_off) store(R"({"x": 1, "y": 2, "visible": false})");
                auto s = shell();
                if (keep != Keep::NoState) {
                    auto behavior = std::make_shared<app::WindowBehaviorState>();
                    // The temporary guard from lock() lives until the end of this statement, so
                    // the lock is free again when the next line poisons it. The poisoned case thus
                    // also carries false, and showing the icon proves that the value was not used.
                    if (keep != Keep::On) (*behavior->flags.lock())->keep_desktop_icon_with_main = false;
                    if (keep == Keep::Poisoned) behavior->flags.poison_for_test();
                    ASSERT_TRUE(s->states().manage(behavior));
                }
                auto main = s->get_window("main");
                if (main_state != Main::Hidden) (void)main->show();
                if (main_state == Main::Minimised) (void)main->minimize();
                if (main_state == Main::Missing) s->remove_window("main");
                auto icon = s->get_window("desktop-icon");
                (void)icon->set_position({300, 200});
                if (!switched_off) (void)icon->show();

                app::sync_desktop_icon_visibility(*s);

                // A minimised main window does not count as being in front, even though it was
                // shown first.
                const bool hide = main_state == Main::Visible && keep == Keep::Off;
                EXPECT_EQ(s->window_state("desktop-icon").visible, !hide && !switched_off) << name;
                if (hide && !switched_off) {
                    // Syncing hides through the path that records the position, so the window's
                    // place ends up in a file that did not exist before.
                    EXPECT_EQ(app::load_desktop_icon_position(), (DesktopIconPosition{300, 200, true, "small"}))
                        << name;
                }
                if (switched_off) {
                    // Comparing the raw text shows that a switched-off icon's file is not even
                    // rewritten in the saver's own layout.
                    EXPECT_EQ(stored(), R"({"x": 1, "y": 2, "visible": false})") << name;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Threads, on the manual clock.

TEST_F(DesktopIcon, TwoSecondsOfMovesWriteTheFileOnceAfterTheLastMoveWithOneDebounceThread) {
    auto s = shell(true);
    auto icon = s->get_window("desktop-icon");
    (void)icon->show();
    std::weak_ptr<platform::Window> weak = icon;
    // The handler belongs to the window itself, so it holds a weak pointer; a shared one would
    // make the window keep itself alive.
    icon->on_event([s = s.get(), weak](const WindowEvent& event) {
        if (const auto window = weak.lock()) app::handle_desktop_icon_window_event(*s, window, event);
    });

    constexpr auto last_move = 2000ms;
    // The loop sends 101 moves, at 0, 20, … 2000 ms, with x running from 100 to 200. The gaps are
    // far shorter than the 220 ms of quiet a save needs.
    for (auto t = 0ms; t <= last_move; t += 20ms) {
        s->inject_window_event("desktop-icon", moved_to({static_cast<std::int32_t>(100 + t.count() / 20), 200}));
        // The first move starts the debounce thread. It has to be asleep before the clock moves,
        // or the advance would pass without it.
        if (t == 0ms) {
            ASSERT_TRUE(s->settle_clock(1));
        }
        // Still exactly one sleeper after each move: later moves are picked up by the running
        // thread and do not start another.
        EXPECT_EQ(s->sleeping_threads(), 1u) << t.count();
        ASSERT_TRUE(s->advance_clock(20ms));
        EXPECT_EQ(stored(), std::nullopt) << "written during the moves, at " << t.count();
    }
    // Nothing within 220 ms of the last move.
    ASSERT_TRUE(s->advance_clock(last_move + 220ms - s->virtual_now()));
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(s->sleeping_threads(), 1u);
    // Written after the first quiet 220 ms, with the last position, and the thread is gone.
    ASSERT_TRUE(s->advance_clock(220ms));
    EXPECT_EQ(app::load_desktop_icon_position(), (DesktopIconPosition{200, 200, true, "small"}));
    EXPECT_EQ(s->sleeping_threads(), 0u);
    EXPECT_FALSE(app::desktop_icon_save_scheduled().load());
    const auto written = inode();
    // Two more quiet seconds give a leftover or restarted thread ample time to write again.
    ASSERT_TRUE(s->advance_clock(2000ms));
    EXPECT_EQ(inode(), written) << "written a second time";
}

// Forwards to a real window; calls `hook` once, right after the first position read.
class HookedWindow final : public platform::Window {
public:
    explicit HookedWindow(platform::WindowPtr inner) : inner_(std::move(inner)) {}
    const std::string& label() const override { return inner_->label(); }
    platform::ShellResult<bool> is_visible() const override { return inner_->is_visible(); }
    platform::ShellResult<PhysicalPosition> outer_position() const override {
        auto position = inner_->outer_position();
        // The hook is cleared before it is called, so a position read made from inside it cannot
        // run it again. The position was read beforehand, so the caller gets the value from before
        // the hook's move.
        if (auto hook = std::exchange(hook_, nullptr)) hook();
        return position;
    }
    // Mutable because outer_position is const in the interface but has to use the hook up.
    mutable std::function<void()> hook_;

private:
    platform::WindowPtr inner_;
};

TEST_F(DesktopIcon, AMoveDuringTheSaveIsSavedToo) {
    auto s = shell(true);
    auto icon = s->get_window("desktop-icon");
    (void)icon->show();
    (void)icon->set_position({100, 100});
    auto hooked = std::make_shared<HookedWindow>(icon);
    platform::WindowPtr hooked_window = hooked;
    // The hook moves the real window and reports the move after the save has read its position but
    // before that save is finished, which is the gap in which a move could get lost.
    hooked->hook_ = [&] {
        (void)icon->set_position({300, 300});
        app::handle_desktop_icon_window_event(*s, hooked_window, moved_to({300, 300}));
    };

    app::handle_desktop_icon_window_event(*s, hooked_window, moved_to({100, 100}));
    ASSERT_TRUE(s->settle_clock(1));
    ASSERT_TRUE(s->advance_clock(220ms));
    // The first save stores {100, 100}, the position read before the hook ran. The newer one must
    // wait for the next quiet period.
    EXPECT_EQ(app::load_desktop_icon_position(), (DesktopIconPosition{100, 100, true, "small"}));
    EXPECT_EQ(s->sleeping_threads(), 1u) << "the running thread picks the move up";
    EXPECT_TRUE(app::desktop_icon_save_scheduled().load());

    ASSERT_TRUE(s->advance_clock(220ms));
    EXPECT_EQ(app::load_desktop_icon_position(), (DesktopIconPosition{300, 300, true, "small"}));
    EXPECT_EQ(s->sleeping_threads(), 0u);
    EXPECT_FALSE(app::desktop_icon_save_scheduled().load());
}

TEST_F(DesktopIcon, TheKeeperReassertsTopMostEvery400MsOnlyWhileTheIconIsVisible) {
    auto s = lasting_shell();
    auto icon = s->get_window("desktop-icon");
    // A default-constructed stop token can never signal a stop, so this keeper does not end by
    // itself. That is why the thread is detached and runs on a lasting shell.
    std::thread([s = s.get(), icon] { app::keep_desktop_icon_topmost(*s, icon, std::stop_token{}); }).detach();
    ASSERT_TRUE(s->settle_clock(1));
    const auto on_top = [&] { return s->window_state("desktop-icon").always_on_top; };

    ASSERT_TRUE(s->advance_clock(400ms));
    EXPECT_FALSE(on_top()) << "hidden icon";

    (void)icon->show();
    // The icon was shown at 400 ms, right after a tick. Advancing 399 and then 1 ms pins the next
    // tick to exactly 800 ms.
    ASSERT_TRUE(s->advance_clock(399ms));
    EXPECT_FALSE(on_top());
    ASSERT_TRUE(s->advance_clock(1ms));
    EXPECT_TRUE(on_top());

    (void)icon->set_always_on_top(false);
    ASSERT_TRUE(s->advance_clock(400ms));
    EXPECT_TRUE(on_top());

    (void)icon->hide();
    (void)icon->set_always_on_top(false);
    // Three full intervals pass, so a keeper that ignored visibility would have set the flag
    // again.
    ASSERT_TRUE(s->advance_clock(1200ms));
    EXPECT_FALSE(on_top());
}

// ---------------------------------------------------------------------------------------------
// The drag-exit watcher.

TEST_F(DesktopIcon, DragExitWatcherActsOnceWhenTheCursorLeavesTheHalfOpenRectangle) {
    // The bounds are left, top, right and bottom, with the last two outside: x 499 is still inside
    // and x 500 has left, as y 399 is inside and y 400 is not.
    const app::DragExitBounds bounds{100, 100, 500, 400};
    // The defaults describe an enabled watcher that hides the main window and finds no reason to
    // act, so a case names only what differs. "file" is both the stored input and the text
    // expected at the end.
    struct Case {
        const char* name = "";
        std::vector<PointerSample> pointer{};
        bool hide = true;
        bool enabled = true;
        bool single_screen = false;
        bool cursor_fails = false;
        std::optional<std::string> file{};
        bool acts = false;
        bool icon_shown = false;
    };
    // Each sample gives a time, a position and whether the button is down. The unreadable cursor
    // stands outside the bounds from the start, so the failed read alone keeps the watcher from
    // acting. A switched-off icon does not hold the main window back: it is hidden, and no icon
    // appears.
    const std::vector<Case> cases = {
        {.name = "inside, edges included", .pointer = {{0ms, {100, 100}, true}, {8ms, {499, 399}, true}}},
        {.name = "out through the right edge, hiding",
         .pointer = {{0ms, {499, 200}, true}, {20ms, {500, 200}, true}},
         .acts = true,
         .icon_shown = true},
        {.name = "out through the bottom edge, minimising",
         .pointer = {{0ms, {200, 399}, true}, {20ms, {200, 400}, true}},
         .hide = false,
         .acts = true,
         .icon_shown = true},
        {.name = "out upward",
         .pointer = {{0ms, {200, 100}, true}, {20ms, {200, 99}, true}},
         .acts = true,
         .icon_shown = true},
        {.name = "single-screen mode",
         .pointer = {{0ms, {200, 200}, true}, {20ms, {600, 200}, true}},
         .single_screen = true},
        {.name = "not enabled", .pointer = {{0ms, {200, 200}, true}, {20ms, {600, 200}, true}}, .enabled = false},
        {.name = "cursor unreadable", .pointer = {{0ms, {600, 200}, true}}, .cursor_fails = true},
        {.name = "icon switched off",
         .pointer = {{0ms, {200, 200}, true}, {20ms, {600, 200}, true}},
         .file = R"({"x": 1, "y": 2, "visible": false})",
         .acts = true},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(file());
        if (c.file) store(*c.file);
        app::main_window_hidden_by_drag().store(false);
        app::single_screen_mode_active().store(c.single_screen);
        auto s = shell(true);
        s->set_pointer_timeline(c.pointer);
        if (c.cursor_fails) s->inject_failure("cursor_position", "no pointer");
        auto main = s->get_window("main");
        (void)main->show();
        (void)main->set_focus();
        auto native = main->native_handle();
        ASSERT_TRUE(native);
        auto active = std::make_shared<std::atomic<bool>>(true);
        // std::thread copies its arguments, so the shell has to go through std::ref. "active" is a
        // shared pointer, which lets the thread and the test see the same flag.
        std::thread watcher(app::drag_exit_watcher, std::ref(*s), active, *native, bounds, c.hide, c.enabled);
        ASSERT_TRUE(s->settle_clock(1)) << c.name;

        // 40 ms reaches well past the 20 ms sample at which the cursor leaves.
        ASSERT_TRUE(s->advance_clock(40ms)) << c.name;
        if (!c.acts) {
            // A watcher that did not act must leave the drag flag alone and keep running. It ends
            // only after the flag is cleared, and the extra 8 ms wakes it to notice.
            EXPECT_TRUE(active->load()) << c.name;
            active->store(false);  // the drag ends
            ASSERT_TRUE(s->advance_clock(8ms));
        }
        watcher.join();

        const auto main_state = s->window_state("main");
        const auto icon_state = s->window_state("desktop-icon");
        // In the acting cases nothing here clears the flag, so false means that the watcher ended
        // the drag itself.
        EXPECT_FALSE(active->load()) << c.name;
        // The flag is set for minimising as well as for hiding, whatever its name suggests.
        EXPECT_EQ(app::main_window_hidden_by_drag().load(), c.acts) << c.name;
        EXPECT_EQ(main_state.visible, !(c.acts && c.hide)) << c.name;
        EXPECT_EQ(main_state.minimized, c.acts && !c.hide) << c.name;
        EXPECT_EQ(icon_state.visible, c.icon_shown) << c.name;
        EXPECT_FALSE(icon_state.focused) << c.name;
        if (c.icon_shown) {
            EXPECT_TRUE(icon_state.always_on_top) << c.name;
        }
        EXPECT_EQ(stored(), c.file) << c.name;
    }
}

TEST_F(DesktopIcon, DragExitWatcherDoesNothingOnceTheDragHasEnded) {
    auto s = shell(true);
    s->set_pointer_timeline({{0ms, {200, 200}, true}, {20ms, {900, 200}, true}});
    auto main = s->get_window("main");
    (void)main->show();
    auto native = main->native_handle();
    ASSERT_TRUE(native);
    auto active = std::make_shared<std::atomic<bool>>(true);
    std::thread watcher(app::drag_exit_watcher, std::ref(*s), active, *native, app::DragExitBounds{100, 100, 500, 400},
                        true, true);
    ASSERT_TRUE(s->settle_clock(1));
    // 12 ms is before the 20 ms sample, so the drag ends with the cursor still inside; the later
    // jump to x 900 must then have no effect.
    ASSERT_TRUE(s->advance_clock(12ms));
    active->store(false);
    ASSERT_TRUE(s->advance_clock(40ms));
    watcher.join();
    EXPECT_FALSE(app::main_window_hidden_by_drag().load());
    EXPECT_TRUE(s->window_state("main").visible);
    EXPECT_FALSE(s->window_state("desktop-icon").visible);
}

// ---------------------------------------------------------------------------------------------
// The drag-hint follower.

TEST_F(DesktopIcon, DragHintFollowerShowsTheHintOnlyForAButtonHeldPast300Ms) {
    struct Case {
        const char* name;
        std::vector<PointerSample> pointer;
        std::optional<std::chrono::milliseconds> flag_cleared_at;
        double scale;
        std::vector<std::string> expected;  // empty: never shown, never hidden
    };
    // The hint is placed up and left of the pointer by an offset that grows with the scale: 500 -
    // 447 = 53 at 1.0 and 500 - 420 = 80 at 1.5. The first move comes before the show, so the hint
    // does not appear at an old place. A release and an ended drag both finish with one hide.
    const std::vector<Case> cases = {
        {"released within 300 ms", {{0ms, {500, 400}, true}, {200ms, {500, 400}, false}}, std::nullopt, 1.0, {}},
        {"drag ended within 300 ms", {{0ms, {500, 400}, true}}, 100ms, 1.0, {}},
        {"held, then released",
         {{0ms, {500, 400}, true}, {312ms, {600, 450}, true}, {320ms, {600, 450}, false}},
         std::nullopt,
         1.5,
         {"move 420,320", "show-noactivate", "move 520,370", "hide"}},
        {"held until the drag ends",
         {{0ms, {500, 400}, true}},
         312ms,
         1.0,
         {"move 447,347", "show-noactivate", "move 447,347", "hide"}},
    };
    for (const auto& c : cases) {
        auto s = shell(true);
        s->set_pointer_timeline(c.pointer);
        auto hint = std::make_shared<RecordingNativeHandle>();
        auto active = std::make_shared<std::atomic<bool>>(true);
        std::thread follower(app::drag_hint_follower, std::ref(*s), hint, active, c.scale);
        ASSERT_TRUE(s->settle_clock(1)) << c.name;
        if (c.flag_cleared_at) {
            // The clock stops at the chosen moment before the flag is cleared, so the drag ends at
            // 100 or 312 ms of virtual time, on either side of the 300 ms threshold.
            ASSERT_TRUE(s->advance_clock(*c.flag_cleared_at));
            active->store(false);
        }
        // Long enough to pass 300 ms in each case, so an empty call list means that the hint was
        // really withheld and not just not due yet.
        ASSERT_TRUE(s->advance_clock(400ms));
        follower.join();
        EXPECT_EQ(hint->calls(), c.expected) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// The command.

TEST_F(DesktopIcon, StartDragDesktopIconMovesOnlyTheIconWindow) {
    auto dispatcher = app::build_desktop_dispatcher();
    ASSERT_TRUE(dispatcher) << dispatcher.error();
    auto s = shell();
    s->set_invoke_handler(commands::make_invoke_handler(*dispatcher));

    // The calling window decides: from the main window the command is refused although the icon
    // window exists, and neither window starts a drag.
    const auto from_main = s->invoke("main", "start_drag_desktop_icon", nlohmann::json::object()).wait();
    EXPECT_EQ(from_main.answer, platform::Answer::failure("桌面图标窗口不可用"));
    EXPECT_EQ(s->window_state("desktop-icon").drags, 0u);
    EXPECT_EQ(s->window_state("main").drags, 0u);

    const auto from_icon = s->invoke("desktop-icon", "start_drag_desktop_icon", nlohmann::json::object()).wait();
    // A command without a result answers with the JSON text null.
    EXPECT_EQ(from_icon.answer, platform::Answer::success("null"));
    EXPECT_EQ(s->window_state("desktop-icon").drags, 1u);

    // The shell's own error text has to reach the caller unchanged.
    s->inject_failure("desktop-icon.start_dragging", "拖动失败");
    const auto failing = s->invoke("desktop-icon", "start_drag_desktop_icon", nlohmann::json::object()).wait();
    EXPECT_EQ(failing.answer, platform::Answer::failure("拖动失败"));
}

}  // namespace
