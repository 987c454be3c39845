/*
 * Checks how a runner's working copy of the render queue is brought together with the queue file,
 * which others may change during a run. merge_runner_queue_with_disk does this in memory: the file
 * decides which items exist, except for protected ids, where the runner's version counts.
 * refresh_runner_queue applies that merge to what it reads, and persist_runner_queue also writes
 * the result back. The titles "r" and "f" show in each expected list which side an item came from.
 */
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

// An item in the runner's version ("r") or the file's ("f"), told apart by the title.
ResourceRenderQueueItem runner_item(const std::string& id, const std::string& status = "rendering") {
    return queue_item(id, status, "material", "r");
}
// The default status differs from that of runner_item, so an item taken from the wrong side
// usually shows in two places of its view.
ResourceRenderQueueItem file_item(const std::string& id, const std::string& status = "pending") {
    return queue_item(id, status, "material", "f");
}

// Takes and returns the store by value, so it can wrap queue_of inside a table entry.
ResourceRenderQueueStore with_requests(ResourceRenderQueueStore store, bool pause, bool stop) {
    store.pause_requested = pause;
    store.stop_requested = stop;
    return store;
}

}  // namespace

TEST(RunnerQueueMerge, Table) {
    // The first three stores and ids are the input of one merge, the rest is the expected working
    // copy after it. An empty items list means that no item may be left.
    struct Case {
        const char* name;
        ResourceRenderQueueStore runner;
        ResourceRenderQueueStore file;
        preview::ResourceIdSet protected_ids;
        std::vector<std::string> items;
        bool pause_requested;
        bool stop_requested;
    };
    // In the case with new items the runner has a, b, c and the file has x, c, y, a. Items a and c
    // keep the runner's places but take the file's content, b vanishes because the file lacks it,
    // and x and y follow in file order, which gives a, c, x, y.
    const std::vector<Case> cases = {
        {"requests are taken while running",
         queue_of({}, true), with_requests(queue_of({}), true, true), {}, {}, true, true},
        {"requests are not taken while not running",
         queue_of({}, false), with_requests(queue_of({}), true, true), {}, {}, false, false},
        {"requests are added, never cleared",
         with_requests(queue_of({}, true), true, true), queue_of({}), {}, {}, true, true},
        {"only the stop request is taken",
         queue_of({}, true), with_requests(queue_of({}), false, true), {}, {}, false, true},
        {"an unprotected item removed from the file vanishes, a protected one stays",
         queue_of({runner_item("a"), runner_item("b"), runner_item("c", "pending")}, true),
         queue_of({file_item("c")}), {"a"},
         {"a:rendering:r:", "c:pending:f:"}, false, false},
        {"file items replace their twins in place; new ones are appended in file order",
         queue_of({runner_item("a", "pending"), runner_item("b", "pending"), runner_item("c", "pending")}, true),
         queue_of({file_item("x"), file_item("c", "completed"), file_item("y"), file_item("a", "failed")}), {},
         {"a:failed:f:", "c:completed:f:", "x:pending:f:", "y:pending:f:"}, false, false},
        {"a protected file item is skipped",
         queue_of({runner_item("a")}, true), queue_of({file_item("n"), file_item("a", "pending")}), {"a", "z"},
         {"a:rendering:r:", "n:pending:f:"}, false, false},
        {"a protected item the runner lacks is not taken from the file",
         queue_of({}, true), queue_of({file_item("a")}), {"a"}, {}, false, false},
        {"a repeated file id replaces the item it appended",
         queue_of({}, true), queue_of({file_item("a"), file_item("a", "failed")}), {}, {"a:failed:f:"}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The merge changes its first argument in place, so it gets a copy and c.runner stays
        // available for the comparison of the running state.
        ResourceRenderQueueStore runner = c.runner;
        preview::merge_runner_queue_with_disk(runner, c.file, c.protected_ids);
        EXPECT_EQ(item_view(runner), c.items);
        EXPECT_EQ(runner.pause_requested, c.pause_requested);
        EXPECT_EQ(runner.stop_requested, c.stop_requested);
        // The running state must survive the merge, since it also decides whether requests are
        // taken from the file.
        EXPECT_EQ(runner.running, c.runner.running);
    }
}

// No store-level field of the file but the two requests reaches the working copy.
TEST(RunnerQueueMerge, TakesNoOtherStoreField) {
    ResourceRenderQueueStore runner = queue_of({runner_item("a")}, true);
    runner.owner_pid = 41;
    // The options differ on both sides, so a merge that copied the file's options would change the
    // serialized result.
    runner.options.engine = "workbench";
    runner.options.resolution = 512;
    ResourceRenderQueueStore file = queue_of({file_item("a")}, false);
    file.paused = true;
    file.idle_mode = true;
    file.owner_pid = 9;
    file.options.engine = "vray";
    file.options.idle_mode = true;
    // The expected store is the working copy from before the merge with just the items exchanged.
    // Comparing the complete JSON also catches serialized fields that this test does not name.
    ResourceRenderQueueStore expected = runner;
    expected.items = file.items;
    // With no protected id, the file's version of a replaces the runner's, which is why the
    // expected items are simply those of the file.
    preview::merge_runner_queue_with_disk(runner, file, {});
    EXPECT_EQ(json::to_compact(runner), json::to_compact(expected));
}

// Refreshing reads the file and writes nothing; persisting merges and writes the working copy to
// the queue file of the workspace active at the call, not the one the copy came from.
TEST(RunnerQueueFile, RefreshWritesNothingAndPersistFollowsTheActiveWorkspace) {
    test::LibrarySandbox sandbox{"blender"};
    const fs::path blender = *preview::render_queue_path_for_workspace("blender");
    const fs::path max = *preview::render_queue_path_for_workspace("max");
    ResourceRenderQueueStore file = queue_of({file_item("a"), file_item("b")}, true);
    file.stop_requested = true;
    ASSERT_TRUE(preview::save_render_queue_store(test::queue_lock(), blender, file).has_value());
    const std::string bytes = test::ScratchDir::read(blender);
    // The time is kept next to the bytes because rewriting identical content would leave the bytes
    // equal.
    const auto written_at = fs::last_write_time(blender);

    ResourceRenderQueueStore runner = queue_of({runner_item("a")}, true);
    // Item a is protected and keeps the runner's version although the file has its own. Item b is
    // new to the runner and is appended, and the stop request comes along with it.
    ASSERT_TRUE(preview::refresh_runner_queue(runner, {"a"}).has_value());
    EXPECT_EQ(item_view(runner), (std::vector<std::string>{"a:rendering:r:", "b:pending:f:"}));
    EXPECT_TRUE(runner.stop_requested);
    EXPECT_EQ(test::ScratchDir::read(blender), bytes);
    EXPECT_EQ(fs::last_write_time(blender), written_at);

    // A command removed b and queued c meanwhile.
    ASSERT_TRUE(
        preview::save_render_queue_store(test::queue_lock(), blender, queue_of({file_item("a"), file_item("c")}))
            .has_value());
    ASSERT_TRUE(preview::persist_runner_queue(runner, {"a"}).has_value());
    // Item b is no longer in the file and not protected, so the runner drops it instead of writing
    // it back. Without the merge, persisting would undo the removal and lose c.
    EXPECT_EQ(item_view(runner), (std::vector<std::string>{"a:rendering:r:", "c:pending:f:"}));
    // The file now holds the runner's version of a, so the merged working copy was written and not
    // just the file's own items.
    EXPECT_EQ(test::ScratchDir::read(blender), json::to_compact(runner));
    // The other workspace must not receive a queue file while blender is active.
    EXPECT_FALSE(fs::exists(max));

    const std::string blender_bytes = test::ScratchDir::read(blender);
    // The max queue gets an item of its own first, to show that persisting merges with that file
    // instead of replacing it.
    ASSERT_TRUE(preview::save_render_queue_store(test::queue_lock(), max, queue_of({file_item("m")})).has_value());
    sandbox.set_active_workspace("max");
    ASSERT_TRUE(preview::persist_runner_queue(runner, {"a"}).has_value());
    // The max file contains neither a nor c. The protected a stays, c vanishes as an unprotected
    // item, and m is appended.
    EXPECT_EQ(item_view(runner), (std::vector<std::string>{"a:rendering:r:", "m:pending:f:"}));
    EXPECT_EQ(test::ScratchDir::read(max), json::to_compact(runner));
    // After the switch the former queue file stays as it was, even though the working copy was
    // first merged with it.
    EXPECT_EQ(test::ScratchDir::read(blender), blender_bytes);
}
