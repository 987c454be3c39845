/*
 * Drives the local preview worker through whole batches with a fake generator in place of real
 * decoding. A test enqueues tasks, a counting starter runs the worker on its own thread, and the
 * progress events come back through the headless shell into a log the test waits on. Gates inside
 * the fake generator hold the worker at a known task, so pausing, deleting and enqueueing happen
 * at a fixed moment. The queue, the active flag and the bulk operation flag belong to the process
 * and are reset around each test. A second fixture runs the worker on the test thread to check
 * what is stored in the library and logged, and the last test covers the ensure command.
 */
#include "preview/local_preview_worker.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <semaphore>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/bulk_operation.hpp"
#include "library/library_db_support.hpp"
#include "library/root/register_commands.hpp"
#include "library/store/library_access.hpp"
#include "library/store/library_database.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/library_query.hpp"
#include "library/store/register_commands.hpp"
#include "library/store/resource_rows.hpp"
#include "platform/headless/headless_shell.hpp"
#include "preview/files/preview_caches.hpp"
#include "preview/files/preview_images.hpp"
#include "preview/files/render_queue_store.hpp"
#include "preview/local_preview_queue.hpp"
#include "preview/register_commands.hpp"
#include "records/json_codec.hpp"
#include "records/render_records.hpp"
#include "support/command_runner.hpp"
#include "support/library_records_fixture.hpp"
#include "support/library_sandbox.hpp"
#include "support/render_queue_items.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace std::chrono_literals;
using preview::LocalPreviewTask;
using preview::PreviewPathTexts;

// The longest wait for an event or gate. It turns a worker that hangs into a failed test instead
// of a stuck run.
constexpr auto bound = 10s;

// A gate the fake generator can wait at: the test sees it entered, then lets it go.
struct Gate {
    // Both semaphores start at 0, so each side waits for the other. A release that comes first is
    // kept, so it does not matter whether the test or the worker arrives earlier.
    std::binary_semaphore entered{0};
    std::binary_semaphore released{0};
};

// The progress events the worker and the pause command sent, decoded.
class ProgressLog {
public:
    void add(const std::string& payload) {
        auto progress = vantorel::json::from_text<LocalPreviewProgress>(payload);
        // A failed assertion returns from this function, so a payload that cannot be decoded is
        // reported and not added.
        ASSERT_TRUE(progress) << progress.error();
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(*progress));
        }
        changed_.notify_all();
    }
    // Hands out a copy, so a test can index and iterate while further events arrive.
    std::vector<LocalPreviewProgress> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Waits (bounded) until an event matches; false when none came.
    bool wait_for(const std::function<bool(const LocalPreviewProgress&)>& match) const {
        std::unique_lock lock(mutex_);
        // The predicate is tested before the first wait and looks at the whole log, so an event
        // that came before the call counts as well.
        return changed_.wait_for(lock, bound, [&] { return std::ranges::any_of(events_, match); });
    }
    // The batch ended: an event with nothing running, no counters and no items.
    bool wait_for_end() const {
        return wait_for([](const LocalPreviewProgress& p) {
            return !p.running && !p.paused && p.completed == 0 && p.total == 0 && p.items.empty();
        });
    }
    // Ends of earlier batches stay in the log and would satisfy wait_for_end at once. From the
    // second batch on a test must therefore ask for the number of ends so far.
    bool wait_for_ends(std::size_t count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] {
            return static_cast<std::size_t>(std::ranges::count_if(events_, [](const LocalPreviewProgress& p) {
                       return !p.running && p.total == 0 && p.items.empty();
                   })) >= count;
        });
    }
    // The last status each id was reported with, and its paths.
    std::map<std::string, preview::LocalPreviewTask> last_items() const {
        // Later events overwrite earlier ones for the same id. Kind and file path are left empty
        // here, and an id that was not reported is absent, so at() throws for it.
        std::map<std::string, preview::LocalPreviewTask> last;
        for (const auto& event : events())
            for (const auto& item : event.items)
                last[item.resource_id] = {item.resource_id, "", "", item.status, item.thumbnail_path, item.preview_path};
        return last;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<LocalPreviewProgress> events_;
};

// Ties the fake generator, the counting starter and the event log to one headless application.
// Both the test thread and the worker thread call into this object, which is why the counters are
// atomic and the shared containers have a mutex.
class LocalPreviewWorker : public ::testing::Test {
protected:
    LocalPreviewWorker()
        : fakes_({.generate = [this](const fs::path& path, std::string_view, bool) { return generate(path); },
                  .decode = {}}),
          runner_([](commands::CommandRegistry& registry) {
              preview::register_commands(registry);
              library::register_store_commands(registry); library::register_root_commands(registry);
          }) {
        sandbox_.make_workspace("blender");
        sandbox_.make_shared();
        reset();
        // Each start is counted, and so are the workers running at once.
        preview::set_preview_worker_starter([this](platform::AppHandle& app) {
            ++starts_;
            // The thread captures its own copy of the handle and does not rely on the reference
            // passed to the starter.
            auto handle = app.shared_handle();
            return app.runtime().spawn_thread("test preview worker", [this, handle](std::stop_token stop) {
                const int now = ++running_workers_;
                int seen = max_workers_.load();
                // Raises the maximum without a lock. A failed exchange reloads seen, and the loop
                // ends once the value is stored or another thread has recorded one at least as
                // high: with a second worker now is 2, seen is 1, and 2 is stored.
                while (now > seen && !max_workers_.compare_exchange_weak(seen, now)) {
                }
                preview::run_local_preview_worker(*handle, std::move(stop));
                --running_workers_;
            });
        });
        runner_.shell()->set_event_listener([this](const platform::headless::EmittedEvent& event) {
            if (event.name == preview::local_preview_progress_event) log_.add(event.payload);
        });
    }
    ~LocalPreviewWorker() override {
        // The gates open first. A worker still waiting in the generator would otherwise hold up
        // the shutdown until its 10 second bound runs out.
        for (auto& [name, gate] : gates_) gate->released.release();
        // Threads are stopped before the state is reset, since a worker still running could write
        // into the queue that was just emptied.
        runner_.shell()->runtime().stop_threads();
        preview::set_preview_worker_starter(nullptr);
        reset();
    }

    // Clears what one test could leave for the next: queued tasks and a pause, the mark that a
    // worker is active, and the bulk operation flag that blocks previews.
    static void reset() {
        *preview::local_preview_queue().lock_ignoring_poison() = {};
        preview::local_preview_worker_active() = false;
        base::library_bulk_operation_active() = false;
    }

    platform::AppHandle& app() { return *runner_.shell(); }

    std::expected<PreviewPathTexts, std::string> generate(const fs::path& path) {
        const std::string name = path.filename().string();
        Gate* gate = nullptr;
        {
            std::lock_guard lock(mutex_);
            // The name is noted before the gate and before a planned failure, so generated() lists
            // the files that were started, not those that succeeded.
            generated_.push_back(name);
            if (auto found = gates_.find(name); found != gates_.end()) gate = found->second.get();
        }
        // The wait happens after the lock is released. Holding it here would block generated() and
        // gate() on the test thread while the worker stands at the gate.
        if (gate) {
            gate->entered.release();
            (void)gate->released.try_acquire_for(bound);
        }
        // This set is read without the lock, so a test has to fill it before it enqueues anything.
        if (failing_.contains(name)) return std::unexpected("the decoder gave up");
        // The paths are made up and no image is written: v1.mp4 answers v1.thumb.jpg and
        // v1.preview.jpg in the same folder.
        return PreviewPathTexts{(path.parent_path() / (path.stem().string() + ".thumb.jpg")).string(),
                                (path.parent_path() / (path.stem().string() + ".preview.jpg")).string()};
    }
    // Creates the gate on the first call and returns the same one later, so a second batch can use
    // it again. It must exist before the file's turn comes, or the generator passes without
    // waiting.
    Gate& gate(const std::string& name) {
        std::lock_guard lock(mutex_);
        auto& gate = gates_[name];
        if (!gate) gate = std::make_unique<Gate>();
        return *gate;
    }
    std::vector<std::string> generated() {
        std::lock_guard lock(mutex_);
        return generated_;
    }

    // A queued task for a video file written into the sandbox (or not written).
    LocalPreviewTask video(const std::string& id, bool written = true) {
        const fs::path file = sandbox_.config().root() / "files" / (id + ".mp4");
        // The file has to exist because the worker fails a task whose file is gone without calling
        // the generator.
        if (written) test::ConfigSandbox::write(file, "video bytes");
        return {id, file.string(), "video", "queued", "", "", true};
    }
    // Returns the ids that were accepted, which leaves out those already in the batch.
    std::vector<std::string> enqueue(const std::vector<LocalPreviewTask>& tasks) {
        return preview::enqueue_local_previews(tasks, app());
    }
    // Copies the whole state under the lock, so the fields a test compares belong to the same
    // moment.
    static preview::LocalPreviewQueueState queue() { return *preview::local_preview_queue().lock_ignoring_poison(); }

    test::LibrarySandbox sandbox_{"blender"};
    // Guards generated_ and gates_, which the worker reaches through generate while the test
    // thread reads or fills them.
    std::mutex mutex_;
    std::vector<std::string> generated_;
    std::map<std::string, std::unique_ptr<Gate>> gates_;
    std::set<std::string> failing_;
    std::atomic<int> starts_{0};
    std::atomic<int> running_workers_{0};
    std::atomic<int> max_workers_{0};
    preview::ScopedPreviewGeneratorFakes fakes_;
    ProgressLog log_;
    // Declared last and so destroyed first, while the log its event listener writes to still
    // exists.
    test::CommandRunner runner_;
};

TEST_F(LocalPreviewWorker, ABatchReportsItsTasksAndEndsWithAnEmptyEvent) {
    // The failure is in the middle of the batch, which shows that the worker goes on to the task
    // after it.
    failing_.insert("v2.mp4");
    ASSERT_EQ(enqueue({video("v1"), video("v2"), video("v3")}), (std::vector<std::string>{"v1", "v2", "v3"}));
    ASSERT_TRUE(log_.wait_for_end());

    const auto events = log_.events();
    ASSERT_GE(events.size(), 2u);
    // The end event has its counters back at zero, so the batch's result has to be read from the
    // event before it. It says 2 of 3, as a failed task is not counted as completed.
    const auto& before_reset = events[events.size() - 2];
    EXPECT_EQ(before_reset.completed, 2u);
    EXPECT_EQ(before_reset.total, 3u);
    EXPECT_TRUE(before_reset.running);
    EXPECT_EQ(before_reset.workspace, "blender");
    const auto& last = events.back();
    EXPECT_FALSE(last.running);
    EXPECT_EQ(last.completed, 0u);
    EXPECT_EQ(last.total, 0u);
    EXPECT_TRUE(last.items.empty());

    const auto items = log_.last_items();
    EXPECT_EQ(items.at("v1").status, "completed");
    EXPECT_TRUE(items.at("v1").thumbnail_path.ends_with("v1.thumb.jpg"));
    EXPECT_EQ(items.at("v2").status, "failed");
    EXPECT_EQ(items.at("v2").thumbnail_path, "");
    EXPECT_EQ(items.at("v3").status, "completed");
    EXPECT_EQ(generated(), (std::vector<std::string>{"v1.mp4", "v2.mp4", "v3.mp4"}));
    EXPECT_TRUE(queue().tasks.empty());
    EXPECT_EQ(starts_.load(), 1);
}

TEST_F(LocalPreviewWorker, AnIdOnceInABatchAndAgainInTheNext) {
    Gate& first = gate("same.mp4");
    // The repeated id within one call is accepted once, and so the total below is 1.
    ASSERT_EQ(enqueue({video("same"), video("same")}), std::vector<std::string>{"same"});
    // From here the worker stands inside the generator, so the id is certainly in the batch, with
    // its task being rendered, when it is offered again.
    ASSERT_TRUE(first.entered.try_acquire_for(bound));
    // Whatever its status, the id is in the batch.
    EXPECT_TRUE(enqueue({video("same")}).empty());
    EXPECT_EQ(queue().total, 1u);
    first.released.release();
    ASSERT_TRUE(log_.wait_for_end());

    // A new batch: its counters begin at 0.
    Gate& second = gate("same.mp4");
    ASSERT_EQ(enqueue({video("same")}), std::vector<std::string>{"same"});
    ASSERT_TRUE(second.entered.try_acquire_for(bound));
    // The worker is held at the gate, so this copy shows the new batch before anything in it has
    // completed.
    const auto state = queue();
    EXPECT_EQ(state.total, 1u);
    EXPECT_EQ(state.completed, 0u);
    ASSERT_EQ(state.tasks.size(), 1u);
    EXPECT_EQ(state.tasks[0].status, "rendering");
    second.released.release();
}

TEST_F(LocalPreviewWorker, AFileDeletedBeforeItsTurnFailsWithoutBeingCounted) {
    Gate& first = gate("kept.mp4");
    // The file is there when the task is enqueued and is removed while the worker is held at the
    // first task, so it disappears before its turn in every run.
    const auto gone = video("gone");
    enqueue({video("kept"), gone});
    ASSERT_TRUE(first.entered.try_acquire_for(bound));
    fs::remove(gone.file_path);
    first.released.release();
    ASSERT_TRUE(log_.wait_for_end());

    const auto items = log_.last_items();
    EXPECT_EQ(items.at("gone").status, "failed");
    EXPECT_EQ(items.at("gone").thumbnail_path, "");
    EXPECT_EQ(items.at("gone").preview_path, "");
    const auto events = log_.events();
    EXPECT_EQ(events[events.size() - 2].completed, 1u);
    // The deleted file did not reach the generator: the worker found it missing first.
    EXPECT_EQ(generated(), std::vector<std::string>{"kept.mp4"});
}

// With nothing to pause the command still succeeds and sends one event, but the flag stays off. A
// pause that stuck here would hold back the next batch.
TEST_F(LocalPreviewWorker, PausingAnIdleQueueLeavesItUnpaused) {
    const auto answer = runner_.call("set_local_preview_paused", {{"paused", true}});
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, "null");
    const auto events = log_.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].paused);
    EXPECT_FALSE(queue().paused);
}

TEST_F(LocalPreviewWorker, PausingMidBatchFinishesTheCurrentTaskAndResumingGoesOn) {
    Gate& first = gate("p1.mp4");
    enqueue({video("p1"), video("p2"), video("p3")});
    ASSERT_TRUE(first.entered.try_acquire_for(bound));
    // The worker is inside the generator for p1 now, so the pause cannot take effect before that
    // task is done.
    ASSERT_TRUE(runner_.call("set_local_preview_paused", {{"paused", true}}).ok);
    EXPECT_TRUE(log_.events().back().paused);
    first.released.release();
    ASSERT_TRUE(log_.wait_for([](const LocalPreviewProgress& p) {
        return std::ranges::any_of(p.items, [](const LocalPreviewItem& i) { return i.resource_id == "p1" && i.status == "completed"; });
    }));
    auto state = queue();
    EXPECT_TRUE(state.paused);
    // A paused batch still counts as running: its remaining tasks are kept and its end event has
    // not been sent.
    EXPECT_TRUE(state.running);
    EXPECT_EQ(state.tasks[1].status, "queued");
    EXPECT_EQ(state.tasks[2].status, "queued");
    EXPECT_FALSE(preview::is_resource_in_local_preview_queue("p2"));

    ASSERT_TRUE(runner_.call("set_local_preview_paused", {{"paused", false}}).ok);
    ASSERT_TRUE(log_.wait_for_end());
    EXPECT_EQ(generated(), (std::vector<std::string>{"p1.mp4", "p2.mp4", "p3.mp4"}));
    // Resuming must not put a second worker beside the one that was waiting.
    EXPECT_EQ(max_workers_.load(), 1);
}

TEST_F(LocalPreviewWorker, ResumingAQueueWithoutAWorkerStartsOne) {
    {
        // Builds by hand a paused batch that no worker is serving. The inner block matters: the
        // command below needs this same lock, so the guard has to be gone by then.
        auto held = preview::local_preview_queue().lock_ignoring_poison();
        held->tasks = {video("r1")};
        held->changed_ids = {"r1"};
        held->total = 1;
        held->paused = true;
        held->running = true;
    }
    // The desktop program's own starter this time.
    preview::install_local_preview_worker();
    ASSERT_TRUE(runner_.call("set_local_preview_paused", {{"paused", false}}).ok);
    ASSERT_TRUE(log_.wait_for_end());
    EXPECT_EQ(log_.last_items().at("r1").status, "completed");
}

TEST_F(LocalPreviewWorker, BlockedWorkMakesNothingUntilTheBlockEnds) {
    const fs::path queue_file = preview::render_queue_path_for_workspace("blender").value();
    // Both reasons for a block go through the same steps: the bulk operation flag, and a render
    // queue file that says "running" with a live owner.
    const std::function<void(bool)> blocks[] = {
        [](bool on) { base::library_bulk_operation_active() = on; },
        [&](bool on) {
            test::ConfigSandbox::write(queue_file, on ? R"({"items":[],"running":true,)" + test::live_owner_members() + "}"
                                                      : std::string(R"({"items":[]})"));
        },
    };
    int round = 0;
    for (const auto& block : blocks) {
        const std::string id = "b" + std::to_string(round++);
        // The block is set before the task is enqueued, otherwise the worker could make the
        // preview straight away.
        block(true);
        enqueue({video(id)});
        // The batch stays open during the block, so the task is kept and not dropped or failed.
        EXPECT_TRUE(queue().running) << id;
        EXPECT_FALSE(preview::is_resource_in_local_preview_queue(id)) << id;
        EXPECT_TRUE(generated().empty()) << id;
        block(false);
        // round has already been raised, so the first pass waits for one end and the second for
        // two.
        ASSERT_TRUE(log_.wait_for_ends(static_cast<std::size_t>(round))) << id;
        EXPECT_EQ(generated(), std::vector<std::string>{id + ".mp4"});
        // The next pass again expects exactly one generated name.
        std::lock_guard lock(mutex_);
        generated_.clear();
    }
}

// A queue file left "running" by a program that crashed during a render (its owner process is
// gone) does not hold back the preview of a new HDR import: the worker's check finishes the run.
TEST_F(LocalPreviewWorker, ARunLeftByACrashedProgramBlocksNothing) {
    const pid_t gone = test::pid_of_an_ended_process();
    const fs::path queue_file = preview::render_queue_path_for_workspace("blender").value();
    test::ConfigSandbox::write(queue_file, R"({"items":[],"running":true,"ownerPid":)" + std::to_string(gone) +
                                               R"(,"ownerStartTime":99})");
    const fs::path file = sandbox_.config().root() / "files" / "sky.hdr";
    test::ConfigSandbox::write(file, "hdr bytes");
    // An HDR task takes the same way through the worker, and the fake generator ignores the kind,
    // so the name shows up in generated() just like a video.
    enqueue({{"sky", file.string(), "hdr", "queued", "", "", true}});
    ASSERT_TRUE(log_.wait_for_ends(1));
    EXPECT_EQ(generated(), std::vector<std::string>{"sky.hdr"});
    EXPECT_FALSE(preview::load_workspace_render_queue("blender")->running);
}

// Covers the gap between a worker finding its queue finished and actually leaving. A task that
// arrives then must be picked up by this worker, neither lost nor given to a second one.
TEST_F(LocalPreviewWorker, ATaskEnqueuedWhileTheWorkerFinishesIsHandedOver) {
    std::atomic<int> finishes{0};
    preview::ScopedLocalPreviewFinishHook hook([&] {
        // Only the first finish enqueues. The new task leads to a finish of its own, and
        // enqueueing on each one would keep the worker busy without end.
        if (++finishes == 1) {
            EXPECT_EQ(enqueue({video("late")}), std::vector<std::string>{"late"});
        }
    });
    enqueue({video("early")});
    ASSERT_TRUE(log_.wait_for([](const LocalPreviewProgress& p) {
        return std::ranges::any_of(p.items, [](const LocalPreviewItem& i) { return i.resource_id == "late" && i.status == "completed"; });
    }));
    // The late task forms a batch of its own, so the log shows two ends although one worker was
    // started.
    ASSERT_TRUE(log_.wait_for_ends(2));
    EXPECT_EQ(starts_.load(), 1);
    EXPECT_EQ(max_workers_.load(), 1);
    EXPECT_EQ(generated(), (std::vector<std::string>{"early.mp4", "late.mp4"}));
}

TEST_F(LocalPreviewWorker, UnforcedEventsWaitHalfASecondAndKeepTheirIds) {
    // With no worker involved, the test calls the event function directly and controls the time of
    // the last event itself.
    preview::local_preview_queue().lock_ignoring_poison()->changed_ids = {"a"};
    preview::local_preview_queue().lock_ignoring_poison()->tasks = {video("a")};
    // A last event in the future must count as no time passed. Elapsed time that wrapped around to
    // a huge value would send the event at once.
    auto last_emit = std::chrono::steady_clock::now() + 500ms;
    preview::emit_local_preview_progress(app(), false, last_emit);  // in the future: no time passed
    last_emit = std::chrono::steady_clock::now();
    preview::emit_local_preview_progress(app(), false, last_emit);
    EXPECT_TRUE(log_.events().empty());
    // An event that is held back must keep its ids, or the change would not be reported by the
    // next one.
    EXPECT_EQ(queue().changed_ids.size(), 1u);

    // 501 ms is just past the limit, so this call sends the event, empties the list of changed ids
    // and moves last_emit to the present.
    last_emit = std::chrono::steady_clock::now() - 501ms;
    preview::emit_local_preview_progress(app(), false, last_emit);
    const auto events = log_.events();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].items.size(), 1u);
    EXPECT_EQ(events[0].items[0].resource_id, "a");
    EXPECT_TRUE(queue().changed_ids.empty());
    EXPECT_GT(last_emit, std::chrono::steady_clock::now() - 100ms);
}

TEST_F(LocalPreviewWorker, TheFirstEventIsTheForcedOneAfterTheFirstTask) {
    // Generation is quicker than 500 ms here, so the "rendering" event is held back and its id
    // goes out with the completion.
    enqueue({video("quick")});
    ASSERT_TRUE(log_.wait_for_end());
    const auto events = log_.events();
    ASSERT_EQ(events.size(), 2u);
    // The id was marked for "rendering" and again for its completion, yet it appears once, with
    // the status it has when the event is sent.
    ASSERT_EQ(events[0].items.size(), 1u);
    EXPECT_EQ(events[0].items[0].status, "completed");
}

// ---------------------------------------------------------------------------------------------
// Recording the paths, with the worker run on the test thread.

class LocalPreviewRecording : public LocalPreviewWorker {
protected:
    // Runs the worker to its end on the calling thread, so the store and the log can be checked
    // right after it returns. The active flag is set by hand because no starter does it here, and
    // an empty stop token can't ask the worker to stop.
    void run_worker_here() {
        preview::set_preview_worker_starter(nullptr);
        preview::local_preview_worker_active() = true;
        preview::run_local_preview_worker(app(), std::stop_token{});
    }
    // Saves a library record with the same id and file path as the task that video(id) makes, so
    // the worker finds something to write the preview paths to.
    LocalResourceFile stored_video(const std::string& id) {
        LocalResourceFile record = test::make_record(id, "视频", "video");
        record.file_path = video(id).file_path;
        test::save_records_by_library({record});
        return record;
    }
};

TEST_F(LocalPreviewRecording, StoresThePathsInTheRecord) {
    stored_video("rec");
    // Must come before the enqueue, which would otherwise start a worker on another thread that
    // takes the task first.
    preview::set_preview_worker_starter(nullptr);
    enqueue({video("rec")});
    run_worker_here();
    auto record = library::find_resource_record("rec");
    ASSERT_TRUE(record) << record.error();
    EXPECT_TRUE(record->thumbnail_path.ends_with("rec.thumb.jpg")) << record->thumbnail_path;
    EXPECT_TRUE(record->preview_path.ends_with("rec.preview.jpg")) << record->preview_path;
    // The worker clears the flag itself when it leaves. If it stayed set, later tasks would seem
    // to have a worker already.
    EXPECT_FALSE(preview::local_preview_worker_active().load());
}

TEST_F(LocalPreviewRecording, AFailedRecordingIsLoggedAndTheTaskStillCompletes) {
    stored_video("refused");
    {
        auto db = library::open_resource_database(sandbox_.active_dir());
        ASSERT_TRUE(db) << db.error();
        // The triggers abort inserts and updates on the table, so the database still opens and the
        // record can be read, but storing the paths fails inside SQLite.
        ASSERT_EQ(test::exec_sql(db->get(), "CREATE TRIGGER refuse_update BEFORE UPDATE ON resource_files "
                                            "BEGIN SELECT RAISE(ABORT, 'read-only library'); END;"
                                            "CREATE TRIGGER refuse_insert BEFORE INSERT ON resource_files "
                                            "BEGIN SELECT RAISE(ABORT, 'read-only library'); END;"),
                  "");
    }
    // Two ways a recording can fail: "ghost" has no record at all, and "refused" has one whose
    // update the triggers reject.
    const struct {
        std::string id;
        std::string logged;
    } cases[] = {
        {"ghost", "[preview] 资源记录不可读，跳过预览路径写库：ghost\n"},
        {"refused", "[preview] 预览路径写库失败："},
    };
    for (const auto& c : cases) {
        preview::set_preview_worker_starter(nullptr);
        enqueue({video(c.id)});
        ::testing::internal::CaptureStderr();
        // The worker writes its log on this same thread, so its lines fall between the start and
        // the end of the capture.
        run_worker_here();
        const std::string logged = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
        if (c.id == "refused") {
            // The database's own reason has to be part of the log line, not just the fact that
            // storing failed.
            EXPECT_NE(logged.find("read-only library"), std::string::npos) << logged;
        }
        // The status speaks of the preview, not of the record: the images were generated, so the
        // task counts as completed.
        EXPECT_EQ(log_.last_items().at(c.id).status, "completed") << c.id;
    }
}

TEST_F(LocalPreviewRecording, APoisonedLibraryLockIsLoggedAndTheTaskStillCompletes) {
    // The record is stored before the child poisons the lock, so a missing record cannot be the
    // reason why the paths are not written.
    stored_video("poisoned");
    // The lock stays poisoned for the rest of a process, so this runs in a child process.
    EXPECT_EXIT(
        {
            library::resource_library_lock().poison_for_test();
            // Only the worker run below: a second one started by the enqueue would race it.
            preview::set_preview_worker_starter(nullptr);
            enqueue({video("poisoned")});
            run_worker_here();
            // Events reach the log from the shell's own thread: the batch's end comes last.
            if (!log_.wait_for_end()) std::_Exit(2);
            const auto items = log_.last_items();
            const bool completed = items.contains("poisoned") && items.at("poisoned").status == "completed";
            std::_Exit(completed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "\\[preview\\] 本地资源库锁不可用，跳过预览路径写库");
}

// ---------------------------------------------------------------------------------------------
// The ensure command.

TEST_F(LocalPreviewWorker, EnsureAnswersTheRecordsAndSamplesOnlySuccess) {
    LocalResourceFile texture = test::make_record("tex", "贴图", "texture");
    texture.file_path = (sandbox_.config().root() / "files" / "tex.png").string();
    test::ConfigSandbox::write(texture.file_path, "png bytes");
    test::save_records_by_library({texture});
    const auto pair = [](const fs::path& path) {
        return std::expected<PreviewPathTexts, std::string>(
            PreviewPathTexts{path.string() + ".thumb.jpg", path.string() + ".preview.jpg"});
    };
    // For this test these take the place of the fixture's generator. They also supply decode,
    // which the fixture leaves empty.
    const preview::ScopedPreviewGeneratorFakes images({
        .generate = [&](const fs::path& path, std::string_view, bool) { return pair(path); },
        .decode = [&](const fs::path& path, bool, bool) { return pair(path); },
    });
    const auto samples = [] { return library::read_recent_performance_samples(); };
    const auto before = samples().size();

    // Two ids are asked for and "none" has no record, so it is left out of the answer without
    // failing the call. The sample keeps both numbers: one item out of two.
    auto answer = runner_.call("ensure_local_resource_previews", {{"resourceIds", {"tex", "none"}}, {"thumbnailOnly", false}});
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto records = nlohmann::json::parse(answer.text);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["resourceId"], "tex");
    auto after = samples();
    // The list of samples holds at most 80. With 80 already there a new one pushes out an old one
    // and the count stays at 80, which is why the last sample is checked as well.
    ASSERT_EQ(after.size(), std::min<std::size_t>(before + 1, 80));
    EXPECT_EQ(after.back().operation, "local-resource-preview-ensure");
    EXPECT_EQ(after.back().item_count, 1u);
    EXPECT_EQ(after.back().total_count, 2u);

    {
        // Holding the migration lock makes the command believe that a move of the library is under
        // way. The block releases it as soon as the refused call has returned.
        auto migration = library::library_migration_lock().try_lock();
        ASSERT_TRUE(migration);
        answer = runner_.call("ensure_local_resource_previews", {{"resourceIds", {"tex"}}, {"thumbnailOnly", true}});
    }
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "资料目录正在迁移，请完成后重试。");
    EXPECT_EQ(samples().size(), after.size());
    // With a full list the size would stay the same even if a sample had been added, so the time
    // of the last one is what shows that a refused call leaves none.
    EXPECT_EQ(samples().back().sampled_at, after.back().sampled_at);
}

}  // namespace
