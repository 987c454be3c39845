/*
 * Checks how a render run is stopped, paused and recorded as active. A request can come from an
 * atomic flag in the process or from a field in the queue, and the tests set them separately and
 * together to show which one is obeyed and which is consumed. finish_render_stop and
 * apply_render_pause change a store in memory, while suspend_render_queue_at_item works on the
 * queue file of the active workspace. The rest covers the guard that clears the run record and the
 * path comparison by components. Flags and record outlive a single test, so the fixture resets
 * them.
 */
#include "preview/render_signals.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "preview/files/render_queue_store.hpp"
#include "records/json_codec.hpp"
#include "support/held_queue_lock.hpp"
#include "support/library_sandbox.hpp"
#include "support/render_queue_items.hpp"
#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;
using namespace vantorel;
using test::item_view;
using test::queue_item;
using test::queue_of;

namespace {

// Items built by queue_item start with updated_at 1, so this much larger value marks exactly the
// items that the tested call changed.
constexpr std::uint64_t kSignalsNow = 1'900'000'000;

// Clears both request flags and the run record around each test.
class RenderSignals : public testing::Test {
protected:
    // Resetting on entry as well as on exit keeps a test independent of whatever ran before it in
    // the same process.
    RenderSignals() { clear(); }
    ~RenderSignals() override { clear(); }
    static void clear() {
        preview::render_stop_flag().store(false);
        preview::render_pause_flag().store(false);
        // Taking the lock can fail, and the reset is then skipped. The first star unwraps the lock
        // result and the second reaches the guarded optional.
        if (auto record = preview::active_render_workspace().lock()) **record = std::nullopt;
    }

    // The fixed time lasts as long as the fixture object, which lets the tests compare timestamps
    // for equality.
    preview::ScopedRenderQueueClock clock_{kSignalsNow};
};

// A running queue with every run field set but the stop request.
ResourceRenderQueueStore running_queue(std::vector<ResourceRenderQueueItem> items) {
    // The second argument marks the queue as running. The fields set below start out true or
    // non-zero so that a later cleared value must come from the call under test.
    ResourceRenderQueueStore store = queue_of(std::move(items), true);
    store.paused = true;
    store.pause_requested = true;
    store.idle_mode = true;
    store.owner_pid = 5;
    // A recognisable message shows whether a call replaced an item's text or left it alone.
    for (auto& item : store.items) item.message = "m";
    return store;
}

// A process id of 0 means that no process owns the run, so it has to be reset along with the five
// state fields.
void expect_run_cleared(const ResourceRenderQueueStore& store) {
    EXPECT_FALSE(store.running || store.paused || store.pause_requested || store.stop_requested || store.idle_mode);
    EXPECT_EQ(store.owner_pid, 0u);
}

}  // namespace

TEST_F(RenderSignals, FinishRenderStop) {
    const auto queue = running_queue({queue_item("a", "rendering"), queue_item("b", "pending"),
                                      queue_item("c", "rendering"), queue_item("d", "completed")});
    ResourceRenderQueueStore store = queue;
    // Without a stop request in the store or in the flag the call returns false and changes
    // nothing. The queue does carry a pause request here, which is not enough to trigger a stop.
    EXPECT_FALSE(preview::finish_render_stop(store));
    EXPECT_EQ(json::to_compact(store), json::to_compact(queue));

    struct Case {
        const char* name;
        bool store_request;
        bool stop_flag;
    };
    // Either source of a stop request is sufficient alone, and both lead to the same result.
    for (const Case& c : {Case{"only the flag", false, true}, Case{"only the file's request", true, false}}) {
        SCOPED_TRACE(c.name);
        store = queue;
        store.stop_requested = c.store_request;
        preview::render_stop_flag().store(c.stop_flag);
        // The pause flag is raised as well to show that a completed stop consumes it too, so it
        // cannot pause a later run.
        preview::render_pause_flag().store(true);
        EXPECT_TRUE(preview::finish_render_stop(store));
        // Each entry reads id, status, title, message. Both rendering items, a and c, go back to
        // pending with the stop message, while b was already pending and keeps its "m", as does
        // the completed d.
        EXPECT_EQ(item_view(store), (std::vector<std::string>{"a:pending:a:已停止，可重新开始", "b:pending:b:m",
                                                              "c:pending:c:已停止，可重新开始", "d:completed:d:m"}));
        EXPECT_EQ(store.items[0].updated_at, kSignalsNow);
        // Item b was not changed by the stop, so its old timestamp stays.
        EXPECT_EQ(store.items[1].updated_at, 1u);
        expect_run_cleared(store);
        EXPECT_FALSE(preview::render_stop_flag().load());
        EXPECT_FALSE(preview::render_pause_flag().load());
    }
}

TEST_F(RenderSignals, ApplyRenderPauseKeepsTheStopRequestAndIdleMode) {
    // Both values are tried because the pause must carry the stop request over as it was, neither
    // clearing nor setting it.
    for (const bool stop_requested : {false, true}) {
        ResourceRenderQueueStore store = running_queue({queue_item("a", "rendering")});
        // The helper creates a paused store, so this is reset first; otherwise the check for
        // paused after the call would prove nothing.
        store.paused = false;
        store.stop_requested = stop_requested;
        preview::render_pause_flag().store(true);
        preview::render_stop_flag().store(true);
        preview::apply_render_pause(store);
        EXPECT_FALSE(store.running);
        EXPECT_TRUE(store.paused);
        EXPECT_FALSE(store.pause_requested);
        EXPECT_EQ(store.owner_pid, 0u);
        EXPECT_EQ(store.stop_requested, stop_requested);
        EXPECT_TRUE(store.idle_mode);
        // Unlike a stop, this step leaves the rendering item as it is. Returning the item to
        // pending is seen in suspend_render_queue_at_item below.
        EXPECT_EQ(item_view(store), (std::vector<std::string>{"a:rendering:a:m"}));
        EXPECT_FALSE(preview::render_pause_flag().load());
        // The pause consumes its own flag but not the stop flag, so a stop requested at the same
        // time is not lost.
        EXPECT_TRUE(preview::render_stop_flag().load());
    }
}

// After a stop every rendering item returns with the stop message; after a pause only the first
// item of the resource returns, with an empty message. The result is saved to the active queue.
TEST_F(RenderSignals, SuspendRenderQueueAtItem) {
    struct Case {
        const char* name;
        bool file_stop;
        bool stop_flag;
        std::vector<std::string> items;
        bool stopped;
    };
    // Resource x is queued twice, with y between, so a pause that returned every x or every
    // rendering item would give a different list. The stop cases differ in where the request comes
    // from and expect equal items.
    const std::vector<Case> cases = {
        {"pause", false, false, {"x:pending:x:", "y:rendering:y:m", "x:rendering:x:m", "z:completed:z:m"}, false},
        {"stop in the file", true, false,
         {"x:pending:x:已停止，可重新开始", "y:pending:y:已停止，可重新开始", "x:pending:x:已停止，可重新开始", "z:completed:z:m"}, true},
        {"stop flag", false, true,
         {"x:pending:x:已停止，可重新开始", "y:pending:y:已停止，可重新开始", "x:pending:x:已停止，可重新开始", "z:completed:z:m"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sandbox for each case keeps the queue file of one case out of the next. Its
        // active workspace is the one whose queue path is used below.
        test::LibrarySandbox sandbox{"max"};
        ResourceRenderQueueStore file = running_queue({queue_item("x", "rendering"), queue_item("y", "rendering"),
                                                       queue_item("x", "rendering"), queue_item("z", "completed")});
        file.paused = false;
        // The pause request in the file stays set in all three cases, so the two stop cases also
        // show that a stop wins over a pause.
        file.stop_requested = c.file_stop;
        const fs::path queue = *preview::render_queue_path_for_workspace("max");
        ASSERT_TRUE(preview::save_render_queue_store(test::queue_lock(), queue, file).has_value());
        preview::render_stop_flag().store(c.stop_flag);
        preview::render_pause_flag().store(true);

        auto suspended = preview::suspend_render_queue_at_item("x");
        ASSERT_TRUE(suspended.has_value()) << suspended.error();
        EXPECT_EQ(item_view(*suspended), c.items);
        EXPECT_EQ(suspended->items[0].updated_at, kSignalsNow);
        // Index 2 is the second x. A stop touches it and stamps the current time, a pause leaves
        // it at 1.
        EXPECT_EQ(suspended->items[2].updated_at, c.stopped ? kSignalsNow : 1u);
        EXPECT_EQ(suspended->items[3].updated_at, 1u);
        if (c.stopped) {
            expect_run_cleared(*suspended);
        } else {
            // A pause keeps idle mode and marks the queue as paused, where a stop clears both, so
            // expect_run_cleared does not fit this branch.
            EXPECT_FALSE(suspended->running || suspended->pause_requested || suspended->stop_requested);
            EXPECT_TRUE(suspended->paused);
            EXPECT_TRUE(suspended->idle_mode);
            EXPECT_EQ(suspended->owner_pid, 0u);
        }
        EXPECT_FALSE(preview::render_pause_flag().load());
        EXPECT_FALSE(preview::render_stop_flag().load());
        // The returned store must match the saved bytes, so a caller can go on with it without
        // reading the file again.
        EXPECT_EQ(test::ScratchDir::read(queue), json::to_compact(*suspended));
    }
}

// With its flag set a reader answers at once without the file (a damaged file prints nothing);
// otherwise it answers the file's request.
TEST_F(RenderSignals, RequestReaders) {
    test::LibrarySandbox sandbox{"blender"};
    const fs::path queue = *preview::render_queue_path_for_workspace("blender");
    // Nothing has been saved and no flag is set yet, and both readers then answer false.
    EXPECT_FALSE(preview::render_stop_requested());
    EXPECT_FALSE(preview::render_pause_requested());
    ResourceRenderQueueStore file = queue_of({}, true);
    file.stop_requested = true;
    ASSERT_TRUE(preview::save_render_queue_store(test::queue_lock(), queue, file).has_value());
    // The flags are still clear, so this answer comes from the file. The stop request must not be
    // mistaken for a pause request, and the reverse is checked after the second save.
    EXPECT_TRUE(preview::render_stop_requested());
    EXPECT_FALSE(preview::render_pause_requested());
    file.stop_requested = false;
    file.pause_requested = true;
    ASSERT_TRUE(preview::save_render_queue_store(test::queue_lock(), queue, file).has_value());
    EXPECT_FALSE(preview::render_stop_requested());
    EXPECT_TRUE(preview::render_pause_requested());

    test::ScratchDir::write_at(queue, "{damaged");
    preview::render_stop_flag().store(true);
    preview::render_pause_flag().store(true);
    // Captured so that silence can be checked: any complaint about the damaged file would appear
    // here.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(preview::render_stop_requested());
    EXPECT_TRUE(preview::render_pause_requested());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(preview::render_stop_flag().load());  // reading clears nothing
}

// ---------------------------------------------------------------------------------------------
// The run record's guard

namespace {

// Overwrites whatever run was recorded. The lock result is used unchecked, so this must not be
// called once the lock is poisoned.
void record_run(const fs::path& directory, const std::string& workspace) {
    **preview::active_render_workspace().lock() = preview::ActiveRenderRun{directory, workspace};
}

std::optional<fs::path> recorded_directory() {
    auto record = preview::active_render_workspace().lock();
    // The reference points into the guarded value and is used only while the lock is held. The
    // directory is returned as a copy.
    const std::optional<preview::ActiveRenderRun>& run = **record;
    if (!run) return std::nullopt;
    return run->directory;
}

}  // namespace

TEST_F(RenderSignals, GuardClearsOnlyItsOwnRecord) {
    {
        // The guard's path ends in a slash that the recorded one lacks. The record is cleared all
        // the same, so the two are not matched as plain text.
        record_run("/r/vantorel/max", "max");
        preview::ActiveRenderWorkspaceGuard guard("/r/vantorel/max/");
    }
    EXPECT_EQ(recorded_directory(), std::nullopt);

    // A guard moved into the runner clears the record once, when the runner's copy goes.
    record_run("/r/vantorel/blender", "blender");
    // The optional lets the test end the runner's guard at a chosen moment, after the scope of the
    // first guard has closed.
    std::optional<preview::ActiveRenderWorkspaceGuard> runner;
    {
        preview::ActiveRenderWorkspaceGuard start("/r/vantorel/blender");
        // When start is destroyed it has already been moved from and must leave the record alone,
        // or the run would look finished while the runner still works.
        runner.emplace(std::move(start));
    }
    EXPECT_EQ(recorded_directory(), fs::path("/r/vantorel/blender"));
    runner.reset();
    EXPECT_EQ(recorded_directory(), std::nullopt);

    // The guard of an ended run, dropped after a newer run of another folder was recorded.
    {
        // The guard compares folders when it is destroyed. By then the record names max, so the
        // blender guard must not clear it.
        preview::ActiveRenderWorkspaceGuard old_run("/r/vantorel/blender");
        record_run("/r/vantorel/max", "max");
    }
    EXPECT_EQ(recorded_directory(), fs::path("/r/vantorel/max"));

    // The child begins with the max record from above. With the lock poisoned, even a guard for
    // that same folder leaves the record in place, and exit code 0 reports that it is still there.
    // The poisoning stays in the child, so the parent can still reset the record.
    EXPECT_EXIT(
        {
            preview::active_render_workspace().poison_for_test();
            { preview::ActiveRenderWorkspaceGuard guard("/r/vantorel/max"); }
            std::_Exit(preview::active_render_workspace().lock_ignoring_poison()->has_value() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A trailing or doubled slash makes no difference, but letter case, a missing leading slash and a
// missing last folder do. Whole components are compared, so "max" is not taken as a match for
// "maxx".
TEST(RenderRunPaths, SameComponents) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    for (const Case& c : {Case{"/r/vantorel/max/", "/r/vantorel/max", true}, Case{"/r//vantorel/max", "/r/vantorel/max", true},
                          Case{"/r/vantorel/max", "/r/vantorel/maxx", false}, Case{"r/vantorel/max", "/r/vantorel/max", false},
                          Case{"/r/vantorel/Max", "/r/vantorel/max", false}, Case{"/r/vantorel", "/r/vantorel/max", false}}) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        // Both orders are checked because a comparison that stops at the end of the shorter path
        // could accept a parent folder in one direction only.
        EXPECT_EQ(preview::same_path_components(c.a, c.b), c.same);
        EXPECT_EQ(preview::same_path_components(c.b, c.a), c.same);
    }
}
