#include "preview/render_queue_store.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/temp_names.hpp"
#include "records/json_codec.hpp"
#include "support/held_queue_lock.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;
using namespace vantorel;

namespace {

using vantorel::test::queue_lock;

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
    return target.parent_path() / fmt::format(".{}.{}.{}.tmp", target.filename().string(), ::getpid(), n);
}

std::set<std::string> temporary_files(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& name : test::ScratchDir::names_in(folder))
        if (name.ends_with(".tmp")) names.insert(name);
    return names;
}

}  // namespace

// The save tries eight temporary names; names someone else holds are skipped and left alone.
TEST(RenderQueueSave, TakenTemporaryNames) {
    struct Case {
        int taken;
        bool saved;
    };
    for (const Case& c : {Case{7, true}, Case{8, false}}) {
        SCOPED_TRACE(c.taken);
        test::ScratchDir scratch;
        const fs::path target = scratch.write("profiles/resource-render-queue.json", "old");
        const std::uint64_t last = base::TempFileSequence::next();  // the save draws the values after it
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
        EXPECT_EQ(temporary_files(target.parent_path()).size(), static_cast<std::size_t>(c.taken));
        for (int i = 1; i <= c.taken; ++i) EXPECT_EQ(test::ScratchDir::read(temp_name(target, last + i)), "held");
    }
}

// A target that cannot be replaced (here a folder) fails the last step; the temporary file goes.
TEST(RenderQueueSave, FailedReplaceRemovesTheTemporaryFile) {
    test::ScratchDir scratch;
    const fs::path target = scratch / "profiles" / "resource-render-queue.json";
    scratch.write("profiles/resource-render-queue.json/keep.txt", "kept");
    auto saved = preview::save_render_queue_store(queue_lock(), target, one_item_store());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "原子替换渲染队列失败：" + std::error_code(EISDIR, std::generic_category()).message());
    EXPECT_EQ(test::ScratchDir::read(target / "keep.txt"), "kept");
    EXPECT_TRUE(temporary_files(target.parent_path()).empty());
}

// A target name that is not UTF-8 text gives its temporary file the queue file's usual name.
TEST(RenderQueueSave, NameThatIsNotTextUsesTheQueueFileName) {
    test::ScratchDir scratch;
    const fs::path target = scratch / "profiles" / "queue-\xff.json";
    const fs::path usual = scratch / "profiles" / "resource-render-queue.json";
    const std::uint64_t last = base::TempFileSequence::next();
    for (int i = 1; i <= 8; ++i) scratch.write(temp_name(usual, last + i), "held");
    auto saved = preview::save_render_queue_store(queue_lock(), target, one_item_store());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "无法分配渲染队列临时文件。");
    EXPECT_FALSE(fs::exists(target));
}

TEST(RenderQueueStore, LoadDamagedMaxCleaningAndSave) {
    test::LibrarySandbox sandbox{"max"};
    EXPECT_EQ(preview::render_queue_workspace(" BLENDER ").value(), "blender");
    EXPECT_EQ(preview::render_queue_workspace("comfyui").error(), "渲染队列仅支持 Blender 和 3ds Max 管理器。");
    const fs::path queue = *preview::render_queue_path_for_workspace("Max");
    auto empty = preview::load_render_queue_store(queue_lock(), queue, "max");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->options.resolution, 1024u);
    test::ScratchDir::write_at(queue, R"({"items":[{"resourceId":"a","title":"A","assetType":"material","status":"pending","message":""}]})");
    auto damaged = preview::load_render_queue_store(queue_lock(), queue, "max");
    ASSERT_FALSE(damaged.has_value());
    EXPECT_TRUE(damaged.error().starts_with("渲染队列文件已损坏，已保留原文件且未覆盖（" + queue.string() + "）："));
    test::ScratchDir::write_at(queue, R"({"running":true,"ownerPid":7,"items":[{"resourceId":"m","title":"M","assetType":" model","status":"pending","message":"","updatedAt":1}]})");
    auto cleaned = preview::load_render_queue_store(queue_lock(), queue, "max");
    ASSERT_TRUE(cleaned.has_value());
    EXPECT_TRUE(cleaned->items.empty());
    EXPECT_FALSE(cleaned->running);
    EXPECT_EQ(cleaned->owner_pid, 0u);
    EXPECT_EQ(preview::load_render_queue_store(queue_lock(), queue, "blender")->items.size(), 1u);
    ASSERT_TRUE(preview::save_render_queue_store(queue_lock(), queue, *cleaned).has_value());
    for (const auto& entry : fs::directory_iterator(queue.parent_path()))
        EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
    EXPECT_EQ(preview::save_render_queue_store(queue_lock(), "q.json", *cleaned).error(), "渲染队列路径无效。");
}

TEST(RenderQueueStore, RebaseTitlesAndFolderMovesInBothWorkspaces) {
    test::LibrarySandbox sandbox{"blender"};
    const fs::path root = sandbox.library_root();
    const fs::path blender = *preview::render_queue_path_under_root(root, "blender");
    const fs::path max = *preview::render_queue_path_under_root(root, "max");
    ASSERT_TRUE(preview::rebase_render_queue_stores(root, "a", "New", std::nullopt).has_value());
    EXPECT_FALSE(fs::exists(blender));
    EXPECT_FALSE(fs::exists(max));
    ResourceRenderQueueStore store;
    ResourceRenderQueueItem item;
    item.resource_id = "a";
    item.title = "Old";
    item.asset_type = "material";
    item.status = "pending";
    item.source_path = "/lib/Old/a.mat";
    store.items.push_back(item);
    ASSERT_TRUE(preview::save_render_queue_store(queue_lock(), blender, store).has_value());
    ASSERT_TRUE(preview::save_render_queue_store(queue_lock(), max, store).has_value());
    ASSERT_TRUE(preview::rebase_render_queue_stores(root, "a", "New", std::pair<fs::path, fs::path>("/lib/Old", "/lib/New"))
                    .has_value());
    for (const auto& path : {blender, max}) {
        auto loaded = preview::load_render_queue_store(queue_lock(), path, "blender");
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(loaded->items.at(0).title, "New");
        EXPECT_EQ(loaded->items.at(0).source_path, "/lib/New/a.mat");
    }
}
