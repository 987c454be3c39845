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

#include "preview/temp_file_sequence.hpp"
#include "records/json_codec.hpp"
#include "support/held_queue_lock.hpp"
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
        const std::uint64_t last = preview::TempFileSequence::next();  // the save draws the values after it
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
    const std::uint64_t last = preview::TempFileSequence::next();
    for (int i = 1; i <= 8; ++i) scratch.write(temp_name(usual, last + i), "held");
    auto saved = preview::save_render_queue_store(queue_lock(), target, one_item_store());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "无法分配渲染队列临时文件。");
    EXPECT_FALSE(fs::exists(target));
}
