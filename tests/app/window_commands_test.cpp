/*
 * Calls window commands by name through a dispatcher attached to a headless shell, then checks the
 * answer, the simulated windows, the stored window.json and the emitted events. The fixture's
 * helpers act on whatever shell the fixture holds, so some tests swap in a fresh one for a pass
 * and swap it back. The drag flag, the button point and the access token are reached without a
 * shell and outlast it. Errors are injected under keys such as main.hide. The last test makes
 * similar calls through a separate runner process and compares its output.
 */
#include "app/window_commands.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/account_states.hpp"
#include "account/session_tokens.hpp"
#include "app/all_commands.hpp"
#include "app/managed_states.hpp"
#include "app/window_states.hpp"
#include "commands/dispatcher.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/config_sandbox.hpp"
#include "support/scratch_dir.hpp"

extern char** environ;

namespace window_commands_test {

namespace fs = std::filesystem;
namespace app = vantorel::app;
namespace account = vantorel::account;
namespace commands = vantorel::commands;
using nlohmann::json;
using vantorel::ComfyUiDownloadDeepLink;
using vantorel::WindowGeometry;
using vantorel::platform::Answer;
using vantorel::platform::PhysicalPosition;
using vantorel::platform::Rect;
using vantorel::platform::WindowSize;
using vantorel::platform::headless::CallOutcome;
using vantorel::platform::headless::HeadlessShell;
using vantorel::test::ConfigSandbox;
using vantorel::test::ScratchDir;

// Success carries JSON text, so a command with nothing to return answers null. Failure carries the
// plain message, without JSON quotes.
const Answer null_answer = Answer::success("null");
Answer window_failure(std::string text) { return Answer::failure(std::move(text)); }

std::shared_ptr<const commands::Dispatcher> desktop_dispatcher() {
    static const auto dispatcher = [] {
        auto built = app::build_desktop_dispatcher();
        EXPECT_TRUE(built) << (built ? "" : built.error());
        return *built;
    }();
    return dispatcher;
}

// The nine commands through the desktop program's dispatcher in a headless shell whose managed
// states are registered as the program registers them.
class WindowCommands : public ::testing::Test {
protected:
    // The drag flag belongs to the process and not to the shell, so a new shell alone would still
    // see what an earlier test left in it.
    void SetUp() override {
        shell_ = make_shell(false);
        app::main_window_hidden_by_drag().store(false);
    }
    void TearDown() override {
        shell_->shutdown();
        app::main_window_hidden_by_drag().store(false);
        **app::single_screen_button_point().lock() = std::nullopt;
    }

    // Registers the states before attaching the invoke handler, so a command that reaches the
    // returned shell finds them. A shell made here must be shut down by the caller, except the one
    // left in shell_, which TearDown handles.
    static std::shared_ptr<HeadlessShell> make_shell(bool autostart,
                                                     std::optional<ComfyUiDownloadDeepLink> link = std::nullopt) {
        auto shell = HeadlessShell::create(2);
        app::manage_application_states(shell->states(), autostart, std::move(link));
        shell->set_invoke_handler(commands::make_invoke_handler(desktop_dispatcher()));
        return shell;
    }

    // Blocks until the command has an outcome: an answer, an exit or a restart. Tests that expect
    // an exit or restart use this, because answer() records a failure for them.
    CallOutcome call(std::string_view window, std::string command, json args = json::object()) {
        return shell_->invoke(window, std::move(command), std::move(args)).wait();
    }
    Answer answer(std::string_view window, std::string command, json args = json::object()) {
        const auto outcome = call(window, std::move(command), std::move(args));
        EXPECT_EQ(outcome.kind, CallOutcome::Kind::Answered);
        return outcome.answer;
    }

    // Looks the state up in the current shell_ on each call, so after a swap the same expression
    // reaches the other shell's flags.
    app::WindowBehaviorState& behavior() { return *shell_->states().get<app::WindowBehaviorState>(); }
    // Empty means that window.json does not exist. A file that cannot be parsed gives empty too,
    // but also records a test failure.
    std::optional<WindowGeometry> stored_geometry() const {
        const auto path = sandbox_.config_dir() / "window.json";
        if (!fs::exists(path)) return std::nullopt;
        auto read = vantorel::json::from_text<WindowGeometry>(ScratchDir::read(path));
        EXPECT_TRUE(read);
        return read ? std::optional(*read) : std::nullopt;
    }
    // A failed ASSERT returns from this helper and not from the calling test. The ASSERT macros
    // also need a function that returns void.
    void place_main(Rect rect) {
        const auto main = shell_->get_window("main");
        ASSERT_TRUE(main->set_size(WindowSize::physical(rect.width, rect.height)));
        ASSERT_TRUE(main->set_position(PhysicalPosition{rect.x, rect.y}));
    }

    // Declared before shell_ and so destroyed after it: the configuration directory outlasts the
    // shell whose commands write there.
    ConfigSandbox sandbox_;
    std::shared_ptr<HeadlessShell> shell_;
};

TEST_F(WindowCommands, DragsStartOnlyFromTheirOwnWindow) {
    EXPECT_EQ(answer("desktop-icon", "start_drag_main_window"), window_failure("主窗口不可用"));
    EXPECT_EQ(answer("main", "start_drag_desktop_icon"), window_failure("桌面图标窗口不可用"));
    EXPECT_EQ(shell_->window_state("main").drags, 0u);
    EXPECT_EQ(shell_->window_state("desktop-icon").drags, 0u);

    EXPECT_EQ(answer("main", "start_drag_main_window"), null_answer);
    EXPECT_EQ(answer("desktop-icon", "start_drag_desktop_icon"), null_answer);
    EXPECT_EQ(shell_->window_state("main").drags, 1u);
    EXPECT_EQ(shell_->window_state("desktop-icon").drags, 1u);

    shell_->inject_failure("main.start_dragging", "no button is pressed");
    EXPECT_EQ(answer("main", "start_drag_main_window"), window_failure("no button is pressed"));
}

TEST_F(WindowCommands, ToggleMaximizeRestoresTheDefaultSizeAtTheSavedPosition) {
    // Maximised: back to the default size (1200 x 720 on the 1920 x 1040 work area) at the stored
    // position, and that geometry is stored last.
    ConfigSandbox::write(sandbox_.config_dir() / "window.json",
                         R"({"x":300,"y":200,"width":1000,"height":700,"maximized":false})");
    // The normal rectangle differs from the stored one in position and size. Ending at (300, 200)
    // therefore shows that the position came from window.json, while 1200 x 720 shows that neither
    // the stored 1000 x 700 nor this 900 x 600 supplied the size.
    place_main(Rect{10, 10, 900, 600});
    ASSERT_TRUE(shell_->get_window("main")->maximize());
    EXPECT_EQ(answer("main", "toggle_maximize_main_window"), null_answer);
    EXPECT_FALSE(shell_->window_state("main").maximized);
    EXPECT_EQ(shell_->window_state("main").outer, (Rect{300, 200, 1200, 720}));
    EXPECT_EQ(stored_geometry(), (WindowGeometry{300, 200, 1200, 720, false}));

    // Normal: the geometry goes on file with `maximized` false, then the window is maximised.
    place_main(Rect{50, 60, 1000, 700});
    EXPECT_EQ(answer("main", "toggle_maximize_main_window"), null_answer);
    EXPECT_TRUE(shell_->window_state("main").maximized);
    EXPECT_EQ(stored_geometry(), (WindowGeometry{50, 60, 1000, 700, false}));
}

TEST_F(WindowCommands, ToggleMaximizeAnswersTheShellsFailures) {
    // The state query fails first, then maximising, then restoring. The first injection has to be
    // cleared, since a query that still failed would hide the later errors.
    shell_->inject_failure("main.is_maximized", "state unknown");
    EXPECT_EQ(answer("main", "toggle_maximize_main_window"), window_failure("state unknown"));
    shell_->clear_failure("main.is_maximized");

    shell_->inject_failure("main.maximize", "cannot maximise");
    EXPECT_EQ(answer("main", "toggle_maximize_main_window"), window_failure("cannot maximise"));
    shell_->clear_failure("main.maximize");

    ASSERT_TRUE(shell_->get_window("main")->maximize());
    shell_->inject_failure("main.unmaximize", "cannot restore");
    EXPECT_EQ(answer("main", "toggle_maximize_main_window"), window_failure("cannot restore"));
    EXPECT_TRUE(shell_->window_state("main").maximized);

    // Only a web-view window may ask.
    EXPECT_EQ(answer("panel", "toggle_maximize_main_window"), window_failure("current webview is not a WebviewWindow"));
}

TEST_F(WindowCommands, CloseHidesToTheTrayOrEndsTheProgram) {
    // closeToTray on, and a poisoned state counting as on: geometry stored, icon shown, hidden.
    for (const bool poisoned : {false, true}) {
        SCOPED_TRACE(poisoned);
        // The helpers use shell_, so a fresh shell is swapped into it while the fixture's own
        // waits in the local variable. Swapping back leaves the fresh one in the local for
        // shutdown and the fixture's shell unused for the checks after the loop.
        auto shell = make_shell(false);
        std::swap(shell, shell_);
        if (poisoned) {
            (*behavior().flags.lock())->close_to_tray = false;
            // The setting was written as false just before. A window that is hidden all the same
            // shows that the poisoned state decided, not the value beneath it.
            behavior().flags.poison_for_test();
        }
        fs::remove(sandbox_.config_dir() / "window.json");
        place_main(Rect{40, 30, 1000, 700});
        ASSERT_TRUE(shell_->get_window("main")->show());
        app::main_window_hidden_by_drag().store(true);
        EXPECT_EQ(answer("main", "close_main_window"), null_answer);
        EXPECT_FALSE(shell_->window_state("main").visible);
        EXPECT_TRUE(shell_->window_state("desktop-icon").visible);
        EXPECT_EQ(stored_geometry(), (WindowGeometry{40, 30, 1000, 700, false}));
        EXPECT_FALSE(app::main_window_hidden_by_drag().load());
        EXPECT_FALSE(shell_->exit_code());
        std::swap(shell, shell_);
        shell->shutdown();
    }

    // A hide that fails is the answer.
    shell_->inject_failure("main.hide", "cannot hide");
    EXPECT_EQ(answer("main", "close_main_window"), window_failure("cannot hide"));
    shell_->clear_failure("main.hide");

    // closeToTray off: the English lock is paused, then the program exits with 0.
    (*behavior().flags.lock())->close_to_tray = false;
    app::main_window_hidden_by_drag().store(true);
    const auto outcome = call("main", "close_main_window");
    EXPECT_EQ(outcome.kind, CallOutcome::Kind::Exited);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_FALSE(app::main_window_hidden_by_drag().load());
    // The shell's event log can still be read after the exit. The pause notice must be its last
    // entry, so no other event may follow it.
    const auto events = shell_->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "input-method-guard-status");
    const auto status = json::parse(events.back().payload);
    EXPECT_EQ(status["enabled"], false);
    EXPECT_EQ(status["message"], "英文锁定已暂停。");
}

TEST_F(WindowCommands, ToggleFromTheIconShowsHidesOrMinimises) {
    struct Case {
        bool visible;
        bool minimized;
        bool dragged_away;
        bool minimize_to_tray;
        bool poisoned;
        const char* outcome;
    };
    // A window that is hidden, minimised or marked as dragged away is shown; rows four and five
    // differ just in minimize_to_tray and both expect that. Otherwise the setting chooses: on
    // hides, off minimises. The last row has it off but poisoned and expects hiding, so poison
    // counts as on.
    const Case cases[] = {
        {false, false, false, true, false, "shown"},
        {true, true, false, true, false, "shown"},
        {false, true, false, false, false, "shown"},
        {true, false, true, true, false, "shown"},
        {true, false, true, false, false, "shown"},
        {true, false, false, true, false, "hidden"},
        {true, false, false, false, false, "minimised"},
        {true, false, false, false, true, "hidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.visible << c.minimized << c.dragged_away << c.minimize_to_tray
                                          << c.poisoned);
        // A new shell for each row keeps the visibility and flags of the row before from leaking
        // in. The swap points answer() and behavior() at it.
        auto shell = make_shell(false);
        std::swap(shell, shell_);
        const auto main = shell_->get_window("main");
        if (c.visible) {
            ASSERT_TRUE(main->show());
        }
        if (c.minimized) {
            ASSERT_TRUE(main->minimize());
        }
        app::main_window_hidden_by_drag().store(c.dragged_away);
        (*behavior().flags.lock())->minimize_to_tray = c.minimize_to_tray;
        if (c.poisoned) behavior().flags.poison_for_test();

        EXPECT_EQ(answer("desktop-icon", "toggle_main_window_from_icon"), null_answer);
        const auto st = shell_->window_state("main");
        // Visibility is tested first because a hidden window may also be minimised. A minimised
        // window still counts as visible, as row seven relies on.
        const std::string outcome = !st.visible ? "hidden" : st.minimized ? "minimised" : "shown";
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_FALSE(app::main_window_hidden_by_drag().load());
        std::swap(shell, shell_);
        shell->shutdown();
    }
}

TEST_F(WindowCommands, ToggleFromTheIconWithoutAMainWindowRestarts) {
    shell_->set_native_handle_available("main", false);
    EXPECT_EQ(answer("desktop-icon", "toggle_main_window_from_icon"), window_failure("window main has no native handle"));

    shell_->remove_window("main");
    const auto outcome = call("desktop-icon", "toggle_main_window_from_icon");
    EXPECT_EQ(outcome.kind, CallOutcome::Kind::Restarted);
    EXPECT_EQ(shell_->restart_count(), 1u);
}

TEST_F(WindowCommands, ShowAfterStartupFollowsTheStartupVisibility) {
    EXPECT_EQ(answer("main", "show_main_window_after_startup"), Answer::success("true"));
    EXPECT_TRUE(shell_->window_state("main").visible);

    auto hidden_start = make_shell(true);
    // Any window operation would fail: none is made.
    for (const char* op : {"show", "unminimize", "set_focus", "hide"})
        hidden_start->inject_failure(std::string("main.") + op, "no window call expected");
    EXPECT_EQ(hidden_start->invoke("main", "show_main_window_after_startup", json::object()).wait().answer,
              Answer::success("false"));
    EXPECT_FALSE(hidden_start->window_state("main").visible);
    hidden_start->shutdown();

    // With a normal start the injected error does surface, which shows that the autostart check
    // above would have noticed a window call.
    shell_->inject_failure("main.show", "cannot show");
    EXPECT_EQ(answer("main", "show_main_window_after_startup"), window_failure("cannot show"));
}

TEST_F(WindowCommands, TheDownloadLinkIsHandedOutOnce) {
    auto with_link = make_shell(false, ComfyUiDownloadDeepLink{"res_1", "flux-dev"});
    // Captures with_link by reference, so both calls reach the same state: the first empties it
    // and the second finds nothing.
    auto take = [&] { return with_link->invoke("main", "take_comfyui_download_deep_link", json::object()).wait().answer; };
    EXPECT_EQ(take(), Answer::success(R"({"resourceId":"res_1","resourceSlug":"flux-dev"})"));
    EXPECT_EQ(take(), null_answer);
    with_link->shutdown();

    EXPECT_EQ(answer("desktop-icon", "take_comfyui_download_deep_link"), null_answer);

    auto poisoned = make_shell(false, ComfyUiDownloadDeepLink{"res_2", "x"});
    // Poisoned with a link inside, yet the answer is null and not a failure. A poisoned button
    // point, by contrast, answers an error message.
    poisoned->states().get<app::ComfyUiDownloadDeepLinkState>()->link.poison_for_test();
    EXPECT_EQ(poisoned->invoke("main", "take_comfyui_download_deep_link", json::object()).wait().answer, null_answer);
    poisoned->shutdown();
}

TEST_F(WindowCommands, AlignMovesTheWindowByTheButtonsOffsetOnce) {
    place_main(Rect{100, 100, 1000, 700});
    const json center = {{"buttonCenter", {{"x", 50}, {"y", 40}}}};  // on screen at (150, 140)
    // The first dereference opens the result of lock(), the second reaches the optional behind the
    // guard. The guard is a temporary, so the lock is released at the end of the statement, before
    // a command needs it.
    auto store_point = [](std::optional<app::ScreenPoint> point) { **app::single_screen_button_point().lock() = point; };
    auto stored_point = [] { return **app::single_screen_button_point().lock(); };

    // Nothing stored: no move, also the second time.
    EXPECT_EQ(answer("main", "align_single_screen_window_button", center), null_answer);
    EXPECT_EQ(answer("main", "align_single_screen_window_button", center), null_answer);
    EXPECT_EQ(shell_->window_state("main").outer, (Rect{100, 100, 1000, 700}));

    // The same point: no move, but the point is taken.
    store_point(app::ScreenPoint{150, 140});
    EXPECT_EQ(answer("main", "align_single_screen_window_button", center), null_answer);
    EXPECT_EQ(shell_->window_state("main").outer, (Rect{100, 100, 1000, 700}));
    EXPECT_FALSE(stored_point());

    // A centre with no screen point: no move, the point is taken.
    store_point(app::ScreenPoint{500, 300});
    // Were this centre used, the button would be at (99, 100) and the window would move by (401,
    // 200). The unchanged rectangle below rules that out.
    EXPECT_EQ(answer("main", "align_single_screen_window_button", json{{"buttonCenter", {{"x", -1}, {"y", 0}}}}),
              null_answer);
    EXPECT_FALSE(stored_point());
    EXPECT_EQ(shell_->window_state("main").outer, (Rect{100, 100, 1000, 700}));

    // The button comes back under the stored point; a second call moves nothing.
    store_point(app::ScreenPoint{500, 300});
    EXPECT_EQ(answer("main", "align_single_screen_window_button", center), null_answer);
    // The stored point minus the button's place is (500 - 150, 300 - 140) = (350, 160). Added to
    // the corner (100, 100) this gives (450, 260), and the size stays as it was.
    EXPECT_EQ(shell_->window_state("main").outer, (Rect{450, 260, 1000, 700}));
    EXPECT_EQ(answer("main", "align_single_screen_window_button", center), null_answer);
    EXPECT_EQ(shell_->window_state("main").outer, (Rect{450, 260, 1000, 700}));
}

TEST_F(WindowCommands, AlignAnswersLabelArgumentAndShellFailures) {
    const json center = {{"buttonCenter", {{"x", 1}, {"y", 1}}}};
    app::single_screen_button_point().lock().value()->emplace(app::ScreenPoint{9, 9});
    EXPECT_EQ(answer("desktop-icon", "align_single_screen_window_button", center), window_failure("主窗口不可用"));
    // Refused before the point was taken.
    EXPECT_TRUE(**app::single_screen_button_point().lock());
    // The two argument errors are worded differently: an absent key names the command a second
    // time, while an incomplete object names the missing field.
    EXPECT_EQ(answer("main", "align_single_screen_window_button"),
              window_failure("invalid args `buttonCenter` for command `align_single_screen_window_button`: command "
                      "align_single_screen_window_button missing required key buttonCenter"));
    EXPECT_EQ(answer("main", "align_single_screen_window_button", json{{"buttonCenter", {{"x", 1}}}}),
              window_failure("invalid args `buttonCenter` for command `align_single_screen_window_button`: missing field `y`"));

    shell_->inject_failure("main.outer_position", "position unknown");
    EXPECT_EQ(answer("main", "align_single_screen_window_button", center), window_failure("position unknown"));
    shell_->clear_failure("main.outer_position");

    // Stored anew, since the call before may have taken the point. It must differ from the
    // button's present place, or no move would be tried and the injected failure would not be
    // reached.
    app::single_screen_button_point().lock().value()->emplace(app::ScreenPoint{9, 9});
    shell_->inject_failure("main.set_position", "cannot move");
    EXPECT_EQ(answer("main", "align_single_screen_window_button", center), window_failure("cannot move"));
}

TEST(WindowCommandsSaturation, NeverWraps) {
    constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t min = std::numeric_limits<std::int32_t>::min();
    struct Case {
        std::int32_t a, b, difference, sum;
    };
    // Expected values are exact where they fit in 32 bits and the nearest limit where they do not.
    // max - (-10) stays at max, while the sum max - 10 fits. -5 - min is exactly 2147483643, which
    // is max - 4 and needs no clamping.
    const Case cases[] = {
        {max, -10, max, max - 10},
        {100, max, 100 - max, max},
        {min, 1, min, min + 1},
        {-5, min, max - 4, min},
        {min, max, min, -1},
        {3, 4, -1, 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::saturating_sub_i32(c.a, c.b), c.difference) << c.a << " - " << c.b;
        EXPECT_EQ(app::saturating_add_i32(c.a, c.b), c.sum) << c.a << " + " << c.b;
    }
}

// Runs in a child process, because the button point is shared by the whole process and poisoning
// it here would affect later tests. The child reports its comparison as the exit code, 0 for the
// expected message and 1 otherwise; _exit skips exit handlers and static destructors.
TEST(WindowCommandsPoisoned, APoisonedButtonPointAnswersItsMessage) {
    EXPECT_EXIT(
        {
            auto shell = HeadlessShell::create(1);
            app::manage_application_states(shell->states(), false);
            shell->set_invoke_handler(commands::make_invoke_handler(desktop_dispatcher()));
            app::single_screen_button_point().poison_for_test();
            const auto answer = shell->invoke("main", "align_single_screen_window_button",
                                              json{{"buttonCenter", {{"x", 1}, {"y", 1}}}})
                                    .wait()
                                    .answer;
            shell->shutdown();
            _exit(answer == Answer::failure("单屏按钮位置锁不可用") ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(WindowCommands, ClearAuthenticationEmptiesTheTokenAndDeletesTheFile) {
    const fs::path file = sandbox_.config_dir() / "credentials" / "client-refresh-token.dat";
    auto set_token = [] { **account::client_access_token_cache().lock() = "access-token-in-memory"; };

    set_token();
    EXPECT_EQ(answer("main", "clear_client_authentication"), null_answer);
    EXPECT_EQ(**account::client_access_token_cache().lock(), "");

    set_token();
    ConfigSandbox::write(file, "protected");
    EXPECT_EQ(answer("main", "clear_client_authentication"), null_answer);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(**account::client_access_token_cache().lock(), "");

    // A deletion that fails is the answer; the token in memory is cleared all the same.
    set_token();
    ConfigSandbox::write(file, "protected");
    // Calls the function directly, since it accepts the deleting step as an argument.
    // delete_stored_refresh_token gets a removal that always refuses, so the error path does not
    // depend on real file permissions.
    const auto failed = app::clear_client_authentication([] {
        return vantorel::account::delete_stored_refresh_token(
            [](const fs::path&) -> std::expected<void, std::error_code> {
                return std::unexpected(std::make_error_code(std::errc::permission_denied));
            });
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "无法删除本地刷新令牌：Permission denied");
    EXPECT_EQ(**account::client_access_token_cache().lock(), "");
    EXPECT_TRUE(fs::exists(file));
}

// ---------------------------------------------------------------------------------------------
// Through the runner program, as a user would call the commands by hand.

struct Run {
    // Standard output of the runner. If the program could not be started, this holds a message
    // saying so, which then appears in the failed comparison.
    std::string out;
    std::string err;
};

// Starts the runner, waits for its end and returns what it wrote. Output goes to files instead of
// pipes, so the child cannot block on a full pipe. The process id in the directory name keeps
// parallel test processes apart, but calls within one process must not overlap, since they share
// the two files.
Run invoke_runner(const std::vector<std::string>& args) {
    const auto dir = fs::path(::testing::TempDir()) / ("window-invoke-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string program = std::string(VANTOREL_BIN_DIR) + "/vantorel-invoke";
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto out = dir / "out";
    const auto err = dir / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is empty, so a runner that reads it sees the end at once instead of waiting
    // for a terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return {"cannot start " + program, ""};
    ::waitpid(pid, nullptr, 0);
    Run run{ScratchDir::read(out), ScratchDir::read(err)};
    fs::remove_all(dir);
    return run;
}

TEST(WindowCommandsRunner, AnswersThroughTheDesktopDispatcher) {
    ConfigSandbox sandbox;
    // Without --window the call comes from main, so start_drag_main_window is accepted and
    // start_drag_desktop_icon refused. Success prints as its JSON text, a failure as a quoted JSON
    // string. Each row gets a new runner process, so window changes made in memory by one row do
    // not reach the next.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--window", "desktop-icon", "start_drag_main_window"}, "\"主窗口不可用\"\n"},
        {{"start_drag_desktop_icon"}, "\"桌面图标窗口不可用\"\n"},
        {{"--window", "desktop-icon", "align_single_screen_window_button", R"({"buttonCenter":{"x":1,"y":2}})"},
         "\"主窗口不可用\"\n"},
        {{"start_drag_main_window"}, "null\n"},
        {{"--window", "desktop-icon", "start_drag_desktop_icon"}, "null\n"},
        {{"align_single_screen_window_button", R"({"buttonCenter":{"x":1,"y":2}})"}, "null\n"},
        {{"align_single_screen_window_button"},
         "\"invalid args `buttonCenter` for command `align_single_screen_window_button`: command "
         "align_single_screen_window_button missing required key buttonCenter\"\n"},
        {{"--window", "panel", "close_main_window"}, "\"current webview is not a WebviewWindow\"\n"},
        {{"toggle_maximize_main_window"}, "null\n"},
        {{"close_main_window"}, "null\n"},
        {{"--window", "desktop-icon", "toggle_main_window_from_icon"}, "null\n"},
        {{"show_main_window_after_startup"}, "true\n"},
        {{"--autostart", "show_main_window_after_startup"}, "false\n"},
        {{"take_comfyui_download_deep_link"}, "null\n"},
        {{"clear_client_authentication"}, "null\n"},
    };
    for (const auto& [args, out] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_EQ(invoke_runner(args).out, out);
    }
}

}  // namespace window_commands_test
