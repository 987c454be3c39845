/*
 * Checks saving, loading and rebasing of the render queue file against real files in throwaway
 * folders. A save writes JSON to a temporary sibling, flushes it and then replaces the target; the
 * save tests break that path at name allocation, write, flush and replace, then look at the
 * target's content and for leftover temporary files. The load tests put a file in place, load it
 * through a workspace name, and check the resulting store or the exact error. The temporary name
 * sequence and the queue lock are shared by the process, so the order of draws matters and the
 * lock is poisoned only in a child process.
 */
#include "preview/files/render_queue_store.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <set>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "base/temp_names.hpp"
#include "preview/render_signals.hpp"
#include "records/json_codec.hpp"
#include "support/held_queue_lock.hpp"
#include "support/library_sandbox.hpp"
#include "support/render_queue_items.hpp"
#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;
using namespace vantorel;

namespace {

using vantorel::test::queue_lock;

// Builds the smallest useful queue for the save tests. Its JSON is far longer than three bytes,
// which the write fault below relies on to cut the write short.
ResourceRenderQueueStore one_item_store() {
    ResourceRenderQueueStore store;
    ResourceRenderQueueItem item;
    item.resource_id = "oak";
    item.title = "Oak";
    item.asset_type = "material";
    item.status = "pending";
    store.items.push_back(item);
    return store;
}

// The temporary sibling the save builds for the sequence value n.
fs::path temp_name(const fs::path& target, std::uint64_t n) {
    // Must match the save's own naming exactly, or the files planted under these names would block
    // nothing. For target profiles/q.json, process 41 and n = 5 the result is
    // profiles/.q.json.41.5.tmp, in the target's own folder so that the final rename stays within
    // one file system.
    return target.parent_path() / fmt::format(".{}.{}.{}.tmp", target.filename().string(), ::getpid(), n);
}

// Collects leftovers by suffix alone, so a stray temporary file is found whatever process id or
// sequence value its name carries.
std::set<std::string> temporary_files(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& name : test::ScratchDir::names_in(folder))
        if (name.ends_with(".tmp")) names.insert(name);
    return names;
}

}  // namespace

// The save tries eight temporary names; names someone else holds are skipped and left alone.
TEST(RenderQueueSave, TakenTemporaryNames) {
    // taken is how many of the eight names are occupied beforehand; saved is whether the save
    // should still succeed.
    struct Case {
        int taken;
        bool saved;
    };
    // The two sides of the limit: with 7 names held the eighth attempt succeeds, with 8 held no
    // attempt is left.
    for (const Case& c : {Case{7, true}, Case{8, false}}) {
        SCOPED_TRACE(c.taken);
        test::ScratchDir scratch;
        const fs::path target = scratch.write("profiles/resource-render-queue.json", "old");
        // Drawing a value here tells the test which names come next: if it returns 20, the save
        // tries 21 to 28. Nothing between this line and the save may draw from the sequence, or
        // the planted names would no longer line up.
        const std::uint64_t last = base::TempFileSequence::next();  // the save draws the values after it
        // Occupies last + 1 up to last + taken, the very names the save tries first.
        for (int i = 1; i <= c.taken; ++i) scratch.write(temp_name(target, last + i), "held");
        const auto store = one_item_store();
        auto saved = preview::save_render_queue_store(queue_lock(), target, store);
        if (c.saved) {
            ASSERT_TRUE(saved.has_value()) << saved.error();
            EXPECT_EQ(test::ScratchDir::read(target), json::to_compact(store));
        } else {
            ASSERT_FALSE(saved.has_value());
            EXPECT_EQ(saved.error(), "无法分配渲染队列临时文件。");
            EXPECT_EQ(test::ScratchDir::read(target), "old");
        }
        // Both cases use up exactly eight values, last + 1 to last + 8: seven refusals and a
        // success, or eight refusals. A ninth attempt would push this draw to last + 10.
        EXPECT_EQ(base::TempFileSequence::next(), last + 9);  // n + 8 was never drawn
        // Only the planted files may remain. After a success the save's own temporary file has
        // been renamed onto the target, and after a failure none was created.
        EXPECT_EQ(temporary_files(target.parent_path()).size(), static_cast<std::size_t>(c.taken));
        // Unchanged content shows that the save neither overwrote nor reused a file it did not
        // create.
        for (int i = 1; i <= c.taken; ++i) EXPECT_EQ(test::ScratchDir::read(temp_name(target, last + i)), "held");
    }
}

// A target that cannot be replaced (here a folder) fails the last step; the temporary file goes.
TEST(RenderQueueSave, FailedReplaceRemovesTheTemporaryFile) {
    test::ScratchDir scratch;
    const fs::path target = scratch / "profiles" / "resource-render-queue.json";
    // Writing a file beneath the target's name turns the target itself into a folder that is not
    // empty.
    scratch.write("profiles/resource-render-queue.json/keep.txt", "kept");
    auto saved = preview::save_render_queue_store(queue_lock(), target, one_item_store());
    ASSERT_FALSE(saved.has_value());
    // Renaming a regular file onto a folder fails with EISDIR, so the error text is built from
    // that code rather than spelled out.
    EXPECT_EQ(saved.error(), "原子替换渲染队列失败：" + base::error_text(std::error_code(EISDIR, std::generic_category())));
    EXPECT_EQ(test::ScratchDir::read(target / "keep.txt"), "kept");
    EXPECT_TRUE(temporary_files(target.parent_path()).empty());
}

// A failed write or flush of the temporary file leaves the old queue and no temporary file.
TEST(RenderQueueSave, FailedWriteOrFlushKeepsTheOldFile) {
    const std::string no_space = base::error_text(std::error_code(ENOSPC, std::generic_category()));
    const std::string io_error = base::error_text(std::error_code(EIO, std::generic_category()));
    struct Case {
        const char* name;
        base::FileFaults faults;
        std::string message;
    };
    // Limits the faults to temporary files; reads and writes of the target go through untouched.
    const auto is_temp = [](const fs::path& path) { return path.extension() == ".tmp"; };
    base::FileFaults write_fails;
    // Lets three bytes through before the write fails, so a partly written temporary file exists
    // and has to be removed. The lambda holds is_temp by reference, so is_temp must outlive the
    // copies kept in cases.
    write_fails.write_capacity = [&](const fs::path& file) {
        return is_temp(file) ? std::optional<std::size_t>(3) : std::nullopt;
    };
    base::FileFaults flush_fails;
    // Here the whole content is written and only the fsync reports an error, which must stop the
    // save before it replaces the target.
    flush_fails.fsync = [&](const fs::path& file) {
        return is_temp(file) ? std::error_code(EIO, std::generic_category()) : std::error_code();
    };
    const std::vector<Case> cases = {
        {"write", write_fails, "写入渲染队列临时文件失败：" + no_space},
        {"flush", flush_fails, "同步渲染队列临时文件失败：" + io_error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScratchDir scratch;
        const fs::path target = scratch.write("profiles/resource-render-queue.json", "old");
        // Installed after the old file is in place and declared after scratch, so the faults are
        // lifted before the folder is cleaned up.
        base::ScopedFileFaults faults(c.faults);
        auto saved = preview::save_render_queue_store(queue_lock(), target, one_item_store());
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error(), c.message);
        EXPECT_EQ(test::ScratchDir::read(target), "old");
        EXPECT_TRUE(temporary_files(target.parent_path()).empty());
    }
}

// A target name that is not UTF-8 text gives its temporary file the queue file's usual name.
TEST(RenderQueueSave, NameThatIsNotTextUsesTheQueueFileName) {
    test::ScratchDir scratch;
    // The byte 0xff never occurs in valid UTF-8, yet a POSIX file name may contain it. The escape
    // ends at the dot, which is not a hex digit.
    const fs::path target = scratch / "profiles" / "queue-\xff.json";
    const fs::path usual = scratch / "profiles" / "resource-render-queue.json";
    const std::uint64_t last = base::TempFileSequence::next();
    // Holds all eight names derived from the usual file name, not from the target. The save can
    // run out of names only if it falls back to that usual name; names built from the target would
    // all have been free.
    for (int i = 1; i <= 8; ++i) scratch.write(temp_name(usual, last + i), "held");
    auto saved = preview::save_render_queue_store(queue_lock(), target, one_item_store());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "无法分配渲染队列临时文件。");
    EXPECT_FALSE(fs::exists(target));
}

// Runs the rebase first with no queue files and then with one for each workspace, since a single
// call has to cover both.
TEST(RenderQueueStore, RebaseTitlesAndFolderMovesInBothWorkspaces) {
    test::LibrarySandbox sandbox{"blender"};
    const fs::path root = sandbox.library_root();
    const fs::path blender = *preview::render_queue_path_under_root(root, "blender");
    const fs::path max = *preview::render_queue_path_under_root(root, "max");
    // Missing queue files count as success, and the rebase must not create them as a side effect.
    ASSERT_TRUE(preview::rebase_render_queue_stores(root, "a", "New", std::nullopt).has_value());
    EXPECT_FALSE(fs::exists(blender));
    EXPECT_FALSE(fs::exists(max));
    ResourceRenderQueueStore store;
    ResourceRenderQueueItem item;
    item.resource_id = "a";
    item.title = "Old";
    item.asset_type = "material";
    item.status = "pending";
    // Lies under the folder that is moved below, so replacing the prefix /lib/Old with /lib/New
    // gives /lib/New/a.mat.
    item.source_path = "/lib/Old/a.mat";
    store.items.push_back(item);
    ASSERT_TRUE(preview::save_render_queue_store(queue_lock(), blender, store).has_value());
    ASSERT_TRUE(preview::save_render_queue_store(queue_lock(), max, store).has_value());
    ASSERT_TRUE(preview::rebase_render_queue_stores(root, "a", "New", std::pair<fs::path, fs::path>("/lib/Old", "/lib/New"))
                    .has_value());
    for (const auto& path : {blender, max}) {
        // The path chooses the file and the workspace name is a separate argument, so the max file
        // can be read as "blender" too. The item is a material, so the rule that drops models
        // plays no part.
        auto loaded = preview::load_render_queue_store(queue_lock(), path, "blender");
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(loaded->items.at(0).title, "New");
        EXPECT_EQ(loaded->items.at(0).source_path, "/lib/New/a.mat");
    }
}

// ---------------------------------------------------------------------------------------------
// Loading

namespace {

// The inside of an item object without its braces and without updatedAt. Wrapped as it stands it
// gives an item that lacks just that key, which the strict reader refuses.
constexpr const char* kItemFields = R"("resourceId":"a","title":"A","assetType":"material","status":"pending","message":"")";

// Only the fixed start of the message. The reader's own reason follows it, and the test asks
// merely that some reason is there, so its wording may change.
std::string damaged_prefix(const fs::path& queue) {
    return "渲染队列文件已损坏，已保留原文件且未覆盖（" + queue.string() + "）：";
}

}  // namespace

// A missing or empty file is the empty queue with the default options; unknown keys are read past
// and dropped by the next save; a file the strict reader refuses is damaged, and then every
// operation on the queue refuses with the same message and leaves the file's bytes as they were.
TEST(RenderQueueLoad, FilesGiveTheStoreOrTheDamagedMessage) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no file
        bool damaged;
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt, false},
        {"empty object", "{}", false},
        {"extra key", R"({"items":[],"future":{"x":[1,2]},"running":false})", false},
        {"item without updatedAt", std::string(R"({"items":[{)") + kItemFields + "}]}", true},
        {"duplicated key", R"({"running":true,"running":false})", true},
        {"null text", R"({"items":[{"resourceId":"a","title":null,"assetType":"material","status":"pending","message":"","updatedAt":1}]})", true},
        {"string ownerPid", R"({"ownerPid":"7"})", true},
        {"not JSON", "{\"items\":[", true},
    };
    // A fresh sandbox for each case keeps a queue file from an earlier case out of the "missing"
    // one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LibrarySandbox sandbox{"blender"};
        const fs::path queue = *preview::render_queue_path_for_workspace("blender");
        if (c.file) test::ScratchDir::write_at(queue, *c.file);
        auto loaded = preview::load_workspace_render_queue("blender");
        if (!c.damaged) {
            ASSERT_TRUE(loaded.has_value()) << loaded.error();
            EXPECT_TRUE(loaded->items.empty());
            EXPECT_EQ(loaded->options.engine, "eevee");
            EXPECT_EQ(loaded->options.resolution, 1024u);
            EXPECT_EQ(loaded->options.preview_format, "jpg");
            EXPECT_EQ(loaded->options.preview_background, "transparent");
            EXPECT_FALSE(loaded->running || loaded->paused || loaded->pause_requested || loaded->stop_requested ||
                         loaded->idle_mode || loaded->options.idle_mode);
            EXPECT_EQ(loaded->owner_pid, 0u);
            ASSERT_TRUE(preview::save_render_queue_store(queue_lock(), queue, *loaded).has_value());
            // Comparing with a default store proves that the unknown "future" key is gone after
            // the save, and that a missing file and {} end up as the same bytes.
            EXPECT_EQ(test::ScratchDir::read(queue), json::to_compact(ResourceRenderQueueStore{}));
            continue;
        }
        ASSERT_FALSE(loaded.has_value());
        const std::string message = loaded.error();
        EXPECT_TRUE(message.starts_with(damaged_prefix(queue))) << message;
        EXPECT_GT(message.size(), damaged_prefix(queue).size());

        // A running queue with an item being rendered, so that any change made by a refused
        // refresh or persist would show in its JSON.
        auto copy = test::queue_of({test::queue_item("a", "rendering")}, true);
        const std::string copy_before = json::to_compact(copy);
        EXPECT_EQ(preview::refresh_runner_queue(copy, {"a"}).error(), message);
        EXPECT_EQ(preview::persist_runner_queue(copy, {"a"}).error(), message);
        // Both calls must fail before they touch the caller's copy; a half-merged copy would
        // differ here.
        EXPECT_EQ(json::to_compact(copy), copy_before);
        EXPECT_EQ(preview::suspend_render_queue_at_item("a").error(), message);
        // These two return a plain bool and have no way to hand back an error, so they answer
        // false and print the message to stderr. Two calls give the message twice, each with its
        // own newline.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(preview::render_stop_requested());
        EXPECT_FALSE(preview::render_pause_requested());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), message + "\n" + message + "\n");
        // Dereferencing file is valid because every damaged case supplies one; a new damaged case
        // has to do the same.
        EXPECT_EQ(test::ScratchDir::read(queue), *c.file);
        EXPECT_TRUE(temporary_files(queue.parent_path()).empty());
    }
}

// A queue path that is a folder cannot be read: that is no missing file and no damaged one.
TEST(RenderQueueLoad, UnreadableFileNamesItsPath) {
    test::LibrarySandbox sandbox{"blender"};
    const fs::path queue = *preview::render_queue_path_for_workspace("blender");
    // Creates a folder at the queue path itself, so the path exists but reading it fails with
    // EISDIR.
    fs::create_directories(queue);
    auto loaded = preview::load_workspace_render_queue("blender");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), "读取渲染队列失败（" + queue.string() + "）：" +
                                  base::error_text(std::error_code(EISDIR, std::generic_category())));
}

// The 3ds Max queue renders no models: items whose trimmed kind is exactly "model" go, and the run
// state is reset only when some went and none left is rendering. The blender queue keeps them.
TEST(RenderQueueLoad, MaxQueueDropsModelItems) {
    struct Case {
        const char* name;
        std::vector<ResourceRenderQueueItem> items;
        const char* workspace;
        std::vector<std::string> kept;
        bool reset;
    };
    using test::queue_item;
    // In the first case " model " trims to "model" and goes, while "Model" differs in case and
    // stays; one item went and none is rendering, so the run is reset. In the second an item goes
    // but x is rendering, and in the third nothing goes, so both keep the run. The workspace names
    // vary in case and spacing to show that both are ignored.
    const std::vector<Case> cases = {
        {"models go, nothing rendering",
         {queue_item("m", "pending", " model "), queue_item("M", "pending", "Model"), queue_item("x", "failed")},
         " Max ", {"M", "x"}, true},
        {"a rendering item keeps the run",
         {queue_item("m", "completed", "model"), queue_item("x", "rendering")}, "max", {"x"}, false},
        {"nothing removed keeps the run",
         {queue_item("M", "pending", "Model"), queue_item("x", "pending")}, "MAX", {"M", "x"}, false},
        {"blender keeps models",
         {queue_item("m", "pending", " model "), queue_item("x", "pending")}, " BLENDER", {"m", "x"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LibrarySandbox sandbox{"blender"};
        // The second argument of queue_of turns running on; the remaining flags and the owner are
        // set below. Starting with everything on makes a reset visible as false flags and an
        // owner_pid of 0 instead of 7.
        ResourceRenderQueueStore store = test::queue_of(c.items, true);
        store.paused = store.pause_requested = store.stop_requested = store.idle_mode = true;
        store.owner_pid = 7;
        const std::string text = json::to_compact(store);
        test::ScratchDir::write_at(*preview::render_queue_path_for_workspace(c.workspace), text);
        auto loaded = preview::load_workspace_render_queue(c.workspace);
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        std::vector<std::string> kept;
        for (const auto& item : loaded->items) kept.push_back(item.resource_id);
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(loaded->running, !c.reset);
        EXPECT_EQ(loaded->paused && loaded->pause_requested && loaded->stop_requested && loaded->idle_mode, !c.reset);
        EXPECT_EQ(loaded->owner_pid, c.reset ? 0u : 7u);
        // The cleaned store reaches the file only with a save.
        EXPECT_EQ(test::ScratchDir::read(*preview::render_queue_path_for_workspace(c.workspace)), text);
    }
    test::LibrarySandbox sandbox{"blender"};
    EXPECT_EQ(preview::load_workspace_render_queue("comfyui").error(), "渲染队列仅支持 Blender 和 3ds Max 管理器。");
    EXPECT_EQ(preview::render_queue_path_for_workspace("").error(), "渲染队列仅支持 Blender 和 3ds Max 管理器。");
    // A bare file name has no folder part, and the save refuses it as an invalid path.
    EXPECT_EQ(preview::save_render_queue_store(queue_lock(), "q.json", {}).error(), "渲染队列路径无效。");
}

// Every operation that takes the queue lock refuses a poisoned one, and the readers of the
// requests print that and answer no request.
TEST(RenderQueueLoad, PoisonedLockRefusesEveryOperation) {
    test::LibrarySandbox sandbox{"blender"};
    // The statement runs in a child process, so the poisoned lock cannot reach later tests. Failed
    // expectations in a child would not be reported, so the checks gather in ok and leave through
    // the exit code. The expected stderr text comes from render_stop_requested, which runs only if
    // the five checks before it held.
    EXPECT_EXIT(
        {
            preview::render_queue_file_lock().poison_for_test();
            const std::string busy = "渲染队列正在更新，请稍后重试。";
            auto copy = test::queue_of({});
            bool ok = preview::load_workspace_render_queue("blender").error() == busy &&
                      preview::refresh_runner_queue(copy, {}).error() == busy &&
                      preview::persist_runner_queue(copy, {}).error() == busy &&
                      preview::suspend_render_queue_at_item("a").error() == busy &&
                      preview::rebase_render_queue_stores(sandbox.library_root(), "a", "A", std::nullopt).error() == busy;
            ok = ok && !preview::render_stop_requested();
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "渲染队列正在更新，请稍后重试。\n");
}
