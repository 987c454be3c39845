/*
 * Checks how linked resources are adopted into the library's tag folders and how a cut is taken
 * back. The tests store records whose files lie outside the library, run the adoption by resource
 * id, then compare the answer, the record read back from the store and the files on disk. An
 * adoption that moves files answers with undo items, and the revert takes those items as its
 * input, so the revert tests have to adopt first.
 */
#include "library/store/resource_adoption.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/store/library_database.hpp"
#include "library/tag_library_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = vantorel::library;
namespace test = vantorel::test;
using vantorel::LocalResourceFile;
using vantorel::LocalResourceMoveUndoItem;
using test::refusal;
using test::ScratchDir;

class Adoption : public test::TagLibrary {
protected:
    // A sibling of the library root, so no path built on it counts as lying inside the library.
    fs::path outside() const { return sandbox_.library_root().parent_path() / "outside"; }

    // A linked model archive with its preview outside the library.
    LocalResourceFile linked(const std::string& id) const {
        // Status and issue are filled with values that an adoption must clear, and the origin
        // equals the file path, so a test can tell whether the origin survives the change of
        // file_path.
        auto record = model(id, outside(), "旧");
        record.import_mode = "link";
        record.import_status = "missing";
        record.import_issue = "issue";
        record.origin_path = record.file_path;
        return record;
    }
};

// Runs one record per mode through the adoption. Only "move" with its surrounding blanks trimmed
// takes the source away; "Move" and "cut" are not recognised and fall back to a copy.
TEST_F(Adoption, CopyOrMoveIntoTheTagFolder) {
    struct Case {
        const char* mode;
        bool moves;
    };
    int index = 0;
    for (const auto& c : {Case{"copy", false}, Case{" move ", true}, Case{"Move", false}, Case{"cut", false}}) {
        SCOPED_TRACE(c.mode);
        const std::string id = "r" + std::to_string(++index);
        const auto record = linked(id);
        store({record});
        // The id comes twice, once with a leading blank. Both name the same resource, so it is
        // adopted once and a move yields one undo item. The blanks around the tag are trimmed too,
        // which gives the folder 新.
        const auto answer = lib::adopt_local_resources_to_workspace({id, " " + id}, " 新 ", std::nullopt, c.mode);
        ASSERT_TRUE(answer) << answer.error();
        const fs::path folder = models() / "单体" / "新";
        const auto now = stored(id);
        ASSERT_TRUE(now);
        EXPECT_EQ(fs::path(now->file_path), folder / (id + ".zip"));
        EXPECT_EQ(fs::path(now->preview_path), folder / (id + ".jpg"));
        EXPECT_EQ(now->subcategory, "新");
        EXPECT_EQ(now->import_mode, c.moves ? "move" : "copy");
        EXPECT_EQ(now->import_status, "");
        EXPECT_EQ(now->import_issue, "");
        // The origin still names the outside path after file_path has changed.
        EXPECT_EQ(now->origin_path, record.file_path);
        EXPECT_EQ(now->file_size, fs::file_size(now->file_path));
        EXPECT_TRUE(fs::exists(now->file_path));
        EXPECT_TRUE(fs::exists(now->preview_path));
        EXPECT_EQ(fs::exists(record.file_path), !c.moves);
        EXPECT_EQ(fs::exists(record.preview_path), !c.moves);
        if (c.moves) {
            // The undo item keeps the old place: for r2 that is subcategory 旧 and the outside path
            // of r2.zip. Its kind is "cut" although the mode was "move". A copy leaves its source
            // where it was and has nothing to undo.
            const std::vector<LocalResourceMoveUndoItem> items{{.resource_id = id, .category = "模型", .subcategory = "旧",
                                                                .section = "单体", .kind = "cut",
                                                                .original_file_path = record.file_path}};
            EXPECT_EQ(answer->undo_items, items);
        } else {
            EXPECT_TRUE(answer->undo_items.empty());
        }
    }
}

// One failing resource turns the whole answer into an error, yet the remaining ones are still
// adopted and saved, so an error does not mean that nothing changed.
TEST_F(Adoption, PerResourceFailuresAreCollectedAndTheOthersAdopted) {
    auto managed = model("managed", models() / "单体" / "A", "A");
    managed.title = "托管";
    const auto one = linked("one");
    auto missing = linked("missing");
    missing.title = "丢失";
    fs::remove(missing.file_path);
    store({managed, one, missing});
    // An empty tag sends "one" to the folder 未命名项目. The managed record fails by title and stays as
    // it was stored.
    EXPECT_EQ(refusal(lib::adopt_local_resources_to_workspace({"managed", "one"}, "", std::nullopt, "move")),
              "「托管」已经是托管资源，不需要复制或剪切。");
    const auto now = stored("one");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->import_mode, "move");
    EXPECT_EQ(fs::path(now->file_path), models() / "单体" / "未命名项目" / "one.zip");
    EXPECT_EQ(stored("managed"), managed);

    // Failures are joined with "；" in the order of the ids. An unknown id is shown as it was
    // given, while a known record is shown by its title.
    EXPECT_EQ(refusal(lib::adopt_local_resources_to_workspace({"gone", "missing"}, "A", std::nullopt, "copy")),
              "资源不存在或已经移动：gone；「丢失」的源文件不存在：" + missing.file_path);
    // A blank id is dropped, which leaves an empty selection with a message of its own.
    EXPECT_EQ(refusal(lib::adopt_local_resources_to_workspace({" "}, "A", std::nullopt, "copy")),
              "请先选择要复制或剪切的资源");
}

// The plain record comes first in the selection and still stays put, so the whole selection has to
// be checked before the first file is moved.
TEST_F(Adoption, ABlenderAssetRefusesTheWholeSelection) {
    const auto one = linked("one");
    auto asset = linked("asset");
    // An empty asset value is enough; what counts is that the optional is set.
    asset.blender_asset = vantorel::BlenderLibraryAsset{};
    store({one, asset});
    EXPECT_EQ(refusal(lib::adopt_local_resources_to_workspace({"one", "asset"}, "A", std::nullopt, "move")),
              "这些资产共用 Blender 文件，请使用“合并 / 拆分资产文件”生成所需文件。");
    EXPECT_EQ(stored("one"), one);
    EXPECT_TRUE(fs::exists(one.file_path));
}

TEST_F(Adoption, AnUnreadableLibraryStopsBeforeAnyFileMoves) {
    const auto one = linked("one");
    store({one});
    const fs::path db = lib::resource_database_path(sandbox_.active_dir());
    // The -wal and -shm files go as well, because SQLite could otherwise use them together with
    // the replaced database.
    for (const char* name : {"library.db", "library.db-wal", "library.db-shm"}) fs::remove(db.parent_path() / name);
    ScratchDir::write_at(db, std::string(4096, 'x'));
    // Without this the call could be served from records cached earlier and never meet the damaged
    // file.
    lib::invalidate_library_caches(sandbox_.active_dir());
    EXPECT_NE(refusal(lib::adopt_local_resources_to_workspace({"one"}, "A", std::nullopt, "move")), "<done>");
    EXPECT_TRUE(fs::exists(one.file_path));
    EXPECT_FALSE(fs::exists(models() / "单体" / "A"));
}

TEST_F(Adoption, AMovedFolderResourceKeepsThePreviewInsideIt) {
    auto folder = linked("chair");
    const fs::path source = outside() / "Chair";
    // The record now names a folder, so the origin is set again below; linked() had taken it from
    // the old file path.
    folder.file_path = source.string();
    folder.preview_path = ScratchDir::write_at(source / "preview.png", "png").string();
    ScratchDir::write_at(source / "chair.blend", "blend");
    folder.blend_path = (source / "chair.blend").string();
    folder.origin_path = folder.file_path;
    store({folder});
    const auto answer = lib::adopt_local_resources_to_workspace({"chair"}, "A", std::nullopt, "move");
    ASSERT_TRUE(answer) << answer.error();
    const auto now = stored("chair");
    ASSERT_TRUE(now);
    // The folder keeps its own name under the tag folder. Paths inside it are rebased with it:
    // outside/Chair/preview.png becomes A/Chair/preview.png, not a separate file beside the
    // folder.
    const fs::path target = models() / "单体" / "A" / "Chair";
    EXPECT_EQ(fs::path(now->file_path), target);
    EXPECT_EQ(fs::path(now->preview_path), target / "preview.png");
    EXPECT_EQ(fs::path(now->blend_path), target / "chair.blend");
    EXPECT_TRUE(fs::exists(now->preview_path));
}

TEST_F(Adoption, AnHdrWithoutPreviewGetsTheGeneratedPairOrNone) {
    auto hdr = test::make_record("sky", "HDR", "hdr");
    hdr.title = "sky";
    hdr.file_path = ScratchDir::write_at(outside() / "sky.hdr", "not an image").string();
    // The named preview does not exist, so there is nothing to copy and a new one is tried. When
    // that fails, both paths are emptied, the stale thumbnail included, and the adoption still
    // succeeds.
    hdr.preview_path = (outside() / "gone.jpg").string();
    hdr.thumbnail_path = "stale";
    hdr.import_mode = "link";
    store({hdr});
    const auto answer = lib::adopt_local_resources_to_workspace({"sky"}, "A", std::nullopt, "copy");
    ASSERT_TRUE(answer) << answer.error();
    const auto now = stored("sky");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->preview_path, "");  // the generation failed on a file that is no image
    EXPECT_EQ(now->thumbnail_path, "");
    EXPECT_TRUE(fs::exists(now->file_path));
}

TEST_F(Adoption, RevertSendsACutBackAndLinksTheRecord) {
    auto record = linked("one");
    record.title = "一";
    store({record});
    const auto adopted = lib::adopt_local_resources_to_workspace({"one"}, "A", std::nullopt, "move");
    ASSERT_TRUE(adopted) << adopted.error();
    ASSERT_EQ(adopted->undo_items.size(), 1u);
    auto item = adopted->undo_items.front();
    const auto managed = stored("one");

    // Only items of kind "cut" with a non-blank original path can be reverted. When none is left
    // after this filter, the call is refused.
    auto move_item = item;
    move_item.kind = "move";
    auto blank_item = item;
    blank_item.original_file_path = "  ";
    EXPECT_EQ(refusal(lib::revert_local_resource_adoption({move_item, blank_item})), "没有可撤销的剪切操作");
    // The original path in the item has to agree with the record; otherwise the file and the
    // record stay as they are.
    auto elsewhere = item;
    elsewhere.original_file_path = (outside() / "elsewhere.zip").string();
    EXPECT_EQ(refusal(lib::revert_local_resource_adoption({elsewhere})), "「一」恢复失败：撤销信息与资源记录不一致");
    EXPECT_EQ(stored("one"), managed);
    EXPECT_FALSE(fs::exists(outside() / "elsewhere.zip"));

    // Subcategory and section are taken from the item, but its category is ignored: the record
    // keeps 模型.
    item.subcategory = "回";
    item.section = "场景";
    item.category = "unused";
    // The item of kind "move" is skipped here without failing the call, since a usable one stands
    // beside it.
    const auto reverted = lib::revert_local_resource_adoption({move_item, item});
    ASSERT_TRUE(reverted) << reverted.error();
    EXPECT_TRUE(reverted->undo_items.empty());
    const auto now = stored("one");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->file_path, record.file_path);
    // The preview returns as well, although the test gives the item only the original path of the
    // main file.
    EXPECT_EQ(now->preview_path, record.preview_path);
    EXPECT_TRUE(fs::exists(record.file_path));
    EXPECT_FALSE(fs::exists(managed->file_path));
    EXPECT_EQ(now->import_mode, "link");
    EXPECT_EQ(now->subcategory, "回");
    EXPECT_EQ(now->section, "场景");
    EXPECT_EQ(now->category, "模型");
    EXPECT_EQ(now->origin_path, record.file_path);
}

TEST_F(Adoption, RevertOfAMissingManagedFileNamesIt) {
    auto record = linked("one");
    record.title = "一";
    store({record});
    const auto adopted = lib::adopt_local_resources_to_workspace({"one"}, "A", std::nullopt, "move");
    ASSERT_TRUE(adopted) << adopted.error();
    const auto managed = stored("one");
    // With the managed file gone there is nothing to send back, and the error gives the path where
    // it was expected.
    fs::remove(managed->file_path);
    EXPECT_EQ(refusal(lib::revert_local_resource_adoption(adopted->undo_items)),
              "「一」的托管文件不存在：" + managed->file_path);
}

}  // namespace
