/*
 * These tests run consolidate_shared_library, which moves resources of shared categories such as
 * textures, sounds and HDR images out of the blender and max libraries into one shared library.
 * They lay out files, records, render queues and category stores under a scratch root, run the
 * call, and read everything back. Records, files and queue entries have to change together: when
 * two copies merge into one record, queues must follow to the id that survives. The last test
 * calls the two merging helpers directly, without a library.
 */
#include "library/root/workspace_consolidation.hpp"

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/folder_layout.hpp"
#include "library/library_db_support.hpp"
#include "library/root/library_layout.hpp"
#include "library/store/category_store.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_rows.hpp"
#include "records/json_codec.hpp"
#include "support/config_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::library;
using vantorel::test::ConfigSandbox;
using vantorel::test::ScratchDir;

// Only the path goes into the record; the file need not exist. The asset type stays "texture" when
// another category is passed, unless the caller changes it.
LocalResourceFile texture(const std::string& id, const fs::path& file, std::string category = "贴图") {
    auto record = test::make_record(id, std::move(category), "texture");
    record.file_path = file.string();
    record.file_type = "PNG";
    return record;
}

// A load error is reported as a test failure and yields an empty map, so a check for emptiness
// cannot hide it. If an id occurred twice, the first record would be kept.
std::map<std::string, LocalResourceFile> records_by_id(const fs::path& library_dir) {
    std::map<std::string, LocalResourceFile> by_id;
    auto records = load_library_records(library_dir);
    EXPECT_TRUE(records.has_value()) << (records ? "" : records.error());
    if (records)
        for (auto& record : *records) by_id.emplace(record.resource_id, std::move(record));
    return by_id;
}

// Paths are compared where a scan made the record, because its id is not known to the test.
std::set<std::string> files_of(const std::map<std::string, LocalResourceFile>& records) {
    std::set<std::string> files;
    for (const auto& [id, record] : records) files.insert(record.file_path);
    return files;
}

class Consolidation : public ::testing::Test {
protected:
    // The tests also spell these folders out as text below the scratch folder, as in
    // "root/vantorel/max", so both forms must stay in step.
    fs::path root() const { return scratch_ / "root"; }
    fs::path data() const { return root() / "vantorel"; }
    fs::path blender() const { return data() / "blender"; }
    fs::path max() const { return data() / "max"; }
    fs::path shared() const { return data() / "shared"; }

    void store(const fs::path& library_dir, const std::vector<LocalResourceFile>& records) {
        ASSERT_TRUE(store_resource_records(library_dir, records).has_value());
    }
    // Repeated ids and ids without a record are accepted, which the tests use to build queues that
    // need tidying.
    static void write_queue(const fs::path& workspace, const std::vector<std::string>& ids) {
        ResourceRenderQueueStore queue;
        for (const auto& id : ids) {
            ResourceRenderQueueItem item;
            item.resource_id = id;
            item.title = "T" + id;
            item.status = "pending";
            queue.items.push_back(item);
        }
        // The queue is written compact on purpose. A rewritten queue is indented, so the text
        // alone shows whether consolidation touched it.
        ScratchDir::write_at(base::render_queue_file_path(workspace), vantorel::json::to_compact(queue));
    }

    ConfigSandbox sandbox_;
    ScratchDir scratch_;
};

TEST_F(Consolidation, SharedResourcesMoveIntoTheSharedLibraryAndDuplicatesMerge) {
    // The two oak files have the same bytes in different subfolders and must merge. The two brick
    // files share a name but not their bytes, so both must survive.
    const fs::path oak_b = scratch_.write("root/vantorel/blender/Library/贴图/wood/oak.png", "oak bytes");
    const fs::path oak_m = scratch_.write("root/vantorel/max/Library/贴图/oak.png", "oak bytes");
    const fs::path oak_m_preview = scratch_.write("root/vantorel/max/Library/贴图/oak.preview.jpg", "preview");
    const fs::path brick_m = scratch_.write("root/vantorel/max/Library/贴图/brick.png", "max brick");
    scratch_.write("root/vantorel/shared/Library/贴图/brick.png", "shared brick");
    const fs::path sound = scratch_.write("outside/boom.wav", "boom");
    scratch_.write("root/vantorel/blender/Library/贴图/set/a.jpg", "a");

    auto b1 = texture("b1", oak_b);
    b1.tags = {"木"};
    // Zero stands for no known date here, so the merged record takes 20 from the duplicate.
    b1.created_at = 0;
    auto m1 = texture("m1", oak_m);
    // Merging appends what is new to the tags of b1: the blank one is dropped and 木 is already
    // there, which leaves 木, 旧.
    m1.tags = {"旧", " ", "木"};
    m1.favorite = true;
    m1.created_at = 20;
    m1.preview_path = oak_m_preview.string();
    auto s1 = texture("s1", sound, "音效");
    s1.asset_type = "audio";
    // This record names a folder instead of a file.
    auto folder = texture("f1", blender() / "Library" / "贴图" / "set");
    // A model is not a shared category, so this record has to stay with blender.
    auto model = test::make_record("model", "模型");
    store(blender(), {b1, s1, folder, model});
    store(max(), {m1, texture("m2", brick_m)});
    // With m1 replaced by b1 the list reads b1, x, b1, b1, and dropping repeats leaves b1, x. The
    // id x has no record and still keeps its place.
    write_queue(max(), {"m1", "x", "b1", "m1"});

    ASSERT_TRUE(consolidate_shared_library(root()).has_value());

    const auto shared_records = records_by_id(shared());
    // The subfolder wood comes from the blender copy, whose record survives the merge.
    const fs::path moved_oak = shared() / "Library" / "贴图" / "wood" / "oak.png";
    ASSERT_TRUE(shared_records.contains("b1"));
    const auto& oak = shared_records.at("b1");
    EXPECT_EQ(oak.file_path, moved_oak.string());
    EXPECT_TRUE(oak.favorite);
    EXPECT_EQ(oak.tags, (std::vector<std::string>{"木", "旧"}));
    EXPECT_EQ(oak.created_at, 20u);
    // The duplicate's preview came along beside the surviving file.
    EXPECT_EQ(oak.preview_path, (shared() / "Library" / "贴图" / "wood" / "oak.preview.jpg").string());
    EXPECT_EQ(ScratchDir::read(oak.preview_path), "preview");
    EXPECT_FALSE(shared_records.contains("m1"));

    // Different bytes under a taken name: a free name and a record of its own.
    ASSERT_TRUE(shared_records.contains("m2"));
    EXPECT_EQ(shared_records.at("m2").file_path, (shared() / "Library" / "贴图" / "brick-2.png").string());
    EXPECT_EQ(ScratchDir::read(shared() / "Library" / "贴图" / "brick.png"), "shared brick");
    EXPECT_EQ(ScratchDir::read(shared() / "Library" / "贴图" / "brick-2.png"), "max brick");
    // A record outside the workspace folders moves unchanged.
    ASSERT_TRUE(shared_records.contains("s1"));
    EXPECT_EQ(shared_records.at("s1"), s1);
    EXPECT_EQ(ScratchDir::read(sound), "boom");
    // The folder record is gone; what the folder holds is recorded in its new place.
    EXPECT_FALSE(shared_records.contains("f1"));
    EXPECT_TRUE(files_of(shared_records).contains((shared() / "Library" / "贴图" / "set" / "a.jpg").string()));
    // The file already in the shared library is recorded too.
    EXPECT_TRUE(files_of(shared_records).contains((shared() / "Library" / "贴图" / "brick.png").string()));

    // The path is the one make_record gave the model; the test sets none itself.
    EXPECT_EQ(files_of(records_by_id(blender())), std::set<std::string>{"/library/model.zip"});
    EXPECT_TRUE(records_by_id(max()).empty());
    // The emptied texture folders must be gone from both workspaces.
    for (const auto& workspace : {blender(), max()}) EXPECT_FALSE(fs::exists(workspace / "Library" / "贴图"));

    // The max queue points at the surviving id, once, and is written indented.
    const std::string queue_text = ScratchDir::read(base::render_queue_file_path(max()));
    const auto queue = vantorel::json::from_text<ResourceRenderQueueStore>(queue_text).value();
    std::vector<std::string> ids;
    for (const auto& item : queue.items) ids.push_back(item.resource_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"b1", "x"}));
    // Comparing the raw text with the indented form proves that the queue was written again.
    EXPECT_EQ(queue_text, serialize_resource_render_queue_store_pretty(queue));
}

TEST_F(Consolidation, AWorkspaceCopyOfAFileAlreadySharedIsMergedIntoIt) {
    const fs::path existing = scratch_.write("root/vantorel/shared/Library/HDR/sky.hdr", "sky");
    scratch_.write("root/vantorel/blender/Library/HDR/sky.hdr", "sky");
    // This time the surviving record is the one already in the shared library. It gains the
    // favorite flag from the workspace copy but keeps its own id.
    auto shared_sky = texture("shared-sky", existing, "HDR");
    auto blender_sky = texture("blender-sky", blender() / "Library" / "HDR" / "sky.hdr", "HDR");
    blender_sky.favorite = true;
    store(shared(), {shared_sky});
    store(blender(), {blender_sky});
    write_queue(blender(), {"blender-sky"});

    ASSERT_TRUE(consolidate_shared_library(root()).has_value());
    const auto shared_records = records_by_id(shared());
    ASSERT_EQ(shared_records.size(), 1u);
    EXPECT_TRUE(shared_records.at("shared-sky").favorite);
    // The equal file must not be added under a free name such as sky-2.hdr.
    EXPECT_EQ(ScratchDir::names_in(shared() / "Library" / "HDR"), std::set<std::string>{"sky.hdr"});
    // The quotes make the search match the complete id and not a part of a longer string.
    EXPECT_TRUE(ScratchDir::read(base::render_queue_file_path(blender())).find("\"shared-sky\"") != std::string::npos);
}

TEST_F(Consolidation, SubcategoryEntriesMoveIntoTheSharedStore) {
    scratch_.write("root/vantorel/blender/profiles/resource-categories.json",
                   R"({"categories":["模型","贴图"],"subcategories":{"贴图":["木纹","石材"],"贴图::照片":["木纹"],"模型":["椅子"]}})");
    scratch_.write("root/vantorel/shared/profiles/resource-categories.json",
                   R"({"categories":["贴图"],"subcategories":{"贴图":["石材"]}})");
    ASSERT_TRUE(consolidate_shared_library(root()).has_value());

    // The shared entry keeps its 石材 in front, gets 木纹 appended, and does not list 石材 twice. The
    // longer key 贴图::照片 moves along with its category.
    const auto shared_store = load_category_store(shared(), false);
    EXPECT_EQ(shared_store.subcategories.at("贴图"), (std::vector<std::string>{"石材", "木纹"}));
    EXPECT_EQ(shared_store.subcategories.at("贴图::照片"), std::vector<std::string>{"木纹"});
    // Entries of shared categories leave the workspace store, while those of 模型 remain.
    const auto own = load_category_store(blender(), false);
    EXPECT_FALSE(own.subcategories.contains("贴图"));
    EXPECT_FALSE(own.subcategories.contains("贴图::照片"));
    EXPECT_EQ(own.subcategories.at("模型"), std::vector<std::string>{"椅子"});
}

TEST_F(Consolidation, AWorkspaceWithNothingSharedKeepsItsRecords) {
    auto model = test::make_record("model", "模型");
    store(max(), {model});
    write_queue(max(), {"model"});
    const std::string queue_before = ScratchDir::read(base::render_queue_file_path(max()));
    const auto before = records_by_id(max());
    ASSERT_TRUE(consolidate_shared_library(root()).has_value());
    EXPECT_EQ(records_by_id(max()), before);
    EXPECT_TRUE(records_by_id(shared()).empty());
    // A byte comparison: the compact text would have turned indented if the queue had been saved
    // again without need.
    EXPECT_EQ(ScratchDir::read(base::render_queue_file_path(max())), queue_before) << "no id changed";
}

TEST_F(Consolidation, AnUnreadableDatabaseIsAnsweredAndLeftAlone) {
    // The texture gives a scan something to find, which is what could wrongly take the place of
    // the damaged database.
    scratch_.write("root/vantorel/blender/Library/贴图/oak.png", "oak");
    const fs::path database = scratch_.write("root/vantorel/blender/records/library.db", "this is no database at all");
    // Read as an empty legacy index, the database would be replaced by what a scan finds.
    const auto answered = consolidate_shared_library(root());
    ASSERT_FALSE(answered.has_value());
    // Only the start of the message is fixed; the rest is printed if the check fails.
    EXPECT_TRUE(answered.error().starts_with("初始化资源数据库失败：")) << answered.error();
    EXPECT_EQ(ScratchDir::read(database), "this is no database at all");
    // The error has to come before the first file is moved.
    EXPECT_TRUE(fs::exists(blender() / "Library" / "贴图" / "oak.png"));

    // The same failure must pass through the layout call, and without a marker, since that would
    // vouch for a consolidation that did not happen.
    EXPECT_FALSE(ensure_library_layout_cached(root()).has_value());
    EXPECT_EQ(ScratchDir::read(database), "this is no database at all");
    EXPECT_FALSE(fs::exists(layout_marker_path(root())));
}

TEST_F(Consolidation, TheLayoutMarkerFollowsASuccessfulConsolidation) {
    // No record is stored for this file. It must still be moved and then appear in the shared
    // library with a record.
    scratch_.write("root/vantorel/max/Library/贴图/oak.png", "oak");
    ASSERT_TRUE(ensure_library_layout_cached(root()).has_value());
    EXPECT_TRUE(fs::exists(layout_marker_path(root())));
    EXPECT_FALSE(fs::exists(max() / "Library" / "贴图"));
    EXPECT_EQ(files_of(records_by_id(shared())),
              std::set<std::string>{(shared() / "Library" / "贴图" / "oak.png").string()});
}

TEST(ConsolidationMerges, MergeResourceRecordAndQueueItems) {
    ScratchDir scratch;
    const fs::path there = scratch.write("there.jpg", "x");
    auto existing = test::make_record("keep");
    existing.tags = {"a"};
    // Dates: the missing 0 gives way to 7, while the 5 already set holds against 3.
    existing.created_at = 0;
    existing.downloaded_at = 5;
    // A path whose file is gone is replaced by the duplicate's. The thumbnail's file exists, so
    // that path is kept although the duplicate offers another.
    existing.preview_path = (scratch / "gone.jpg").string();
    existing.thumbnail_path = there.string();
    auto duplicate = test::make_record("other");
    // Tags compare by exact letter case: a is already known, A is added as a different tag, and
    // the empty one is skipped, giving a, b, A.
    duplicate.tags = {"b", "", "a", "A"};
    duplicate.created_at = 7;
    duplicate.downloaded_at = 3;
    duplicate.favorite = true;
    duplicate.preview_path = there.string();
    duplicate.thumbnail_path = (scratch / "also-there.jpg").string();
    // This file does not exist, so the path must not be taken over even though the kept record has
    // none.
    duplicate.render_preview_path = (scratch / "missing.jpg").string();
    duplicate.title = "Other title";
    merge_resource_record(existing, duplicate);
    EXPECT_EQ(existing.resource_id, "keep");
    EXPECT_EQ(existing.title, "Title keep");
    EXPECT_TRUE(existing.favorite);
    EXPECT_EQ(existing.tags, (std::vector<std::string>{"a", "b", "A"}));
    EXPECT_EQ(existing.created_at, 7u);
    EXPECT_EQ(existing.downloaded_at, 5u);
    EXPECT_EQ(existing.preview_path, there.string());
    EXPECT_EQ(existing.thumbnail_path, there.string());
    EXPECT_EQ(existing.render_preview_path, "");

    // The ids a, b, a, c shrink to a, b, c. The empty title on the first item shows that the
    // earlier a was kept and "second a" dropped.
    std::vector<ResourceRenderQueueItem> items(4);
    items[0].resource_id = "a";
    items[1].resource_id = "b";
    items[2].resource_id = "a";
    items[2].title = "second a";
    items[3].resource_id = "c";
    drop_repeated_queue_items(items);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].title, "");
    EXPECT_EQ(items[2].resource_id, "c");
}

}  // namespace
