/*
 * Runs the desktop start-up with recording services and a headless shell, and checks the order of
 * its steps, which failures end it and which are only logged. A Recorder supplies the services and
 * keeps their names in call order; the fixture supplies folders, inputs and a shell, and a test
 * changes one of these before calling the setup. Some tests swap a fake for the real function to
 * check its effect on disk or on the window. Background work is held back by a promise, which has
 * to be released before the shell is shut down.
 */
#include "app/setup_sequence.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dcc/bridge_session.hpp"
#include "dcc/dcc_states.hpp"
#include "library/root/library_layout.hpp"
#include "library/root/settings_save.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/config_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace setup_sequence_test {

namespace fs = std::filesystem;
namespace app = vantorel::app;
namespace base = vantorel::base;
namespace dcc = vantorel::dcc;
using vantorel::WindowGeometry;
using vantorel::platform::AppHandle;
using vantorel::platform::NativeHandle;
using vantorel::platform::Window;
using vantorel::platform::WindowEvent;
using vantorel::platform::WindowPtr;
using vantorel::platform::headless::HeadlessShell;
using vantorel::test::ConfigSandbox;
using vantorel::test::ScratchDir;
using Done = std::expected<void, std::string>;

// Builds the event a user's click on the close button stands for, to be injected into the main
// window.
WindowEvent close_request() {
    WindowEvent event;
    event.kind = WindowEvent::Kind::CloseRequested;
    return event;
}

// The action steps as the recording fakes name them, in the order of a full start with both
// legacy login files present and no layout marker.
const std::vector<std::string> full_order{
    "ensure_library_layout",
    "remove_file login.dat",
    "remove_file client-token.dat",
    "record_data_root_pointer",
    "ensure_library_layout again",
    "init_bridge_session_token",
    "allow_data_dir",
    "load_window_geometry",
    "apply_default_size",
    "restore_position",
    "install_geometry_recorder",
    "install_main_window_handler",
    "setup_desktop_icon_window",
    "setup_global_shortcut",
    "create_tray_icon",
    "spawn_idle_render_monitor",
    "spawn_shutdown_plan_monitor",
    "show_main_window",
    "sync_desktop_icon_visibility",
    "spawn_startup_check",
};

// Recording fakes of every service, each failing with the text stored under its name. The file
// services act for real (deleting, writing data-root.txt) so that what earlier steps did can be
// checked after an abort.
class Recorder {
public:
    // Written without a lock, so only services called on the setup's own thread may add to it.
    std::vector<std::string> calls;
    // Keyed by the name a fake records, including suffixes such as " again" or a file name, so one
    // of two similar calls can fail alone. Fill it before the setup starts, because the background
    // task reads it too.
    std::map<std::string, std::string> failures;
    // Left empty, it stands for a start with no stored window geometry.
    std::optional<WindowGeometry> geometry;
    fs::path root;
    fs::path config;
    bool maximized_when_position_restored = false;

    // The background asset-scope task: held back until released when `hold_scope_task` is set,
    // then reports here.
    bool hold_scope_task = false;
    std::promise<void> release_scope_task;
    // A promise hands out its future only once, so the shared copy is taken here. This initializer
    // uses release_scope_task, which must therefore stay declared above it.
    std::shared_future<void> scope_task_released = release_scope_task.get_future().share();
    // Guards diagnostics and scope_task_done, which the background task and the test thread both
    // touch; changed is notified whenever either is updated.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> diagnostics;
    bool scope_task_done = false;

    // Records the name before looking for a failure, so a failing step is the last entry in calls.
    Done outcome(const std::string& name) {
        calls.push_back(name);
        const auto it = failures.find(name);
        if (it != failures.end()) return std::unexpected(it->second);
        return {};
    }

    // The lambdas capture this, so they see later changes to the fields, and the Recorder must
    // outlive the setup and its background tasks.
    app::SetupServices services() {
        app::SetupServices s;
        s.root_directory = [this] { return root; };
        s.config_dir = [this] { return config; };
        s.ensure_library_layout = [this](const fs::path& r) -> Done {
            EXPECT_EQ(r, root);
            // The setup calls this service up to twice with the same argument. A call made after
            // the pointer was recorded gets the " again" name, which lets a test fail either one.
            return outcome(called("record_data_root_pointer") ? "ensure_library_layout again" : "ensure_library_layout");
        };
        s.remove_file = [this](const fs::path& file) -> Done {
            auto done = outcome("remove_file " + file.filename().string());
            // Deletes the file only when no failure is set, so an injected failure leaves it on
            // disk as a real one would.
            if (done) fs::remove(file);
            return done;
        };
        s.record_data_root_pointer = [this](const fs::path& r) -> Done {
            // An injected failure returns before the real function runs, so data-root.txt is not
            // written in that case.
            if (auto done = outcome("record_data_root_pointer"); !done) return done;
            return vantorel::library::record_data_root_pointer(r);
        };
        s.init_bridge_session_token = [this] { return outcome("init_bridge_session_token"); };
        s.allow_data_dir = [this](AppHandle&) { return outcome("allow_data_dir"); };
        // Runs in the background, so it does not add to calls: its place in the order would vary,
        // and calls has no lock.
        s.allow_library_assets = [this](AppHandle&) -> Done {
            if (hold_scope_task) scope_task_released.wait();
            const auto it = failures.find("allow_library_assets");
            std::lock_guard lock(mutex);
            // Set before the error is returned, so a test that waits for this flag cannot yet
            // count on the diagnostic text being there.
            scope_task_done = true;
            changed.notify_all();
            if (it != failures.end()) return std::unexpected(it->second);
            return {};
        };
        s.load_window_geometry = [this] {
            calls.emplace_back("load_window_geometry");
            return geometry;
        };
        s.apply_default_size = [this](Window& w) {
            EXPECT_EQ(w.label(), "main");
            calls.emplace_back("apply_default_size");
        };
        s.restore_position = [this](Window& w) {
            // A state that cannot be read counts as maximized, so the test expecting "not
            // maximized yet" fails instead of passing by accident.
            maximized_when_position_restored = w.is_maximized().value_or(true);
            calls.emplace_back("restore_position");
        };
        s.install_geometry_recorder = [this](AppHandle&, const WindowPtr& w, NativeHandle&) {
            EXPECT_EQ(w->label(), "main");
            return outcome("install_geometry_recorder");
        };
        s.install_main_window_handler = [this](AppHandle&, const WindowPtr& w, std::shared_ptr<app::WindowBehaviorState>) {
            EXPECT_EQ(w->label(), "main");
            calls.emplace_back("install_main_window_handler");
        };
        s.setup_desktop_icon_window = [this](AppHandle&) { calls.emplace_back("setup_desktop_icon_window"); };
        s.setup_global_shortcut = [this](AppHandle&) { return outcome("setup_global_shortcut"); };
        s.create_tray_icon = [this](AppHandle&) { return outcome("create_tray_icon"); };
        // The first parameter is generic because the fake ignores it; only the shared state is
        // checked for being present.
        s.spawn_idle_render_monitor = [this](auto, std::shared_ptr<app::IdleRenderState> state) {
            EXPECT_TRUE(state);
            calls.emplace_back("spawn_idle_render_monitor");
        };
        s.spawn_shutdown_plan_monitor = [this](auto, std::shared_ptr<app::ShutdownManagerState> state) {
            EXPECT_TRUE(state);
            calls.emplace_back("spawn_shutdown_plan_monitor");
        };
        s.show_main_window = [this](AppHandle&) { return outcome("show_main_window"); };
        s.sync_desktop_icon_visibility = [this](AppHandle&) { calls.emplace_back("sync_desktop_icon_visibility"); };
        s.spawn_startup_check = [this](auto) { calls.emplace_back("spawn_startup_check"); };
        s.write_diagnostic = [this](std::string_view text) {
            // The setup itself and the background task can both report, so the list is locked.
            std::lock_guard lock(mutex);
            diagnostics.emplace_back(text);
            changed.notify_all();
        };
        return s;
    }

    bool called(const std::string& name) const { return std::ranges::find(calls, name) != calls.end(); }

    // Lets the background task finish and waits until it has reported.
    void finish_scope_task() {
        // May run once per Recorder, since setting a promise a second time throws.
        release_scope_task.set_value();
        std::unique_lock lock(mutex);
        // The predicate also covers a task that reported before this wait began, when the
        // notification has already passed.
        changed.wait(lock, [&] { return scope_task_done; });
    }
};

class SetupSequence : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder is not created here: the setup gets a root that does not exist yet, with a
        // space in its name.
        rec_.root = library_.root() / "Library Root";
        rec_.config = sandbox_.config_dir();
        fs::create_directories(rec_.config);
        inputs_.window_behavior = std::make_shared<app::WindowBehaviorState>();
        inputs_.idle_render = std::make_shared<app::IdleRenderState>();
        inputs_.shutdown_manager = std::make_shared<app::ShutdownManagerState>();
    }
    void TearDown() override {
        // A test that failed early may have left the task blocked. It is released before the
        // shutdown, and scope_released_ prevents a second set_value on the same promise.
        if (rec_.hold_scope_task && !scope_released_) rec_.release_scope_task.set_value();
        shell_->shutdown();
    }

    // Uses the plain fakes. Tests that replace a service call setup_desktop_app themselves with an
    // edited copy.
    Done run() { return app::setup_desktop_app(inputs_, shell_, rec_.services()); }

    void write_legacy_login_files() {
        ConfigSandbox::write(rec_.config / "credentials" / "login.dat", "old login");
        ConfigSandbox::write(rec_.config / "credentials" / "client-token.dat", "old token");
    }

    // Lets the background task run to its end (after the setup has answered).
    void finish_scope_task() {
        // Set first, so that TearDown does not release the task again.
        scope_released_ = true;
        rec_.finish_scope_task();
    }

    ConfigSandbox sandbox_;
    ScratchDir library_;
    Recorder rec_;
    app::SetupInputs inputs_;
    std::shared_ptr<HeadlessShell> shell_ = HeadlessShell::create(2);
    bool scope_released_ = false;
};

TEST_F(SetupSequence, RunsTheTwentyStepsInOrder) {
    write_legacy_login_files();
    // Holding the task back also shows that the listed steps do not depend on its result.
    rec_.hold_scope_task = true;
    ASSERT_TRUE(run());
    EXPECT_EQ(rec_.calls, full_order);
    finish_scope_task();
    EXPECT_TRUE(rec_.diagnostics.empty());
    EXPECT_FALSE(fs::exists(rec_.config / "credentials" / "login.dat"));
    EXPECT_FALSE(fs::exists(rec_.config / "credentials" / "client-token.dat"));
    // The pointer names the "vantorel" folder below the chosen root, not the root itself.
    EXPECT_EQ(ScratchDir::read(rec_.config / "data-root.txt"), (rec_.root / "vantorel").string());
}

TEST_F(SetupSequence, EachAbortingStepEndsTheStartWithItsTextAndKeepsWhatWasDone) {
    // The step numbers pick the special handling below and tell how far the start got. They are
    // not indexes into full_order, which also has separate entries for the two deletions of step
    // 3.
    struct Case {
        int step;
        std::string failing;  // the fake that fails; empty: the shell refuses
        std::string text;     // what it fails with
    };
    const std::vector<Case> cases{
        {2, "ensure_library_layout", "布局失败"},
        {3, "remove_file login.dat", "Permission denied"},
        {4, "record_data_root_pointer", "No space left on device"},
        {5, "ensure_library_layout again", "管理器目录状态不可用"},
        {6, "init_bridge_session_token", "Bridge 会话令牌初始化失败。"},
        {7, "allow_data_dir", "asset scope refused"},
        {9, "", ""},
        {11, "", ""},
        {12, "install_geometry_recorder", "Access is denied."},
        {15, "setup_global_shortcut", "global shortcut facility refused"},
        {16, "create_tray_icon", "tray refused"},
    };
    // Each case gets its own folders, recorder and shell, so files deleted or written by one case
    // cannot affect the checks of the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        ConfigSandbox sandbox;
        ScratchDir library;
        Recorder rec;
        rec.root = library.root() / "root";
        rec.config = sandbox.config_dir();
        fs::create_directories(rec.config);
        const fs::path login = rec.config / "credentials" / "login.dat";
        const fs::path client_token = rec.config / "credentials" / "client-token.dat";
        ConfigSandbox::write(login, "old login");
        ConfigSandbox::write(client_token, "old token");
        auto shell = HeadlessShell::create(2);
        // Steps 9 and 11 have no fake to fail: the shell is put in a state where the main window,
        // or its native handle, cannot be had.
        if (c.step == 9) shell->remove_window("main");
        if (c.step == 11) shell->set_native_handle_available("main", false);
        if (!c.failing.empty()) rec.failures[c.failing] = c.text;

        // Most errors come back word for word. Steps 3 and 12 put their own text in front, and
        // steps 9 and 11 report a text that no fake supplied.
        std::string expected = c.text;
        if (c.step == 3) expected = "无法删除旧版本地登录信息 " + login.string() + "：Permission denied";
        if (c.step == 9) expected = "主窗口不可用";
        if (c.step == 11) expected = "window main has no native handle";
        if (c.step == 12) expected = "无法启用 Windows 窗口位置记录：Access is denied.";

        const auto done = app::setup_desktop_app(inputs_, shell, rec.services());
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), expected);

        // Nothing after the failing step ran.
        const std::string last = !c.failing.empty() ? c.failing : c.step == 9 ? "allow_data_dir" : "restore_position";
        // The expected calls are the part of full_order up to and including the last name. When
        // step 4 fails, that is record_data_root_pointer, the fourth entry, so exactly four calls
        // are expected.
        const auto end = std::ranges::find(full_order, last);
        // Has to be fatal: for a name missing from the list, end + 1 below would run past the end.
        ASSERT_NE(end, full_order.end());
        EXPECT_EQ(rec.calls, std::vector<std::string>(full_order.begin(), end + 1));

        // What the earlier steps did stays done.
        EXPECT_EQ(fs::exists(login), c.step <= 3);
        // Both files are still there when step 3 fails, because the first deletion is the one that
        // fails and the second is never tried.
        EXPECT_EQ(fs::exists(client_token), c.step <= 3);
        // Strictly greater than 4: at step 4 the fake fails before anything is written.
        EXPECT_EQ(fs::exists(rec.config / "data-root.txt"), c.step > 4);

        // Done while rec still exists, since the services given to the setup point into it.
        shell->shutdown();
    }
}

TEST_F(SetupSequence, TheAssetScopeRefreshIsNotAwaitedAndOnlyLogsItsFailure) {
    rec_.failures["allow_library_assets"] = "无法授权本地消息图片目录 /m：denied";
    // If the setup waited for this task, run() would never return, because the release comes only
    // afterwards.
    rec_.hold_scope_task = true;
    // The task is still held back when the setup answers.
    ASSERT_TRUE(run());
    // The last step of a normal start has run although the scope task has not finished.
    EXPECT_EQ(rec_.calls.back(), "spawn_startup_check");
    {
        // The flag is written by another thread, so it is read under the mutex.
        std::lock_guard lock(rec_.mutex);
        EXPECT_FALSE(rec_.scope_task_done);
    }
    finish_scope_task();
    std::unique_lock lock(rec_.mutex);
    // finish_scope_task() waits only until the fake has set its flag. The setup logs the error
    // after the fake returns, so the text needs a wait of its own.
    rec_.changed.wait(lock, [&] { return !rec_.diagnostics.empty(); });
    EXPECT_EQ(rec_.diagnostics,
              std::vector<std::string>{"[Vantorel startup] refresh asset scope failed: 无法授权本地消息图片目录 /m：denied\n"});
}

TEST_F(SetupSequence, TheImageModuleLoadsInTheBackgroundAndIsNotAwaited) {
    write_legacy_login_files();
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::promise<void> loaded;
    std::future<void> load_done = loaded.get_future();
    auto services = rec_.services();
    // The Recorder does not set this service, so it has no entry in full_order. The shared future
    // is captured by value, but loaded by reference, which ties the task to this test's locals.
    services.load_image_module = [released, &loaded] {
        released.wait();
        loaded.set_value();
    };
    const auto done = app::setup_desktop_app(inputs_, shell_, services);
    // Still held back when the setup answers; released on every way out of the test.
    const bool waiting = load_done.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
    // Released before the first ASSERT, because a fatal failure leaves the test at once and would
    // otherwise leave the task waiting.
    release.set_value();
    ASSERT_TRUE(done);
    EXPECT_TRUE(waiting);
    // The task uses `loaded`: it has run before the test goes on.
    load_done.wait();
    EXPECT_EQ(rec_.calls, full_order);
}

TEST_F(SetupSequence, AFailedFirstShowIsLoggedAndTheStartGoesOn) {
    // Unlike the failures in the aborting cases, this one does not reach the caller: the setup
    // still succeeds, and the text is found in the diagnostics behind a prefix and with a newline
    // added.
    rec_.failures["show_main_window"] = "主窗口显示失败：visible=false, minimized=false";
    ASSERT_TRUE(run());
    EXPECT_EQ(rec_.diagnostics,
              std::vector<std::string>{"[Vantorel startup] show main window failed: 主窗口显示失败：visible=false, minimized=false\n"});
    // The two steps after the failed show must still follow it, in their usual order.
    EXPECT_EQ(std::vector<std::string>(rec_.calls.end() - 3, rec_.calls.end()),
              (std::vector<std::string>{"show_main_window", "sync_desktop_icon_visibility", "spawn_startup_check"}));
}

TEST_F(SetupSequence, AStoredMaximisedGeometryMaximisesAfterSizeAndPosition) {
    // The second pass is the counter-check: stored geometry without the flag must not maximize the
    // window.
    for (const bool maximized : {true, false}) {
        SCOPED_TRACE(maximized);
        Recorder rec;
        rec.root = rec_.root;
        rec.config = rec_.config;
        rec.geometry = WindowGeometry{100, 50, 1280, 720, maximized};
        auto shell = HeadlessShell::create(2);
        ASSERT_TRUE(app::setup_desktop_app(inputs_, shell, rec.services()));
        // Sampled inside the restore_position fake, so it shows the state at that moment. Together
        // with the next check it proves that maximizing comes after the position was restored.
        EXPECT_FALSE(rec.maximized_when_position_restored);
        EXPECT_EQ(shell->window_state("main").maximized, maximized);
        shell->shutdown();
    }
    // A maximise that fails is ignored.
    rec_.geometry = WindowGeometry{100, 50, 1280, 720, true};
    // The shell refuses the call itself, and the setup must still report success.
    shell_->inject_failure("main.maximize", "cannot maximise");
    EXPECT_TRUE(run());
}

TEST_F(SetupSequence, AutoStartHidesTheMainWindowAndStartsNoCheck) {
    inputs_.autostart = true;
    // Shown first, so that the hidden state checked below can only come from the setup.
    ASSERT_TRUE(shell_->get_window("main")->show());
    ASSERT_TRUE(run());
    EXPECT_FALSE(shell_->window_state("main").visible);
    // In a normal start show_main_window stands between these two and spawn_startup_check follows
    // them. Here the two entries are neighbours and the list ends with the second.
    EXPECT_EQ(std::vector<std::string>(rec_.calls.end() - 2, rec_.calls.end()),
              (std::vector<std::string>{"spawn_shutdown_plan_monitor", "sync_desktop_icon_visibility"}));
    EXPECT_FALSE(rec_.called("show_main_window"));
    EXPECT_FALSE(rec_.called("spawn_startup_check"));

    // A hide that fails is ignored.
    Recorder rec;
    // Needs its own recorder and shell, since rec_ already holds the calls of the first run.
    rec.root = rec_.root;
    rec.config = rec_.config;
    auto shell = HeadlessShell::create(2);
    shell->inject_failure("main.hide", "cannot hide");
    EXPECT_TRUE(app::setup_desktop_app(inputs_, shell, rec.services()));
    EXPECT_TRUE(rec.called("sync_desktop_icon_visibility"));
    shell->shutdown();
}

TEST_F(SetupSequence, LegacyLoginFilesAreDeletedOnlyWhenTheyAreFiles) {
    // A folder named login.dat is left alone; the token file beside it is deleted.
    fs::create_directories(rec_.config / "credentials" / "login.dat");
    // The folder beside it must not stop the clean-up: the two names are judged separately.
    ConfigSandbox::write(rec_.config / "credentials" / "client-token.dat", "old token");
    ASSERT_TRUE(run());
    EXPECT_FALSE(rec_.called("remove_file login.dat"));
    EXPECT_TRUE(rec_.called("remove_file client-token.dat"));
    EXPECT_TRUE(fs::is_directory(rec_.config / "credentials" / "login.dat"));
    EXPECT_FALSE(fs::exists(rec_.config / "credentials" / "client-token.dat"));

    // Neither file: nothing is deleted.
    Recorder rec;
    rec.root = rec_.root;
    // A config folder without a credentials folder in it, so the lookup has to cope with a missing
    // parent as well.
    rec.config = library_.root() / "empty-config";
    fs::create_directories(rec.config);
    auto shell = HeadlessShell::create(2);
    ASSERT_TRUE(app::setup_desktop_app(inputs_, shell, rec.services()));
    EXPECT_EQ(std::ranges::count_if(rec.calls, [](const std::string& c) { return c.starts_with("remove_file"); }), 0);
    shell->shutdown();
}

// The first preparation runs only on a root that has neither the layout marker nor the shared
// native core; the second always runs and finds a root prepared by the first one done.
TEST_F(SetupSequence, TheFirstLayoutPreparationDependsOnMarkerAndNativeCore) {
    struct Case {
        const char* what;
        const char* present;  // relative to the root, or null
        // The length of the list is the number of calls expected, and each value tells whether the
        // tree was there just before that call.
        std::vector<bool> tree_existed_before_each_call;
    };
    // A new root is prepared twice: the first call finds no tree, the second finds the one just
    // built. With either file present the first preparation is skipped, so the single call is the
    // later one, and it still finds no tree.
    const Case cases[] = {
        {"new root", nullptr, {false, true}},
        {"native core present", "vantorel/bridge/native/VantorelMaterialCoreNative.dll", {false}},
        {"marker present", "vantorel/.layout-v4-ready", {false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir library;
        Recorder rec;
        rec.root = library.root() / "root";
        rec.config = rec_.config;
        if (c.present) library.write(fs::path("root") / c.present, "4");
        // A folder deep in the layout, used as the sign that the preparation has run.
        const fs::path tree = rec.root / "vantorel" / "blender" / "temp";
        std::vector<bool> existed;
        auto services = rec.services();
        services.ensure_library_layout = [&](const fs::path& root) {
            // Looked up before the real function runs, because that function creates the tree.
            existed.push_back(fs::exists(tree));
            return vantorel::library::ensure_library_layout_cached(root);
        };
        auto shell = HeadlessShell::create(2);
        ASSERT_TRUE(app::setup_desktop_app(inputs_, shell, services));
        EXPECT_EQ(existed, c.tree_existed_before_each_call);
        // Holds for all three cases: a marker or native core on its own does not keep the tree
        // from being built, since the second preparation always runs.
        EXPECT_TRUE(fs::is_directory(tree));
        shell->shutdown();
    }
}

TEST_F(SetupSequence, TheRealBridgeTokenStepWritesThePrivateToken) {
    // An old token file, which the real step is expected to remove and not to take over.
    ConfigSandbox::write(rec_.config / "bridge" / "session-token", "plain old token");
    auto services = rec_.services();
    // Replaces the fake with the real function, which works on the sandbox's config folder, as the
    // files read below show.
    services.init_bridge_session_token = [] { return vantorel::dcc::init_bridge_session_token(); };
    ASSERT_TRUE(app::setup_desktop_app(inputs_, shell_, services));

    const auto token = dcc::bridge_session_token().get();
    ASSERT_TRUE(token);
    const auto stored = ScratchDir::read(rec_.config / "bridge" / "session-token.dpapi");
    // The token held in memory and the one on disk must be the same.
    EXPECT_EQ(stored, *token);
    // 64 characters from 0-9 and a-f, that is 32 bytes written as lower-case hex.
    EXPECT_EQ(stored.size(), 64u);
    EXPECT_TRUE(std::ranges::all_of(stored, [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); }));
    // Compares the full permission set: read and write for the owner, and no bit for group or
    // others.
    EXPECT_EQ(fs::status(rec_.config / "bridge" / "session-token.dpapi").permissions(), fs::perms(0600));
    EXPECT_FALSE(fs::exists(rec_.config / "bridge" / "session-token"));
}

TEST_F(SetupSequence, TheInstalledMainWindowHandlerKeepsTheCapturedBehaviour) {
    auto services = rec_.services();
    // Installs the real handler in place of the recording one, so the events injected below act on
    // the window.
    services.install_main_window_handler = app::install_main_window_event_handler;
    ASSERT_TRUE(app::setup_desktop_app(inputs_, shell_, services));
    const auto& shell = shell_;
    // The window has to be visible first, or hiding it would prove nothing.
    ASSERT_TRUE(shell->get_window("main")->show());
    // Close to the tray (the captured state's default): the close is prevented and the window hidden.
    EXPECT_TRUE(shell->inject_window_event("main", close_request()));
    EXPECT_FALSE(shell->window_state("main").visible);
    // No exit code yet: hiding to the tray must not end the app.
    EXPECT_FALSE(shell->exit_code());
    // The handler reads the state it was given, not a managed one.
    (*inputs_.window_behavior->flags.lock())->close_to_tray = false;
    // The same event with the flag cleared. The injection returns true both times, so what tells
    // the two apart is the exit code, which is now 0.
    EXPECT_TRUE(shell->inject_window_event("main", close_request()));
    EXPECT_EQ(shell->exit_code(), 0);
}

TEST(WindowBehavior, StartsAllOnAndReadsAsAllOnWhenPoisoned) {
    app::WindowBehaviorState state;
    // The default has all four flags on, which is also what a failed read falls back to.
    EXPECT_EQ(state.read(), (app::WindowBehaviorFlags{true, true, true, true}));
    **state.flags.lock() = app::WindowBehaviorFlags{false, false, true, false};
    // A mix of values shows that read() returns what was stored and not the default.
    EXPECT_EQ(state.read(), (app::WindowBehaviorFlags{false, false, true, false}));
    // The stored flags are still the mixed ones at this point, so the all-on result below comes
    // from the fallback and not from the stored value.
    state.flags.poison_for_test();
    EXPECT_EQ(state.read(), (app::WindowBehaviorFlags{true, true, true, true}));
}

}  // namespace setup_sequence_test
