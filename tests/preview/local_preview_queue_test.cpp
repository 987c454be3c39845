/*
 * Checks when local previews must stand back and which resources count as waiting for one. The
 * tests put tasks straight into the process-wide queue and write render queue files into a
 * sandboxed workspace, then ask preview_work_blocked and is_resource_in_local_preview_queue. The
 * queue and the bulk operation flag outlive a test, so the fixture clears them before and after.
 * The last tests cover which preview files are noted as used. Cases with a poisoned lock run in a
 * child process, so the poison does not reach the other tests.
 */
#include "preview/local_preview_queue.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bulk_operation.hpp"
#include "base/file_utils.hpp"
#include "platform/process_start.hpp"
#include "preview/files/preview_caches.hpp"
#include "preview/files/preview_states.hpp"
#include "preview/files/render_queue_store.hpp"
#include "preview/preview_cache_use.hpp"
#include "support/library_sandbox.hpp"
#include "support/render_queue_items.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;

class LocalPreviewQueueView : public ::testing::Test {
protected:
    LocalPreviewQueueView() { reset(); }
    ~LocalPreviewQueueView() override { reset(); }
    static void reset() {
        *preview::local_preview_queue().lock_ignoring_poison() = {};
        base::library_bulk_operation_active() = false;
    }
    // Puts a task into the queue without going through enqueue, so no worker starts and the status
    // stays as given.
    static void hold(std::string id, std::string status) {
        preview::local_preview_queue().lock_ignoring_poison()->tasks.push_back(
            {std::move(id), "/files/a.hdr", "hdr", std::move(status), "", "", true});
    }
    // Writes the file of "max", the same workspace the sandbox is built with, so this is the queue
    // the check looks at.
    void write_queue_file(const std::string& text) {
        const fs::path file = preview::render_queue_path_for_workspace("max").value();
        test::ConfigSandbox::write(file, text);
    }
    // A running queue whose owner is alive.
    static std::string live_run() { return R"({"running":true,"items":[],)" + test::live_owner_members() + "}"; }
    test::LibrarySandbox sandbox_{"max"};
};

// A run left "running" by a program that is gone blocks no preview: the worker's check finishes
// it in the file (its rendering item pending again) and goes on.
TEST_F(LocalPreviewQueueView, ARunWhoseOwnerIsGoneIsFinishedAndBlocksNothing) {
    const pid_t parent = ::getppid();
    const auto parent_start = platform::process_start_ticks(parent).value();
    const pid_t reaped = test::pid_of_an_ended_process();
    const std::string item = R"({"resourceId":"m","title":"t","assetType":"material","status":"rendering","message":"正在启动静默 3ds Max 材质预览场景","updatedAt":1})";
    const struct {
        const char* name;
        std::string owner;
    } cases[] = {
        {"no owner", R"("ownerPid":0)"},
        {"an owner that has ended", R"("ownerPid":)" + std::to_string(reaped) + R"(,"ownerStartTime":5)"},
        {"another process under the owner's id (another start time)",
         R"("ownerPid":)" + std::to_string(parent) + R"(,"ownerStartTime":)" + std::to_string(parent_start + 1)},
        {"this process without a run of its own", R"("ownerPid":)" + std::to_string(::getpid())},
    };
    // The file is written anew for each owner, because the check changes it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_queue_file(R"({"running":true,"items":[)" + item + "]," + c.owner + "}");
        // This call does the repair as well as answering, so it must come before the file is
        // loaded below.
        EXPECT_FALSE(preview::preview_work_blocked());
        const auto store = preview::load_workspace_render_queue("max");
        ASSERT_TRUE(store) << store.error();
        EXPECT_FALSE(store->running);
        // The finished run gives up its owner too, so the file no longer points at any process.
        EXPECT_EQ(store->owner_pid, 0u);
        ASSERT_EQ(store->items.size(), 1u);
        EXPECT_EQ(store->items[0].status, "pending");
        EXPECT_EQ(store->items[0].message, "已停止，可重新开始");
    }
}

TEST_F(LocalPreviewQueueView, HeldOnlyWhenQueuedOrRenderingUnderExactlyThatId) {
    hold("queued", "queued");
    hold("rendering", "rendering");
    hold("done", "completed");
    hold("failed", "failed");
    EXPECT_TRUE(preview::is_resource_in_local_preview_queue("queued"));
    EXPECT_TRUE(preview::is_resource_in_local_preview_queue("rendering"));
    EXPECT_FALSE(preview::is_resource_in_local_preview_queue("done"));
    EXPECT_FALSE(preview::is_resource_in_local_preview_queue("failed"));
    // The id is compared as it stands: a trailing space is not trimmed here, unlike in the image
    // job's file name.
    EXPECT_FALSE(preview::is_resource_in_local_preview_queue("queued "));
    EXPECT_FALSE(preview::is_resource_in_local_preview_queue("absent"));

    // Pausing changes the answer although the task itself keeps its status "queued".
    preview::local_preview_queue().lock_ignoring_poison()->paused = true;
    EXPECT_FALSE(preview::is_resource_in_local_preview_queue("queued"));
}

TEST_F(LocalPreviewQueueView, WorkIsBlockedByABulkOperationOrARunningRenderQueue) {
    hold("queued", "queued");
    EXPECT_FALSE(preview::preview_work_blocked());  // no queue file

    base::library_bulk_operation_active() = true;
    EXPECT_TRUE(preview::preview_work_blocked());
    // While work is blocked a queued task does not count as held either, and it counts again once
    // the block is gone.
    EXPECT_FALSE(preview::is_resource_in_local_preview_queue("queued"));
    base::library_bulk_operation_active() = false;

    write_queue_file(live_run());
    EXPECT_TRUE(preview::preview_work_blocked());
    EXPECT_FALSE(preview::is_resource_in_local_preview_queue("queued"));

    // A queue file that cannot be read does not block.
    write_queue_file("{damaged");
    EXPECT_FALSE(preview::preview_work_blocked());
    EXPECT_TRUE(preview::is_resource_in_local_preview_queue("queued"));

    // Only the active workspace's queue counts.
    write_queue_file(R"({"running":false,"items":[]})");
    // A live run is written for "blender" while "max" is active and idle, so reading the wrong
    // workspace's file would show up as a block.
    test::ConfigSandbox::write(preview::render_queue_path_for_workspace("blender").value(), live_run());
    EXPECT_FALSE(preview::preview_work_blocked());

    write_queue_file(live_run());
    // The file describes a live run, yet the poisoned lock makes the check answer "not blocked",
    // which the child reports as exit code 0. std::_Exit leaves at once, so the child runs no
    // fixture teardown.
    EXPECT_EXIT(
        {
            preview::render_queue_file_lock().poison_for_test();
            std::_Exit(preview::preview_work_blocked() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

// A path counts when its file lies in a texture, HDR or video preview folder. A file beside its
// source, one in render-previews, an empty path, a bare folder name and a folder path ending in a
// slash leave no note.
TEST(PreviewCacheUse, NotesOnlyFilesOfTheCacheFolders) {
    // Entries from earlier tests would spoil the exact comparison below. The guard lasts for this
    // one statement, so the lock is free again when the notes are made.
    if (auto usage = preview::preview_cache_usage_cache().lock()) (*usage)->last_used.clear();
    const std::uint64_t before = base::unix_time_seconds();
    preview::note_preview_cache_use({"/lib/shared/temp/texture-previews/k-thumb.jpg", "/lib/a/b.preview.jpg"});
    preview::note_preview_cache_use({"/lib/shared/temp/hdr-previews/h-thumb.jpg", "/x/video-previews/v-preview.jpg"});
    preview::note_preview_cache_use({"/x/render-previews/r-thumb.jpg", ""});
    preview::note_preview_cache_use({"texture-previews", "/x/texture-previews/"});
    auto usage = preview::preview_cache_usage_cache().lock();
    ASSERT_TRUE(usage);
    std::vector<std::string> noted;
    for (const auto& [path, when] : (*usage)->last_used) {
        noted.push_back(path);
        EXPECT_GE(when, before);
        EXPECT_LE(when, base::unix_time_seconds());
    }
    // The expected list is in path order, not in the order of the calls: the HDR file was noted
    // second but comes first.
    EXPECT_EQ(noted, (std::vector<std::string>{"/lib/shared/temp/hdr-previews/h-thumb.jpg",
                                               "/lib/shared/temp/texture-previews/k-thumb.jpg",
                                               "/x/video-previews/v-preview.jpg"}));
}

// The child reaches exit code 0 when the note returns normally. An exception or abort caused by
// the poisoned lock would end it with another status.
TEST(PreviewCacheUse, PoisonedUsageLockIsIgnored) {
    EXPECT_EXIT(
        {
            preview::preview_cache_usage_cache().poison_for_test();
            preview::note_preview_cache_use({"/c/texture-previews/k-thumb.jpg", ""});
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
