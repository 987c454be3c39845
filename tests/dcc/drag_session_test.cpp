/*
 * Exercises a native file drag from request to end, and the loading hint that follows a dropped
 * package, on a headless shell with scripted pointer, drag endings and clock. A session traces
 * `native_drag_queued`, starts the drag from a step on the main thread and traces
 * `native_drag_end`; a dropped package then starts a hint that watches two marker files beside it
 * until it ends with a reason. Many tests judge the result by the JSON trace lines in the
 * sandboxed cache folder. Hint ownership and drag preparation live outside the shell, so the
 * fixture clears them between tests.
 */
#include "dcc/drag_session.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/folder_layout.hpp"
#include "dcc/drag_hint.hpp"
#include "dcc/drag_temp_paths.hpp"
#include "dcc/drag_trace.hpp"
#include "dcc/native_file_drag.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/config_sandbox.hpp"
#include "support/eventually.hpp"
#include "support/recording_native_handle.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vantorel::platform::FileDragMode;
using vantorel::platform::PhysicalPosition;
using vantorel::platform::headless::FileDragScript;
using vantorel::platform::headless::HeadlessShell;
using vantorel::platform::headless::PointerSample;
using vantorel::test::RecordingNativeHandle;
using vantorel::test::ScratchDir;
namespace dcc = vantorel::dcc;

// Says that a drag is already running and to try again shortly. The second message says the drag
// was not completed and asks the user to keep the left button held until the asset is outside the
// preview. Both are compared as whole strings.
constexpr const char* busy = "已有拖拽正在进行，请稍候再试。";
constexpr const char* button_up = "拖拽未完成：请按住鼠标左键把资源拖出预览图后再松手。";

using vantorel::test::eventually;

// Gives each test its own cache folder, shell and source file. The pointer starts with its button
// held, which a session needs in order to begin a drag.
class DragFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be set before a session runs, because the trace is written below this folder and
        // `trace_path` looks for it there.
        env_.set("XDG_CACHE_HOME", (sandbox_.root() / "cache").string());
        dcc::forget_file_drag_preparation_for_test();
        shell_ = HeadlessShell::create(1);
        // A sample is a time, a position and whether the button is down. A test that needs a
        // released button replaces the whole timeline.
        shell_->set_pointer_timeline({{0ms, {700, 500}, true}});
        file_ = files_.write("tex/wood.png", "png");
    }
    void TearDown() override {
        // Hint threads are stopped before the state they use is cleared. The two calls after this
        // take no shell, so what they reset would otherwise carry over into the next test.
        shell_->runtime().stop_threads();
        dcc::take_drag_hint_window();
        dcc::forget_file_drag_preparation_for_test();
    }

    std::filesystem::path trace_path() const {
        return sandbox_.root() / "cache" / "vantorel" / std::string(dcc::drag_trace_file_name);
    }
    // A missing file reads as no lines, so tests can poll before anything has been traced.
    std::vector<std::string> trace_text() const {
        std::vector<std::string> lines;
        std::ifstream in(trace_path());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Parses the whole file again on each call, so a result is a snapshot and lines from earlier
    // sessions in the same test are still in it.
    std::vector<json> trace() const {
        std::vector<json> lines;
        for (const auto& line : trace_text()) lines.push_back(json::parse(line));
        return lines;
    }
    std::vector<std::string> events() const {
        std::vector<std::string> names;
        for (const auto& line : trace()) names.push_back(line["event"]);
        return names;
    }

    // With a package, the session drags that package instead of the texture and uses the material
    // context; the package is also what makes a drop start the loading hint.
    dcc::NativeDragSession session(std::optional<std::string> package = std::nullopt) {
        dcc::NativeDragSession s;
        s.window = shell_->get_window("main");
        s.paths = {package ? std::filesystem::path(*package) : file_};
        s.package = package;
        s.context = package ? "Max 材质拖拽" : "Max 贴图拖拽";
        s.trace_id = "t-1";
        return s;
    }

    vantorel::test::ConfigSandbox sandbox_;
    vantorel::test::ScopedEnv env_;
    ScratchDir files_;
    std::shared_ptr<HeadlessShell> shell_;
    std::filesystem::path file_;
};

// ---------------------------------------------------------------------------------------------
// The session.

TEST_F(DragFixture, OneSessionAtATimeAndTheNextRunsAfterTheFirstEnded) {
    // The session blocks until its drag ends, so the first one needs its own thread while this one
    // tries the second.
    std::promise<std::expected<void, std::string>> first;
    std::thread running([&] { first.set_value(dcc::run_native_drag_session(*shell_, session())); });
    // Waiting for the open drag guarantees that the first session holds the slot; without it the
    // second call could win.
    ASSERT_TRUE(eventually([&] { return shell_->open_file_drags() == 1; }));

    EXPECT_EQ(dcc::run_native_drag_session(*shell_, session()), std::unexpected(std::string(busy)));
    // The refused call leaves no trace line: the one queued event belongs to the first session.
    EXPECT_EQ(events(), std::vector<std::string>{"native_drag_queued"});

    ASSERT_TRUE(shell_->end_file_drag({FileDragScript::Kind::drop, {10, 20}, {}}));
    running.join();
    EXPECT_TRUE(first.get_future().get().has_value());
    EXPECT_FALSE(dcc::drag_session_active().load());

    // Queuing the ending beforehand lets a session run to completion on the test's own thread,
    // with nobody left to end the drag.
    shell_->queue_file_drag_end({FileDragScript::Kind::cancel, {1, 2}, {}});
    EXPECT_TRUE(dcc::run_native_drag_session(*shell_, session()).has_value());
    EXPECT_EQ(events(), (std::vector<std::string>{"native_drag_queued", "native_drag_end", "native_drag_queued",
                                                  "native_drag_end"}));
}

TEST_F(DragFixture, ButtonReleasedBeforeTheStepRefusesAndTracesTheMessage) {
    shell_->set_pointer_timeline({{0ms, {700, 500}, false}});
    // Both flags go in set, so the checks below show that a refused drag clears them and does not
    // leave their watchers running.
    auto exit_flag = dcc::make_shared_flag();
    auto logo_flag = dcc::make_shared_flag();
    auto s = session();
    s.exit_flag = exit_flag;
    s.logo_flag = logo_flag;
    EXPECT_EQ(dcc::run_native_drag_session(*shell_, std::move(s)), std::unexpected(std::string(button_up)));
    EXPECT_FALSE(dcc::drag_session_active().load());
    EXPECT_FALSE(exit_flag->load());
    EXPECT_FALSE(logo_flag->load());
    EXPECT_TRUE(shell_->file_drags().empty());
    const auto lines = trace();
    ASSERT_EQ(lines.size(), 2u);
    // No drag took place, so outcome and cursor are null rather than zero, which would read as a
    // real position. The refusal appears in `startError`.
    EXPECT_EQ(lines[1]["outcome"], nullptr);
    EXPECT_EQ(lines[1]["cursorX"], nullptr);
    EXPECT_EQ(lines[1]["cursorY"], nullptr);
    EXPECT_EQ(lines[1]["startError"], button_up);
}

TEST_F(DragFixture, DropAndCancelAreBothSuccessesWithTheirOutcome) {
    const auto package = files_.write("max-drag/wood.mzp", "zip").string();
    struct Case {
        FileDragScript::Kind kind;
        std::optional<std::string> package;
        const char* outcome;
    };
    // The outcome words are not symmetric: a drop is traced as "dropped", a cancel as "cancel".
    // The negative y checks that the position keeps its sign.
    for (const auto& c : {Case{FileDragScript::Kind::drop, std::nullopt, "dropped"},
                          Case{FileDragScript::Kind::cancel, package, "cancel"}}) {
        shell_->queue_file_drag_end({c.kind, {321, -7}, {}});
        EXPECT_TRUE(dcc::run_native_drag_session(*shell_, session(c.package)).has_value()) << c.outcome;
        const auto end = trace().back();
        EXPECT_EQ(end["event"], "native_drag_end");
        EXPECT_EQ(end["outcome"], c.outcome);
        EXPECT_EQ(end["cursorX"], 321);
        EXPECT_EQ(end["cursorY"], -7);
        EXPECT_EQ(end["startError"], nullptr);
    }
    // A cancelled package starts no loading hint.
    const auto scripts = shell_->window_state("drag-hint").scripts;
    EXPECT_EQ(std::ranges::count(scripts, "document.body.dataset.mode='loading'"), 0);
    ASSERT_EQ(shell_->file_drags().size(), 2u);
    // The drag receives the canonical path, with symbolic links resolved, and not necessarily the
    // path the session was given.
    EXPECT_EQ(shell_->file_drags()[0].paths, std::vector{std::filesystem::canonical(file_)});
    EXPECT_EQ(shell_->file_drags()[0].mode, FileDragMode::copy);
}

TEST_F(DragFixture, AStepThatCannotBeQueuedAnswersWithTheContextAndWritesOnlyTheQueuedLine) {
    // The step itself never runs here, so nothing can write `native_drag_end`. The caller must
    // still release the active flag, or later drags would be refused as busy.
    shell_->inject_failure("run_on_main_thread", "main loop gone");
    EXPECT_EQ(dcc::run_native_drag_session(*shell_, session(files_.write("m/a.mzp", "z").string())),
              std::unexpected(std::string("无法启动Max 材质拖拽：main loop gone")));
    EXPECT_EQ(events(), std::vector<std::string>{"native_drag_queued"});
    EXPECT_FALSE(dcc::drag_session_active().load());
}

TEST_F(DragFixture, ADroppedPackageWithoutADragHintWindowStartsNoFollower) {
    // The hint draws into this window, so without it a dropped package has nothing to show. The
    // drag still succeeds.
    shell_->remove_window("drag-hint");
    shell_->queue_file_drag_end({FileDragScript::Kind::drop, {5, 5}, {}});
    EXPECT_TRUE(dcc::run_native_drag_session(*shell_, session(files_.write("m/a.mzp", "z").string())).has_value());
    EXPECT_TRUE(shell_->runtime().running_threads().empty());
    auto slot = dcc::drag_hint_follower_slot().lock();
    ASSERT_TRUE(slot);
    // The outer dereference reaches through the lock to the slot's content, which must be empty.
    EXPECT_FALSE(**slot);
}

// Markers left by an earlier drop of the same package would end the new hint at once with "done".
// The session deletes both, so the hint sees no start marker and ends with "no_drop_start"
// instead.
TEST_F(DragFixture, AStaleDoneMarkerIsDeletedSoTheNewHintWaitsForTheNewDrop) {
    const auto package = files_.write("m/wood.mzp", "z");
    const auto done = files_.write("m/wood.mzp.dropdone", "");
    const auto start = files_.write("m/wood.mzp.dropstart", "");
    shell_->queue_file_drag_end({FileDragScript::Kind::drop, {5, 5}, {}});
    ASSERT_TRUE(dcc::run_native_drag_session(*shell_, session(package.string())).has_value());
    EXPECT_FALSE(std::filesystem::exists(done));
    EXPECT_FALSE(std::filesystem::exists(start));
    // This hint runs on the real clock and gives up after about one and a half seconds, so the end
    // line has to be waited for.
    ASSERT_TRUE(eventually([&] { return events().back() == "load_hint_end"; }));
    EXPECT_EQ(trace().back()["reason"], "no_drop_start");
    EXPECT_EQ(trace().back()["package"], package.string());
    const auto scripts = shell_->window_state("drag-hint").scripts;
    EXPECT_EQ(scripts.back(), "document.body.dataset.mode='loading'");
    // The hint follows the pointer, so it must let mouse events through to the window beneath it.
    EXPECT_TRUE(shell_->window_state("drag-hint").ignore_cursor_events);
}

TEST_F(DragFixture, TraceLinesAreCompactWithSortedKeys) {
    shell_->queue_file_drag_end({FileDragScript::Kind::drop, {1, 2}, {}});
    auto s = session();
    s.trace_id.reset();
    ASSERT_TRUE(dcc::run_native_drag_session(*shell_, std::move(s)).has_value());
    const auto text = trace_text();
    ASSERT_EQ(text.size(), 2u);
    // The JSON library keeps object keys sorted and `dump()` adds no spaces, so a line equals its
    // own round trip only if it was written that way.
    for (const auto& line : text) EXPECT_EQ(line, json::parse(line).dump()) << line;  // compact, keys in order
    const auto queued = json::parse(text[0]);
    // A missing trace id is written as null, so the key is present in either case.
    EXPECT_EQ(queued["traceId"], nullptr);
    EXPECT_EQ(queued["context"], "Max 贴图拖拽");
    EXPECT_EQ(queued["paths"], json::array({file_.string()}));
    EXPECT_EQ(queued["previewBytes"], dcc::default_drag_icon_png().size());
    EXPECT_TRUE(queued["at"].is_number_unsigned());
    const auto end = json::parse(text[1]);
    EXPECT_TRUE(end["durationMs"].is_number_integer());
    std::vector<std::string> keys;
    for (const auto& [key, value] : end.items()) keys.push_back(key);
    // The exact list makes an added or dropped key fail the test.
    EXPECT_EQ(keys, (std::vector<std::string>{"at", "context", "cursorX", "cursorY", "durationMs", "event",
                                              "outcome", "startError", "traceId"}));
    const auto mode = std::filesystem::status(trace_path()).permissions();
    // The trace contains file paths, so only the owner may read or write it.
    EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The trace folder is replaced by a symbolic link to another directory. The link must not be
// followed, so nothing is written there, and losing the trace must not fail the drag.
TEST_F(DragFixture, AnUnusableTraceFolderChangesNothingAboutTheDrag) {
    ScratchDir elsewhere;
    std::filesystem::create_directories(sandbox_.root() / "cache");
    std::filesystem::create_directory_symlink(elsewhere.root(), sandbox_.root() / "cache" / "vantorel");
    shell_->queue_file_drag_end({FileDragScript::Kind::drop, {1, 2}, {}});
    EXPECT_TRUE(dcc::run_native_drag_session(*shell_, session()).has_value());
    EXPECT_TRUE(ScratchDir::names_in(elsewhere.root()).empty());
    EXPECT_FALSE(dcc::drag_diagnostics_dir());
}

TEST_F(DragFixture, MarkersAndDragFolders) {
    // The suffix is appended to the full file name, giving `wood.mzp.dropstart` and not
    // `wood.dropstart`.
    const auto markers = dcc::drop_marker_paths("/w/max-drag/wood.mzp");
    ASSERT_TRUE(markers);
    EXPECT_EQ(markers->first, std::filesystem::path("/w/max-drag/wood.mzp.dropstart"));
    EXPECT_EQ(markers->second, std::filesystem::path("/w/max-drag/wood.mzp.dropdone"));
    // A package path needs to be absolute and to end in a file name; these are empty, relative and
    // ending in a slash.
    for (const char* bad : {"", "wood.mzp", "/w/x/"})
        EXPECT_EQ(dcc::drop_marker_paths(bad), std::unexpected(std::string("Max 材质拖拽包路径无效。"))) << bad;

    const auto temp = vantorel::base::workspace_temp_dir();
    EXPECT_EQ(dcc::outbound_drag_dir("max"), temp / "outbound-drag" / "max");
    // The first two are a drag folder itself and a file inside one, so both go. The third only
    // shares the prefix `outbound-drag`, which shows that whole path components are compared; it
    // is kept with its leading spaces. Blank entries go too.
    const std::vector<std::string> given = {(temp / "outbound-drag").string(), (temp / "max-drag" / "a.ms").string(),
                                            "  " + (temp / "outbound-dragx" / "a.png").string(), "   ", ""};
    EXPECT_EQ(dcc::drop_drag_temp_paths(given), std::vector<std::string>{given[2]});
}

// ---------------------------------------------------------------------------------------------
// The file drag.

TEST_F(DragFixture, FileDragErrorsBeforeTheDragStartNoDrag) {
    // Returns what the completion callback delivered, and stays empty if it was never called, so a
    // lost callback also fails the comparison. The drop callback must stay silent on each of these
    // errors.
    const auto run = [&](const std::vector<std::filesystem::path>& files) {
        std::optional<std::expected<void, std::string>> result;
        bool received = false;
        dcc::start_native_file_drag(
            *shell_->get_window("main"), files, {}, [&](bool, std::int32_t, std::int32_t) { received = true; },
            FileDragMode::copy, [&](std::expected<void, std::string> r) { result = std::move(r); });
        EXPECT_FALSE(received);
        return result;
    };
    // One missing file refuses the whole list, although the other exists.
    EXPECT_EQ(run({file_, files_ / "gone.png"}), std::unexpected(std::string("No such file or directory")));
    EXPECT_TRUE(shell_->file_drags().empty());

    shell_->set_native_handle_available("main", false);
    EXPECT_EQ(run({file_}), std::unexpected(std::string("unsupported window handle")));
    shell_->set_native_handle_available("main", true);

    // The first preparation's failure stands for the process.
    dcc::forget_file_drag_preparation_for_test();
    // The cached result had to be forgotten first, or an earlier success would hide the injected
    // failure.
    shell_->inject_failure("main.prepare_file_drags", "no drag support");
    EXPECT_EQ(run({file_}), std::unexpected(std::string("no drag support")));
    shell_->clear_failure("main.prepare_file_drags");
    // Clearing the failure changes nothing, because the answer comes from the cached first attempt
    // and not from a new one.
    EXPECT_EQ(run({file_}), std::unexpected(std::string("no drag support")));
    EXPECT_TRUE(shell_->file_drags().empty());
}

TEST_F(DragFixture, FileDragImagesAndTheirFailures) {
    EXPECT_EQ(dcc::drag_image_description(std::pair{52, 52}), (dcc::DragImageDescription{52, 52, 26, 26, 0xFFFFFFFF}));
    // The hot spot is the centre by integer division, so 7 × 5 gives 3, 2. Without a known size
    // the image counts as 128 × 128.
    EXPECT_EQ(dcc::drag_image_description(std::pair{7, 5}), (dcc::DragImageDescription{7, 5, 3, 2, 0xFFFFFFFF}));
    EXPECT_EQ(dcc::drag_image_description(std::nullopt), (dcc::DragImageDescription{128, 128, 64, 64, 0xFFFFFFFF}));

    // Each call expects a successful drag, so the checks below show that a bad image costs only
    // the image.
    const auto drag = [&](std::span<const std::uint8_t> image) {
        shell_->queue_file_drag_end({FileDragScript::Kind::drop, {0, 0}, {}});
        std::optional<std::expected<void, std::string>> result;
        dcc::start_native_file_drag(
            *shell_->get_window("main"), {file_}, image, [](bool, std::int32_t, std::int32_t) {}, FileDragMode::copy,
            [&](std::expected<void, std::string> r) { result = std::move(r); });
        EXPECT_EQ(result, (std::expected<void, std::string>{}));
        return shell_->file_drags().back();
    };
    const std::vector<std::uint8_t> junk = {1, 2, 3, 4};
    EXPECT_FALSE(drag({}).image);
    EXPECT_FALSE(drag(junk).image);
    const auto icon = dcc::default_drag_icon_png();
    const auto with_icon = drag(icon);
    ASSERT_TRUE(with_icon.image);
    EXPECT_EQ(with_icon.image->width, 52);
    EXPECT_EQ(with_icon.image->hot_x, 26);
    EXPECT_EQ(with_icon.image->hot_y, 26);
    // Four bytes per pixel: 52 × 52 × 4 = 10816.
    EXPECT_EQ(with_icon.image->rgba.size(), 52u * 52u * 4u);

    const auto log = sandbox_.root() / "cache" / "vantorel" / std::string(dcc::drag_image_error_log_name);
    shell_->set_drag_image_failure("first failure");
    EXPECT_FALSE(drag(icon).image);
    shell_->set_drag_image_failure("second failure");
    EXPECT_FALSE(drag(icon).image);
    // Only the second failure is in the log, so each one replaces the file's content instead of
    // adding to it.
    EXPECT_EQ(ScratchDir::read(log), "InitializeFromBitmap failed: second failure\nimage=52x52\n");
}

// The drag itself did start, as its recorded mode shows. With no end position to report, the drop
// callback is skipped and the error goes to the completion callback.
TEST_F(DragFixture, APointerThatCannotBeReadAfterTheDragIsTheResult) {
    shell_->queue_file_drag_end({FileDragScript::Kind::pointer_failure, {}, "pointer gone"});
    std::optional<std::expected<void, std::string>> result;
    bool received = false;
    dcc::start_native_file_drag(
        *shell_->get_window("main"), {file_}, {}, [&](bool, std::int32_t, std::int32_t) { received = true; },
        FileDragMode::move, [&](std::expected<void, std::string> r) { result = std::move(r); });
    EXPECT_EQ(result, std::unexpected(std::string("pointer gone")));
    EXPECT_FALSE(received);
    EXPECT_EQ(shell_->file_drags().back().mode, FileDragMode::move);
}

// ---------------------------------------------------------------------------------------------
// The loading hint, on the manual clock.

class LoadHintFixture : public DragFixture {
protected:
    // What one hint left behind: the whole trace so far, and the calls made on its window in
    // order.
    struct Run {
        std::vector<json> lines;
        std::vector<std::string> calls;
    };
    // Runs a hint; `at` lists moments of the clock and what to do then.
    Run run(std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> at,
            std::chrono::milliseconds until, dcc::SharedFlag flag = dcc::make_shared_flag()) {
        // The clock becomes manual before the thread starts, so that the hint's waits and
        // durations depend only on the steps below.
        shell_->set_manual_clock(true);
        auto window = std::make_shared<RecordingNativeHandle>();
        // Makes this flag the window's current owner. The hint runs while its flag reads true, and
        // a later take by another drag ends it as superseded.
        dcc::take_drag_hint_window(flag);
        dcc::LoadHint hint{files_ / "p.mzp.dropdone", files_ / "p.mzp.dropstart", "p.mzp", window, 1.0, flag};
        std::thread body([&] { dcc::watch_material_drop_load_hint(*shell_, std::move(hint)); });
        std::chrono::milliseconds now{0};
        // A hint that ends at its first check never sleeps.
        EXPECT_TRUE(shell_->settle_clock(until > 0ms ? 1 : 0));
        // Moments count from the start of the hint and must ascend, since each step advances by
        // the difference from the last.
        for (auto& [when, action] : at) {
            EXPECT_TRUE(shell_->advance_clock(when - now));
            now = when;
            action();
        }
        // Looks at the whole trace, so in a second run of one test the earlier end line already
        // counts. That is harmless only while the second run uses `until` 0 and skips the loop.
        const auto ended = [&] { return !events().empty() && events().back() == "load_hint_end"; };
        // `until` has to lie beyond the expected end: once this loop stops nothing moves the
        // clock, and the join below would wait on a sleeping hint.
        while (now < until && !ended()) {
            EXPECT_TRUE(shell_->advance_clock(1000ms));
            now += 1000ms;
        }
        body.join();
        return {trace(), window->calls()};
    }
    // The suffix is kept as a pointer, so pass a string literal or something that outlives the
    // run.
    std::function<void()> mark(const char* suffix) {
        return [this, suffix] { files_.write(std::string("p.mzp.") + suffix, ""); };
    }
};

TEST_F(LoadHintFixture, EndsDoneAtOnceWithoutShowing) {
    // The done marker is enough by itself; no start marker is needed. The window is hidden even
    // though this hint never showed it.
    files_.write("p.mzp.dropdone", "");
    const auto r = run({}, 0ms);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0]["reason"], "done");
    EXPECT_EQ(r.lines[0]["shown"], false);
    EXPECT_EQ(r.lines[0]["durationMs"], 0);
    EXPECT_EQ(r.calls, std::vector<std::string>{"hide"});
}

TEST_F(LoadHintFixture, NoStartMarkerEndsAfterOneAndAHalfSeconds) {
    const auto r = run({{8ms, [] {}}}, 3s);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0]["reason"], "no_drop_start");
    // The limit is 1500 ms, noticed at the first check after it. 1504 fits checks 8 ms apart: 187
    // × 8 = 1496 is too early, 188 × 8 = 1504 is past it.
    EXPECT_EQ(r.lines[0]["durationMs"], 1504);
    EXPECT_EQ(r.calls, std::vector<std::string>{"hide"});
}

TEST_F(LoadHintFixture, AQuickLoadIsNeverShown) {
    // Loading is done at 256 ms, before the 300 ms at which the hint would appear, so a short load
    // causes no flicker.
    const auto r = run({{104ms, mark("dropstart")}, {256ms, mark("dropdone")}}, 1s);
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0]["event"], "load_hint_start_seen");
    EXPECT_EQ(r.lines[1]["reason"], "done");
    EXPECT_EQ(r.lines[1]["shown"], false);
    EXPECT_EQ(r.calls, std::vector<std::string>{"hide"});
}

TEST_F(LoadHintFixture, ASlowLoadIsShownAtThreeHundredMillisecondsAndFollowsTheCursor) {
    // The pointer jumps after the hint has appeared, so both positions must show up among the
    // moves.
    shell_->set_pointer_timeline({{0ms, {700, 500}, false}, {1000ms, {800, 600}, false}});
    const auto r = run({{104ms, mark("dropstart")}, {2000ms, mark("dropdone")}}, 3s);
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[1]["event"], "load_hint_shown");
    EXPECT_GE(r.lines[1]["waitMs"].get<int>(), 300);
    EXPECT_LE(r.lines[1]["waitMs"].get<int>(), 310);
    EXPECT_EQ(r.lines[2]["reason"], "done");
    EXPECT_EQ(r.lines[2]["shown"], true);
    ASSERT_GE(r.calls.size(), 4u);
    // At scale 1.0 the window sits 53 pixels left of and above the cursor: 700 - 53 = 647 and 500
    // - 53 = 447, later 747, 547. It is moved before it is shown, so it does not appear at an old
    // position.
    EXPECT_EQ(r.calls[0], "move 647,447");
    EXPECT_EQ(r.calls[1], "show-noactivate");
    EXPECT_NE(std::ranges::find(r.calls, "move 747,547"), r.calls.end());
    EXPECT_EQ(r.calls.back(), "hide");
}

TEST_F(LoadHintFixture, ANewerDragSupersedesTheHintWhichLeavesTheWindowAlone) {
    // The hint is already shown at 400 ms although the start marker came at 104, so the 300 ms run
    // from the start of the hint and not from the marker.
    const auto r = run({{104ms, mark("dropstart")}, {400ms, [] { dcc::take_drag_hint_window(dcc::make_shared_flag()); }}},
                       1s);
    EXPECT_EQ(r.lines.back()["reason"], "superseded");
    EXPECT_EQ(r.lines.back()["shown"], true);
    // The window now belongs to the newer drag, and hiding it here would remove that drag's hint.
    EXPECT_NE(r.calls.back(), "hide");

    auto cleared = dcc::make_shared_flag();
    cleared->store(false);
    // A flag that is already false ends the hint at its first check, so the clock need not move.
    const auto at_once = run({}, 0ms, cleared);
    EXPECT_EQ(at_once.lines.back()["reason"], "superseded");
}

TEST_F(LoadHintFixture, LoadingThatNeverEndsTimesOutAfterThreeMinutes) {
    const auto r = run({{104ms, mark("dropstart")}}, 200s);
    EXPECT_EQ(r.lines.back()["reason"], "timeout");
    // Exactly three minutes from the start of the hint; counted from the marker at 104 ms the
    // figure would be higher. The marker lifts the shorter limit of one and a half seconds.
    EXPECT_EQ(r.lines.back()["durationMs"], 180'000);
    EXPECT_EQ(r.calls.back(), "hide");
}

}  // namespace
