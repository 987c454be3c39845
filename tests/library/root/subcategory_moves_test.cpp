/*
 * These tests run move_resources_to_subcategory on a library folder on disk. They write files,
 * store records that name them, call the move, and then compare the answer, the stored records and
 * the folders with each other. The last two tests swap in a move function that fails at a chosen
 * call, to see what is taken back. What they guard throughout is that a stored record and the
 * place of its file agree, whether the move succeeds, is refused or breaks off.
 */
#include "library/root/subcategory_moves.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_operations.hpp"
#include "library/store/category_store.hpp"
#include "library/store/resource_rename.hpp"
#include "library/tag_library_fixture.hpp"
#include "support/category_store_file.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = vantorel::library;
namespace test = vantorel::test;
using vantorel::LocalResourceFile;
using vantorel::LocalResourceMoveUndoItem;
using test::refusal;
using test::ScratchDir;

// Resets a test seam when the test ends, however it ends.
struct MoveSeamReset {
    ~MoveSeamReset() {
        // The installed functions capture locals of a test by reference, so one left in place
        // would be called with dead references by a later move.
        lib::set_move_call_for_test({});
        lib::set_resource_folder_move_for_test({});
    }
};

class SubcategoryMoves : public test::TagLibrary {};

TEST_F(SubcategoryMoves, FilesGoIntoTheTagFolderAndRecordsInPlaceStay) {
    const fs::path a = models() / "单体" / "A";
    const fs::path b = models() / "单体" / "B";
    const auto one = model("one", a, "A");
    const auto two = model("two", a, "A");
    const auto there = model("there", b, "B");
    store({one, two, there});

    // The list holds a padded id, an empty one and a repeated one, and the tag is padded too. Ids
    // and tag are trimmed, "one" counts once, and "there" yields no undo item because its file
    // already lies in B.
    const auto answer = lib::move_resources_to_subcategory({" two", "one", "", "one", "there"}, " B ", std::nullopt);
    ASSERT_TRUE(answer) << answer.error();
    std::vector<LocalResourceMoveUndoItem> expected_items;
    // An undo item holds the old tag A, not the new one. The expected order is one, two, although
    // the request names two first.
    for (const char* id : {"one", "two"})
        expected_items.push_back({.resource_id = id, .category = "模型", .subcategory = "A", .section = "单体",
                                  .kind = "move", .original_file_path = ""});
    EXPECT_EQ(answer->undo_items, expected_items);
    for (const char* id : {"one", "two"}) {
        SCOPED_TRACE(id);
        const auto record = stored(id);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->subcategory, "B");
        EXPECT_EQ(fs::path(record->file_path), b / (std::string(id) + ".zip"));
        EXPECT_EQ(fs::path(record->preview_path), b / (std::string(id) + ".jpg"));
        EXPECT_TRUE(fs::exists(record->file_path));
        EXPECT_TRUE(fs::exists(record->preview_path));
        EXPECT_FALSE(fs::exists(a / (std::string(id) + ".zip")));
    }
    EXPECT_EQ(stored("there"), there);
    // The tag must also be listed in the category store, under the category and the section joined
    // by "::".
    const auto tags = test::read_category_store(sandbox_.active_dir()).subcategories;
    ASSERT_TRUE(tags.contains("模型::单体"));
    EXPECT_NE(std::ranges::find(tags.at("模型::单体"), "B"), tags.at("模型::单体").end());
}

TEST_F(SubcategoryMoves, RefusalsComeBeforeAnythingMoves) {
    const fs::path a = models() / "单体" / "A";
    const auto one = model("one", a, "A");
    // A record of another category with a file of its own, needed for the refusal of a mixed
    // batch.
    auto texture = test::make_record("tex", "贴图", "texture");
    texture.file_path = ScratchDir::write_at(sandbox_.shared_dir() / "Library" / "贴图" / "t.png", "png").string();
    store({one, texture});
    // This folder has a seven-character name, one over the limit of six. It exists before the
    // call, which is what lets the last move of this test use the name.
    fs::create_directories(models() / "单体" / "七个字的标签名");
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        std::string subcategory;
        std::string answer;
    };
    // In the last row "one" is a valid id, yet the unknown "gone" beside it refuses the whole
    // batch.
    const Case cases[] = {
        {"no id", {" ", ""}, "B", "请先选择要移动的资源"},
        {"two categories", {"one", "tex"}, "B", "只能将同一资源类型的内容批量移动到其他标签"},
        {"blank tag", {"one"}, "  ", "目标标签无效"},
        {"a new seven-character tag", {"one"}, "七个字的新标签", "标签名称最多 6 个字"},
        {"an unknown id", {"one", "gone"}, "B", "资源不存在或已被移动"},
    };
    // Every refusal must leave the record and its file as they were, so the next case can start
    // from the same state.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal(lib::move_resources_to_subcategory(c.ids, c.subcategory, std::nullopt)), c.answer);
        EXPECT_EQ(stored("one"), one);
        EXPECT_TRUE(fs::exists(one.file_path));
    }
    // The refused tag must not leave an empty folder behind either.
    EXPECT_FALSE(fs::exists(models() / "单体" / "七个字的新标签"));

    // The same length passes for a tag whose folder exists. The section is given here instead of
    // being left to nullopt.
    const auto existing = lib::move_resources_to_subcategory({"one"}, "七个字的标签名", std::string("单体"));
    ASSERT_TRUE(existing) << existing.error();
    EXPECT_TRUE(fs::exists(models() / "单体" / "七个字的标签名" / "one.zip"));
}

TEST_F(SubcategoryMoves, AnAssetFolderMovesWholeAndRecordsInsideFollow) {
    const fs::path chair = models() / "单体" / "A" / "Chair";
    auto folder = model("chair", chair, "A");
    // The manifest lies directly in the chair folder, beside the files that have to travel with
    // it.
    folder.metadata_path = ScratchDir::write_at(chair / "meta.json", "{}").string();
    auto inside = model("inside", chair / "parts", "A");   // another record stored inside the folder
    auto other = test::make_record("other", "材质", "material");
    other.file_path = (chair / "mat.mat").string();        // of another category: rebased only
    other.subcategory = "X";
    const fs::path elsewhere = sandbox_.library_root() / "outside";
    auto linked = model("linked", elsewhere, "A");
    // A linked record changes its tag only: its file stays outside the library and its path is
    // kept.
    linked.import_mode = "link";
    store({folder, inside, other, linked});

    // Only two ids are asked for, but "inside" and "other" have files below the chair folder, so
    // their paths must change with it or they would name files that are gone.
    const auto answer = lib::move_resources_to_subcategory({"chair", "linked"}, "B", std::nullopt);
    ASSERT_TRUE(answer) << answer.error();
    const fs::path moved = models() / "单体" / "B" / "Chair";
    EXPECT_TRUE(fs::exists(moved / "chair.zip"));
    EXPECT_FALSE(fs::exists(chair));
    const auto chair_now = stored("chair");
    ASSERT_TRUE(chair_now);
    EXPECT_EQ(fs::path(chair_now->file_path), moved / "chair.zip");
    EXPECT_EQ(fs::path(chair_now->asset_directory), moved);
    EXPECT_EQ(chair_now->subcategory, "B");
    const auto inside_now = stored("inside");
    ASSERT_TRUE(inside_now);
    EXPECT_EQ(fs::path(inside_now->file_path), moved / "parts" / "inside.zip");
    EXPECT_EQ(inside_now->subcategory, "B");
    const auto other_now = stored("other");
    ASSERT_TRUE(other_now);
    EXPECT_EQ(fs::path(other_now->file_path), moved / "mat.mat");
    EXPECT_EQ(other_now->subcategory, "X");
    const auto linked_now = stored("linked");
    ASSERT_TRUE(linked_now);
    EXPECT_EQ(linked_now->file_path, linked.file_path);
    EXPECT_EQ(linked_now->subcategory, "B");
    EXPECT_TRUE(fs::exists(linked.file_path));

    // The undo list covers all four records, including the two that were not asked for. It is
    // sorted first because its order is not under test.
    std::vector<std::string> undone;
    for (const auto& item : answer->undo_items) {
        undone.push_back(item.resource_id);
        EXPECT_EQ(item.kind, "move");
        EXPECT_EQ(item.original_file_path, "");
    }
    std::ranges::sort(undone);
    EXPECT_EQ(undone, (std::vector<std::string>{"chair", "inside", "linked", "other"}));
}

TEST_F(SubcategoryMoves, AFailedMoveTakesTheEarlierMovesBack) {
    // Both rounds share one fixture, so the flag is added to folder names and ids: the first round
    // uses A0, B0 and m10, the second A1, B1 and m11.
    for (const bool way_back_fails : {false, true}) {
        SCOPED_TRACE(way_back_fails ? "the way back fails too" : "the way back works");
        const fs::path a = models() / "单体" / ("A" + std::to_string(way_back_fails));
        const fs::path b = models() / "单体" / ("B" + std::to_string(way_back_fails));
        std::vector<LocalResourceFile> records;
        for (const char* id : {"m1", "m2", "m3", "m4"})
            records.push_back(model(std::string(id) + std::to_string(way_back_fails), a, a.filename().string(), false));
        store(records);
        const MoveSeamReset reset;
        int calls = 0;
        lib::set_move_call_for_test([&](const fs::path& from, const fs::path& to) -> std::expected<void, std::string> {
            ++calls;
            // The counting rests on one move call per record: calls 1 and 2 move the first two
            // records and call 3 fails on the third. The fourth is never reached on the way out.
            if (calls == 3) {  // a copy between file systems that stops half-way
                ScratchDir::write_at(to, "partial");
                return std::unexpected(std::string("disk full"));
            }
            // Calls after the third belong to the way back, since the failure ends the forward
            // moves.
            if (way_back_fails && calls > 3) return std::unexpected(std::string("disk full"));
            return vantorel::base::move_path(from, to);
        });
        std::vector<std::string> ids;
        for (const auto& record : records) ids.push_back(record.resource_id);
        const auto answer = lib::move_resources_to_subcategory(ids, b.filename().string(), std::nullopt);
        EXPECT_FALSE(answer);
        for (std::size_t i = 0; i < records.size(); ++i) {
            SCOPED_TRACE(records[i].resource_id);
            const auto now = stored(records[i].resource_id);
            ASSERT_TRUE(now);
            EXPECT_TRUE(fs::exists(now->file_path));  // every record names its file
            // With a failing way back the first two files stay in B, and their records must then
            // name B. The third and fourth records have to equal what was stored at the start.
            const bool stays_moved = way_back_fails && i < 2;
            EXPECT_EQ(fs::path(now->file_path).parent_path(), stays_moved ? b : a);
            if (!stays_moved) {
                EXPECT_EQ(*now, records[i]);
            }
        }
        // The half-written file of the third record must be gone as well: left behind, it would
        // make the counts 3 and 1.
        EXPECT_EQ(ScratchDir::names_in(b).size(), way_back_fails ? 2u : 0u);
    }
}

TEST_F(SubcategoryMoves, AFailedFolderMoveTakesTheEarlierFolderBack) {
    const fs::path a = models() / "单体" / "A";
    std::vector<LocalResourceFile> records;
    for (const char* id : {"f1", "f2"}) {
        auto record = model(id, a / id, "A");
        // The record names the folder itself as its file, so the move goes through the folder seam
        // and not the file seam.
        record.file_path = (a / id).string();  // folder resources
        records.push_back(record);
    }
    store(records);
    const MoveSeamReset reset;
    int calls = 0;
    lib::set_resource_folder_move_for_test([&](const fs::path& from, const fs::path& to) -> std::expected<void, std::string> {
        // The first folder moves, the second fails, and later calls work again so that the first
        // can return.
        if (++calls == 2) return std::unexpected(std::string("disk full"));
        return vantorel::base::move_path(from, to);
    });
    EXPECT_EQ(refusal(lib::move_resources_to_subcategory({"f1", "f2"}, "B", std::nullopt)), "disk full");
    // Comparing whole records shows that no path or tag of the failed batch was kept.
    for (const auto& record : records) {
        EXPECT_EQ(stored(record.resource_id), record);
        EXPECT_TRUE(fs::is_directory(record.file_path));
    }
}

}  // namespace
