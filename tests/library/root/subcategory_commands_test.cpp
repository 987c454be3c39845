/*
 * Checks the commands that create, rename, reorder and delete the tags of a resource category. A
 * tag can live in three places that have to agree: the category store, a folder on disk and the
 * records of the resources carrying it, so the tests look at all three after a change. Successful
 * edits answer with tag lists keyed by the category, or by category::section when a section is
 * given. One test sends the commands through the runner as JSON, and the last one calls the record
 * helpers directly on a plain vector.
 */
#include "library/root/subcategory_commands.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "library/root/register_commands.hpp"
#include "library/store/register_commands.hpp"
#include "library/tag_library_fixture.hpp"
#include "support/category_store_file.hpp"
#include "support/command_runner.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = vantorel::library;
namespace test = vantorel::test;
using vantorel::LocalResourceFile;
using test::refusal;
using test::ScratchDir;
using Names = std::vector<std::string>;

class SubcategoryCommands : public test::TagLibrary {
protected:
    fs::path materials() const { return sandbox_.active_dir() / "Library" / "材质"; }
    // An absent key gives an empty list, because at() would throw for a category that has no tags.
    Names tags(const std::string& key) const {
        const auto lists = lib::list_local_resource_subcategories();
        return lists.contains(key) ? lists.at(key) : Names{};
    }
};

TEST_F(SubcategoryCommands, CreatingTags) {
    // Names are cleaned before they are compared: the empty one becomes 未命名项目, a:b becomes a_b
    // since a colon cannot stand in a folder name, and the padded copy trims to the same a_b, so
    // four inputs yield three tags.
    const auto created = lib::add_subcategories("材质", {"", "a:b", " a:b", "木材"}, std::nullopt);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->at("材质"), (Names{"未命名项目", "a_b", "木材"}));
    for (const char* name : {"未命名项目", "a_b", "木材"}) EXPECT_TRUE(fs::is_directory(materials() / name)) << name;

    struct Case {
        const char* name;
        std::string category;
        Names names;
        std::optional<std::string> section;
        std::string answer;
    };
    // The limit counts characters, not bytes: 七个字的标签名 has seven characters and is refused,
    // although 未命名项目 already takes 15 bytes in UTF-8. The last two cases protect folders that sit
    // beside the tag folders, where an equal name would make both share one directory.
    const Case cases[] = {
        {"a seven-character name among valid ones", "模型", {"好", "七个字的标签名"}, "单体", "标签名称最多 6 个字"},
        {"a plug-in category", "插件", {"X"}, std::nullopt, "请选择模型、材质、贴图、HDR 或几何节点分类"},
        {"a user category", "我的", {"X"}, std::nullopt, "请选择模型、材质、贴图、HDR 或几何节点分类"},
        {"no name", "模型", {}, std::nullopt, "请输入筛选分类名称"},
        {"a reserved name", "模型", {"收藏"}, std::nullopt, "不能使用系统自带筛选分类名称"},
        {"an existing name", "材质", {"新", "木材"}, std::nullopt, "筛选分类「木材」已经存在"},
        {"a section folder's name", "模型", {"场景"}, std::nullopt, "此名称已用于左侧子分类，请使用其他标签名称。"},
        {"a renderer folder's name", "材质", {"V-Ray"}, std::nullopt, "此名称已用于左侧子分类，请使用其他标签名称。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal(lib::add_subcategories(c.category, c.names, c.section)), c.answer);
    }
    // A batch is all or nothing. 好 and 新 are valid and come before the refused name, yet neither
    // may get a folder, so the whole list has to be checked before the first one is created.
    EXPECT_FALSE(fs::exists(models() / "单体" / "好"));
    EXPECT_FALSE(fs::exists(materials() / "新"));
    EXPECT_EQ(tags("材质"), (Names{"未命名项目", "a_b", "木材"}));
}

TEST_F(SubcategoryCommands, RenamingMovesTheFolderAndTheRecordsAlong) {
    ASSERT_TRUE(lib::add_subcategories("模型", {"A", "B"}, "单体"));
    const auto managed = model("r1", models() / "单体" / "A", "A");
    // A linked resource lives outside the library, so a rename may change its tag but not its
    // path.
    auto linked = model("r2", sandbox_.library_root().parent_path() / "outside", "A");
    linked.import_mode = "link";
    store({managed, linked});

    // The refusals run first and must leave A in place, because the successful rename below still
    // depends on it.
    EXPECT_EQ(refusal(lib::rename_local_resource_subcategory("模型", "A", "B", "单体")), "这个筛选分类已经存在");
    EXPECT_EQ(refusal(lib::rename_local_resource_subcategory("模型", "未分类", "C", "单体")), "系统自带筛选分类不能重命名");
    EXPECT_EQ(refusal(lib::rename_local_resource_subcategory("模型", "Q", "C", "单体")), "分类不存在");
    // The old name is trimmed and the new one cleaned to c_d. It takes over A's position in the
    // list, so the order chosen by the user survives: A, B becomes c_d, B.
    const auto renamed = lib::rename_local_resource_subcategory("模型", " A ", "c:d", std::string("单体"));
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(renamed->at("模型::单体"), (Names{"c_d", "B"}));
    const fs::path folder = models() / "单体" / "c_d";
    EXPECT_TRUE(fs::exists(folder / "r1.zip"));
    EXPECT_FALSE(fs::exists(models() / "单体" / "A"));
    const auto r1 = stored("r1");
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->subcategory, "c_d");
    // Moving the folder alone would leave the record pointing at the old place, so the file and
    // preview paths are both rewritten.
    EXPECT_EQ(fs::path(r1->file_path), folder / "r1.zip");
    EXPECT_EQ(fs::path(r1->preview_path), folder / "r1.jpg");
    const auto r2 = stored("r2");
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->subcategory, "c_d");
    EXPECT_EQ(r2->file_path, linked.file_path);

    // A tag without a folder: the store and the records only.
    ASSERT_TRUE(lib::reorder_local_resource_subcategories("模型", {"Z"}, "单体"));
    // The file sits in B's folder while the record is tagged Z, so renaming Z must change the tag
    // and leave the path as it is.
    auto z = model("r3", models() / "单体" / "B", "Z");
    store({z});
    ASSERT_TRUE(lib::rename_local_resource_subcategory("模型", "Z", "Y", "单体"));
    EXPECT_FALSE(fs::exists(models() / "单体" / "Y"));
    EXPECT_EQ(stored("r3")->subcategory, "Y");
    EXPECT_EQ(stored("r3")->file_path, z.file_path);
}

TEST_F(SubcategoryCommands, ReorderingAddsNewNamesWithoutFolders) {
    ASSERT_TRUE(lib::add_subcategories("模型", {"A", "B"}, std::nullopt));
    // Traced: B stays first, the padded 新 is trimmed and added, the second B and the empty name
    // are skipped, and A, which the request left out, is appended so that no existing tag is lost.
    const auto ordered = lib::reorder_local_resource_subcategories(" 模型", {"B", " 新", "B", ""}, std::nullopt);
    ASSERT_TRUE(ordered) << ordered.error();
    EXPECT_EQ(ordered->at("模型"), (Names{"B", "新", "A"}));
    EXPECT_FALSE(fs::exists(models() / "新"));
    EXPECT_TRUE(test::read_category_store(sandbox_.active_dir()).initialized_subcategory_orders.contains("模型"));
    // A list that is empty once blanks are removed is refused instead of being taken as a request
    // for no change.
    EXPECT_EQ(refusal(lib::reorder_local_resource_subcategories("模型", {" "}, std::nullopt)), "筛选分类顺序不能为空");
}

TEST_F(SubcategoryCommands, DeletingWithoutContentsMovesResourcesToUncategorized) {
    ASSERT_TRUE(lib::add_subcategories("模型", {"A"}, "单体"));
    const fs::path tag = models() / "单体" / "A";
    const auto managed = model("r1", tag, "A");
    const fs::path outside = sandbox_.library_root().parent_path() / "outside";
    auto linked = model("r2", outside, "A");
    // The upper-case spelling shows that the import mode is compared without regard to case. Read
    // as a managed resource, this file would be moved into the library.
    linked.import_mode = "LINK";
    // Both folders hold a notes.txt, so moving the tag's contents has to pick a free name instead
    // of overwriting the older file.
    ScratchDir::write_at(tag / "notes.txt", "notes");
    ScratchDir::write_at(models() / "单体" / "未分类" / "notes.txt", "older notes");
    store({managed, linked});

    const auto info = lib::get_local_resource_subcategory_delete_info("模型", "A", std::string("单体"));
    ASSERT_TRUE(info) << info.error();
    EXPECT_TRUE(info->has_contents);

    const auto deleted = lib::delete_local_resource_subcategory("模型", "A", false, std::string("单体"));
    ASSERT_TRUE(deleted) << deleted.error();
    // Either outcome is accepted: the key is gone along with its last tag, or the list remains
    // without A. The contains test comes first because at() throws on a missing key.
    EXPECT_FALSE(deleted->contains("模型::单体") && std::ranges::find(deleted->at("模型::单体"), "A") != deleted->at("模型::单体").end());
    const fs::path uncategorized = models() / "单体" / "未分类";
    EXPECT_FALSE(fs::exists(tag));
    const auto r1 = stored("r1");
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->subcategory, "未分类");
    EXPECT_EQ(fs::path(r1->file_path), uncategorized / "r1.zip");
    EXPECT_TRUE(fs::exists(uncategorized / "r1.jpg"));
    // The moved file takes the suffix -2 and the one already there keeps its name and text.
    EXPECT_EQ(ScratchDir::read(uncategorized / "notes-2.txt"), "notes");
    EXPECT_EQ(ScratchDir::read(uncategorized / "notes.txt"), "older notes");
    // The linked resource loses its record even though contents were not to be deleted, but its
    // file outside the library is left alone.
    EXPECT_FALSE(stored("r2"));
    EXPECT_TRUE(fs::exists(linked.file_path));
}

TEST_F(SubcategoryCommands, DeletingWithContentsRemovesFoldersAndRecords) {
    ASSERT_TRUE(lib::add_subcategories("模型", {"A"}, std::nullopt));
    const auto in_category = model("r1", models() / "A", "A");
    // This resource sits in the same tag inside a section. Deleting without a section covers the
    // whole category, so this folder and record must go as well.
    const auto in_section = model("r2", models() / "场景" / "A", "A");
    store({in_category, in_section});
    const auto deleted = lib::delete_local_resource_subcategory("模型", "A", true, std::nullopt);
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_FALSE(fs::exists(models() / "A"));
    EXPECT_FALSE(fs::exists(models() / "场景" / "A"));
    // Only the tag's folder inside the section is removed; the section's own folder stays.
    EXPECT_TRUE(fs::is_directory(models() / "场景"));
    EXPECT_FALSE(stored("r1"));
    EXPECT_FALSE(stored("r2"));
}

TEST_F(SubcategoryCommands, ATagNamedLikeASectionNeverTouchesTheSectionFolder) {
    const auto scene = model("s1", models() / "场景" / "X", "X");
    store({scene});
    // Creating a tag with a section's name is refused, but reordering lets it into the store, so
    // deletion has to cope with a tag whose path would be the section folder.
    ASSERT_TRUE(lib::reorder_local_resource_subcategories("模型", {"场景"}, std::nullopt));
    const auto info = lib::get_local_resource_subcategory_delete_info("模型", "场景", std::nullopt);
    ASSERT_TRUE(info) << info.error();
    // The section folder does hold a file, yet it does not count as the tag's contents.
    EXPECT_FALSE(info->has_contents);
    // Contents are to be deleted here, the most destructive choice, and still only the tag's entry
    // may go: the file exists and the record compares equal to the one stored.
    const auto deleted = lib::delete_local_resource_subcategory("模型", "场景", true, std::nullopt);
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_TRUE(fs::exists(scene.file_path));
    EXPECT_EQ(stored("s1"), scene);
    EXPECT_EQ(refusal(lib::rename_local_resource_subcategory("模型", "X", "场景", std::nullopt)),
              "此名称已用于左侧子分类，请使用其他标签名称。");
}

TEST_F(SubcategoryCommands, DeleteQuestionAndRefusals) {
    // Asking about a tag that does not exist is no error; it simply has no contents. A blank name
    // or a category without tags is refused.
    const auto none = lib::get_local_resource_subcategory_delete_info("贴图", "无", std::nullopt);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_contents);
    EXPECT_EQ(refusal(lib::get_local_resource_subcategory_delete_info("插件", "A", std::nullopt)), "筛选分类无效");
    EXPECT_EQ(refusal(lib::get_local_resource_subcategory_delete_info("模型", " ", std::nullopt)), "筛选分类无效");
    EXPECT_EQ(refusal(lib::get_local_resource_subcategory_delete_info("模型", "收藏", std::nullopt)), "系统自带筛选分类不能删除");
    EXPECT_EQ(refusal(lib::delete_local_resource_subcategory("模型", "未分类", true, std::nullopt)), "系统自带筛选分类不能删除");
}

TEST_F(SubcategoryCommands, EveryCommandAnswersThroughTheRunner) {
    const test::CommandRunner runner([](vantorel::commands::CommandRegistry& registry) { lib::register_store_commands(registry); lib::register_root_commands(registry); });
    // On failure this returns a null value instead of parsing the error text, so the comparison at
    // the call fails without an exception from the parser.
    const auto ok = [&](const std::string& command, nlohmann::json args) {
        const auto answer = runner.call(command, std::move(args));
        EXPECT_TRUE(answer.ok) << command << ": " << answer.text;
        return answer.ok ? nlohmann::json::parse(answer.text) : nlohmann::json();
    };
    EXPECT_EQ(ok("create_local_resource_subcategory", {{"category", "模型"}, {"name", "A"}, {"section", "单体"}})["模型::单体"],
              (Names{"A"}));
    // A null section means the same as leaving the argument out, as the calls below do. They build
    // on each other: B, C becomes D, C, then C, D, and finally D.
    EXPECT_EQ(ok("create_local_resource_subcategories",
                 {{"category", "模型"}, {"names", {"B", "C"}}, {"section", nullptr}})["模型"],
              (Names{"B", "C"}));
    EXPECT_EQ(ok("rename_local_resource_subcategory", {{"category", "模型"}, {"oldName", "B"}, {"newName", "D"}})["模型"],
              (Names{"D", "C"}));
    EXPECT_EQ(ok("reorder_local_resource_subcategories", {{"category", "模型"}, {"subcategories", {"C"}}})["模型"],
              (Names{"C", "D"}));
    EXPECT_EQ(ok("get_local_resource_subcategory_delete_info", {{"category", "模型"}, {"name", "C"}}),
              nlohmann::json({{"hasContents", false}}));
    EXPECT_EQ(ok("delete_local_resource_subcategory", {{"category", "模型"}, {"name", "C"}, {"deleteContents", true}})["模型"],
              (Names{"D"}));
    EXPECT_EQ(ok("list_local_resource_subcategories", nlohmann::json::object())["模型"], (Names{"D"}));

    const auto r1 = model("r1", models() / "单体" / "A", "A");
    auto r2 = model("r2", sandbox_.library_root().parent_path() / "outside", "A");
    r2.import_mode = "link";
    r2.origin_path = r2.file_path;
    store({r1, r2});
    const auto moved = ok("move_local_resources_to_subcategory", {{"resourceIds", {"r1"}}, {"subcategory", "D"}});
    EXPECT_EQ(moved["undoItems"].size(), 1u);
    EXPECT_TRUE(moved.contains("snapshot"));
    // Adopting with mode move is recorded as a cut. The undo items are passed back unchanged to
    // the revert command, so the answer's format must also be valid as input.
    const auto adopted = ok("adopt_local_resources_to_workspace",
                            {{"resourceIds", {"r2"}}, {"subcategory", "D"}, {"mode", "move"}});
    ASSERT_EQ(adopted["undoItems"].size(), 1u);
    EXPECT_EQ(adopted["undoItems"][0]["kind"], "cut");
    const auto reverted = ok("revert_local_resource_adoption", {{"undoItems", adopted["undoItems"]}});
    EXPECT_EQ(reverted["undoItems"], nlohmann::json::array());
    // The revert has to put the file back at its original path outside the library.
    EXPECT_TRUE(fs::exists(r2.file_path));

    const auto stored_before = stored();
    // The item lacks required fields, so the call must fail while its arguments are read, before
    // any record or file is touched.
    const auto malformed = runner.call("revert_local_resource_adoption", {{"undoItems", {{{"resourceId", "r2"}}}}});
    EXPECT_EQ(malformed, vantorel::platform::Answer::failure(
                             "invalid args `undoItems` for command `revert_local_resource_adoption`: missing field `category`"));
    EXPECT_EQ(stored(), stored_before);
    runner.shell()->shutdown();
}

TEST(SubcategoryRecords, AreFoundAndRemovedByCategorySubcategoryAndSection) {
    const auto record = [](std::string id, std::string category, std::string subcategory, std::string renderer) {
        LocalResourceFile r;
        r.resource_id = std::move(id);
        r.category = std::move(category);
        r.subcategory = std::move(subcategory);
        r.renderer = std::move(renderer);
        return r;
    };
    // The entries differ by one detail each: v and v2 spell the same renderer differently, c has
    // another renderer, t has a leading space in its subcategory, and m belongs to another
    // category.
    const std::vector<LocalResourceFile> all{
        record("v", "材质", "木纹", "V-Ray"), record("c", "材质", "木纹", "corona"), record("t", "材质", " 木纹", "vray"),
        record("m", "模型", "木纹", ""), record("v2", "材质", "木纹", "vray"),
    };
    // Renderers match after their spelling is normalised, so V-Ray answers to vray. Categories are
    // compared exactly, and the leading space in the next check is enough to miss.
    EXPECT_TRUE(lib::record_in_subcategory(all[0], "材质", "木纹", "vray"));
    EXPECT_FALSE(lib::record_in_subcategory(all[0], " 材质", "木纹", ""));

    auto records = all;
    // Removal works in place and returns the removed ids. The records that stay keep their
    // relative order.
    EXPECT_EQ(lib::remove_records_in_subcategory(records, "材质", "木纹", "vray"), (std::set<std::string>{"v", "v2"}));
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].resource_id, "c");
    EXPECT_EQ(records[1].resource_id, "t");
    EXPECT_EQ(records[2].resource_id, "m");

    records = all;
    // An empty section acts as a wildcard, so c goes too, while t still stays because its
    // subcategory is not trimmed.
    EXPECT_EQ(lib::remove_records_in_subcategory(records, "材质", "木纹", ""), (std::set<std::string>{"v", "c", "v2"}));
    EXPECT_EQ(lib::remove_records_in_subcategory(records, "材质", "石材", ""), std::set<std::string>{});
}

}  // namespace
