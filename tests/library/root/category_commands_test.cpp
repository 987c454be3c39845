/*
 * Runs the category operations against a temporary library and checks two things: the list or
 * message they answer, and what is left in the category store and the resource databases. A table
 * covers plain calls, with a new sandbox for each row. A fixture adds a workspace library and a
 * shared one, so that a rename can be followed into the records. The tests that damage a database
 * replace its files, drop the caches, and take the expected error from a direct load before they
 * call the function under test. The last test sends a chain of commands through the runner, where
 * each step builds on the list left by the one before.
 */
#include "library/root/category_commands.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "library/library_db_support.hpp"
#include "library/root/register_commands.hpp"
#include "library/store/category_store.hpp"
#include "library/store/library_caches.hpp"
#include "library/store/library_database.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/register_commands.hpp"
#include "library/store/resource_records.hpp"
#include "library/store/resource_rows.hpp"
#include "support/category_store_file.hpp"
#include "support/command_runner.hpp"
#include "support/library_records_fixture.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = vantorel::library;
namespace test = vantorel::test;
using vantorel::LocalResourceFile;
using test::LibrarySandbox;
using test::ScratchDir;
using Names = std::vector<std::string>;
using CategoryOutcome = std::expected<Names, std::string>;

// The lists a workspace answers before the user adds anything. Order counts, because the vectors
// are compared element by element. 插件 is found in the max list alone and 几何节点 in the blender list
// alone, which the cross-workspace rows depend on.
const Names max_categories = {"插件", "灵感", "贴图", "材质", "HDR", "模型"};
const Names blender_categories = {"灵感", "贴图", "材质", "几何节点", "HDR", "模型"};

// Takes the first list by value, so the shared constants stay unchanged. For example,
// plus(max_categories, {"B"}) gives seven names with B last, which is where added categories are
// expected.
Names plus(Names names, const Names& more) {
    names.insert(names.end(), more.begin(), more.end());
    return names;
}

// One row of the table. The call is stored as a function because it must run after the row's
// sandbox exists, not while the table is being built. The answer holds either the full list after
// the call or the refusal message.
struct Case {
    const char* name;
    const char* workspace;
    Names user_categories;  // created before the call
    std::function<CategoryOutcome()> call;
    CategoryOutcome answer;
};

TEST(CategoryCommands, AnswersAndRefusals) {
    const auto refused = [](const char* message) { return CategoryOutcome(std::unexpected(std::string(message))); };
    // Names are trimmed and compared with case: of "A", "a" and "A ", the third repeats the first
    // and is dropped, so two categories are added. A repeat inside the request is tolerated, but a
    // name already in the store refuses the whole request. A reorder may name just some
    // categories: the named ones come first in the given order, the rest follow in their old
    // order, and an unknown name is added.
    const Case cases[] = {
        {"create a workspace category", "max", {}, [] { return lib::add_categories({" 材质 "}); },
         refused("分类「材质」已经存在")},
        {"create names compared exactly", "blender", {}, [] { return lib::add_categories({"A", "a", "A "}); },
         plus(blender_categories, {"A", "a"})},
        {"create the first existing name", "blender", {"B"}, [] { return lib::add_categories({"C", "B"}); },
         refused("分类「B」已经存在")},
        {"create nothing", "max", {}, [] { return lib::add_categories({"", "  "}); }, refused("请输入分类名称")},
        {"delete a workspace category", "max", {}, [] { return lib::delete_local_resource_category("插件"); },
         refused("系统自带资源类型不能删除")},
        {"delete another workspace's category", "blender", {},
         [] { return lib::delete_local_resource_category("插件"); }, refused("分类不存在")},
        {"delete a blank name", "max", {}, [] { return lib::delete_local_resource_category(" "); },
         refused("分类名称无效")},
        {"delete a user category", "max", {"A", "B"}, [] { return lib::delete_local_resource_category(" A "); },
         plus(max_categories, {"B"})},
        {"rename to itself", "max", {"A"}, [] { return lib::rename_local_resource_category("A", " A"); },
         refused("这个分类已经存在")},
        {"rename a blank name", "max", {"A"}, [] { return lib::rename_local_resource_category("A", " "); },
         refused("分类名称无效")},
        {"rename a workspace category", "max", {}, [] { return lib::rename_local_resource_category("材质", "X"); },
         refused("系统自带资源类型不能重命名")},
        {"rename to a workspace category", "blender", {"A"},
         [] { return lib::rename_local_resource_category("A", "几何节点"); }, refused("不能使用系统自带资源类型名称")},
        {"rename an unknown category", "max", {}, [] { return lib::rename_local_resource_category("Z", "Y"); },
         refused("分类不存在")},
        {"rename keeps the place", "max", {"A", "B"}, [] { return lib::rename_local_resource_category("A", "C"); },
         plus(max_categories, {"C", "B"})},
        {"reorder one name", "max", {"A"}, [] { return lib::reorder_local_resource_categories({"模型"}); },
         Names{"模型", "插件", "灵感", "贴图", "材质", "HDR", "A"}},
        {"reorder with a new name", "blender", {}, [] { return lib::reorder_local_resource_categories({"新", "HDR"}); },
         Names{"新", "HDR", "灵感", "贴图", "材质", "几何节点", "模型"}},
        {"reorder nothing", "max", {}, [] { return lib::reorder_local_resource_categories({" ", ""}); },
         refused("分类顺序不能为空")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so categories created by one row cannot change the list
        // expected by the next.
        LibrarySandbox sandbox(c.workspace);
        if (!c.user_categories.empty()) {
            ASSERT_TRUE(lib::add_categories(c.user_categories).has_value());
        }
        // Any write that listing makes to the store happens before the snapshot is taken, so the
        // comparison after the call shows just what the call itself changed.
        ASSERT_TRUE(lib::list_local_resource_categories().has_value());
        const fs::path store = test::category_store_file(sandbox.active_dir());
        const std::string before = ScratchDir::read(store);
        const auto answer = c.call();
        EXPECT_EQ(answer, c.answer);
        // A success must answer exactly what was saved. A refusal must leave the file the same
        // byte for byte; for {"C", "B"} with B present, this proves that C was not stored before B
        // was rejected.
        if (answer) EXPECT_EQ(test::read_category_store(sandbox.active_dir()).categories, *answer);
        else EXPECT_EQ(ScratchDir::read(store), before);
    }
}

TEST(CategoryCommands, LegacyProjectCategoryIsAnsweredOnceThenDropped) {
    LibrarySandbox sandbox("max");
    const auto created = lib::add_categories({"我的项目"});
    // The creating call still answers seven names, but the listing right after it is back to the
    // six of the workspace. An answer that contains this name therefore doesn't mean that the
    // category stays.
    EXPECT_EQ(created, CategoryOutcome(plus(max_categories, {"我的项目"})));
    EXPECT_EQ(lib::list_local_resource_categories(), CategoryOutcome(max_categories));
}

TEST(CategoryCommands, ListingADamagedStoreKeepsItsBytesBeside) {
    LibrarySandbox sandbox("blender");
    const fs::path store = test::category_store_file(sandbox.make_workspace("blender"));
    // The text stops inside an open array, so it cannot be parsed as JSON. Listing is expected to
    // answer the workspace's own categories instead of an error.
    ScratchDir::write_at(store, "{\"categories\":[");
    EXPECT_EQ(lib::list_local_resource_categories(), CategoryOutcome(blender_categories));
    // Starts empty, so a missing copy fails the comparison below instead of passing as an empty
    // text.
    std::optional<std::string> kept;
    // The copy's name continues after the prefix with a part the test doesn't fix, so the folder
    // is searched by prefix.
    for (const auto& name : ScratchDir::names_in(store.parent_path()))
        if (name.starts_with("resource-categories.json.damaged-")) kept = ScratchDir::read(store.parent_path() / name);
    EXPECT_EQ(kept, "{\"categories\":[");
}

// ---------------------------------------------------------------------------------------------
// Renames and records

class CategoryRename : public ::testing::Test {
protected:
    // Leaves A and B in the store and both libraries created before each test body. The check is
    // an EXPECT because the ASSERT macros return from the function, which a constructor doesn't
    // allow.
    CategoryRename() {
        workspace_ = sandbox_.make_workspace("max");
        shared_ = sandbox_.make_shared();
        EXPECT_TRUE(lib::add_categories({"A", "B"}).has_value());
    }

    // Turns records into "id:category" texts, such as "w1:A", and sorts them so that the load
    // order doesn't matter. A failed load is reported as a test failure and gives an empty list.
    Names categories_of(const fs::path& library) {
        Names categories;
        auto records = lib::load_library_records(library);
        EXPECT_TRUE(records.has_value());
        if (records)
            for (const auto& record : *records) categories.push_back(record.resource_id + ":" + record.category);
        std::ranges::sort(categories);
        return categories;
    }

    // Declared before the paths, so it exists when the constructor body asks it for them, and it
    // is destroyed after them.
    LibrarySandbox sandbox_{"max"};
    fs::path workspace_, shared_;
};

TEST_F(CategoryRename, RecordsOfTheCategoryFollowBeforeTheStoreIsSaved) {
    test::store_records(workspace_, {test::make_record("w1", "A"), test::make_record("w2", "模型")});
    test::store_records(shared_, {test::make_record("s1", "贴图", "texture")});
    // The new name takes A's place ahead of B instead of moving to the end. In the records, w1
    // changes from A to 新A, while w2 and the shared s1 keep their categories.
    EXPECT_EQ(lib::rename_local_resource_category("A", "新A"), CategoryOutcome(plus(max_categories, {"新A", "B"})));
    EXPECT_EQ(categories_of(workspace_), (Names{"w1:新A", "w2:模型"}));
    EXPECT_EQ(categories_of(shared_), (Names{"s1:贴图"}));

    // A category no record uses changes the store alone.
    const auto rows_before = categories_of(workspace_);
    EXPECT_EQ(lib::rename_local_resource_category("B", "C"), CategoryOutcome(plus(max_categories, {"新A", "C"})));
    EXPECT_EQ(categories_of(workspace_), (Names{"w1:新A", "w2:模型"}));
}

TEST_F(CategoryRename, UnreadableWorkspaceDatabaseChangesNothing) {
    test::store_records(workspace_, {test::make_record("w1", "A")});
    test::store_records(shared_, {test::make_record("s1", "贴图", "texture")});
    const fs::path db = lib::resource_database_path(workspace_);
    // The write-ahead log and shared memory files are removed with the main file, so SQLite finds
    // no earlier pages beside the garbage. Removing a file that doesn't exist is not an error
    // here.
    for (const char* name : {"library.db", "library.db-wal", "library.db-shm"}) fs::remove(db.parent_path() / name);
    const std::string garbage(4096, 'x');
    ScratchDir::write_at(db, garbage);
    // Without this, the load below could be answered from records cached before the file was
    // replaced.
    lib::invalidate_library_caches(workspace_);
    // The error is taken from a real load, so the test requires the rename to pass it on unchanged
    // without fixing its wording here.
    const auto expected = lib::load_library_records(workspace_);
    ASSERT_FALSE(expected);
    const fs::path store = test::category_store_file(workspace_);
    const std::string store_before = ScratchDir::read(store);

    EXPECT_EQ(lib::rename_local_resource_category("A", "新A"), CategoryOutcome(std::unexpected(expected.error())));
    // The failed rename must not replace the unreadable file, touch the shared records or save the
    // new name. Otherwise the store would say 新A while the workspace's records still said A.
    EXPECT_EQ(ScratchDir::read(db), garbage);
    EXPECT_EQ(categories_of(shared_), (Names{"s1:贴图"}));
    EXPECT_EQ(ScratchDir::read(store), store_before);
}

// The child exits with 0 only if the rename is refused with the expected message. std::_Exit runs
// no destructors, so the child doesn't tear down the fixture's sandbox.
TEST_F(CategoryRename, PoisonedLibraryLock) {
    // The lock stays poisoned for the rest of a process, so this runs in a child process.
    EXPECT_EXIT(
        {
            lib::resource_library_lock().poison_for_test();
            const bool refused = lib::rename_local_resource_category("A", "C") ==
                                 CategoryOutcome(std::unexpected(std::string("本地资源缓存正在更新")));
            std::_Exit(refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------------
// The reporting read of both libraries

TEST(LoadActiveResourceRecords, MergesLikeTheListingAndReportsAFailedRead) {
    // The second pass damages the other library, because a failed read of either one has to be
    // reported.
    for (const bool shared_damaged : {false, true}) {
        SCOPED_TRACE(shared_damaged ? "shared" : "workspace");
        LibrarySandbox sandbox("max");
        const fs::path w = sandbox.make_workspace("max");
        const fs::path s = sandbox.make_shared();
        // The id "both" is stored in each library with a different category, so the category of
        // the merged record shows which copy was kept. Four stored records become three.
        test::store_records(w, {test::make_record("w1"), test::make_record("both", "模型")});
        test::store_records(s, {test::make_record("both", "贴图", "texture"), test::make_record("s1", "HDR", "hdri")});
        const auto loaded = lib::load_active_resource_records();
        ASSERT_TRUE(loaded) << loaded.error();
        const auto listed = lib::list_active_resource_records();
        ASSERT_EQ(loaded->size(), listed.size());
        for (std::size_t i = 0; i < listed.size(); ++i) {
            EXPECT_EQ((*loaded)[i].resource_id, listed[i].resource_id);
            EXPECT_EQ((*loaded)[i].category, listed[i].category);
        }
        // The shared copy of an id both libraries hold is the one kept, after the workspace's own.
        ASSERT_EQ(listed.size(), 3u);
        EXPECT_EQ(listed[0].resource_id, "w1");
        EXPECT_EQ(std::ranges::count_if(listed, [](const LocalResourceFile& r) { return r.resource_id == "both"; }), 1);
        // The category 贴图 belongs to the shared copy alone. Starting at the second element shows
        // that this copy was kept and that it comes after w1.
        EXPECT_NE(std::ranges::find_if(listed.begin() + 1, listed.end(),
                                       [](const LocalResourceFile& r) { return r.category == "贴图"; }),
                  listed.end());

        const fs::path damaged = shared_damaged ? s : w;
        const fs::path db = lib::resource_database_path(damaged);
        for (const char* name : {"library.db", "library.db-wal", "library.db-shm"})
            fs::remove(db.parent_path() / name);
        ScratchDir::write_at(db, std::string(4096, 'x'));
        lib::invalidate_library_caches(damaged);
        const auto expected = lib::load_library_records(damaged);
        ASSERT_FALSE(expected);
        // The other library is still readable, yet the whole load must fail with the damaged one's
        // error instead of answering half of the records. The decltype gives the error the
        // function's own return type, so the two can be compared.
        EXPECT_EQ(lib::load_active_resource_records(), decltype(lib::load_active_resource_records())(
                                                           std::unexpected(expected.error())));
    }
}

TEST(CategoryCommands, AnswerThroughTheRunner) {
    LibrarySandbox sandbox("max");
    const test::CommandRunner runner([](vantorel::commands::CommandRegistry& registry) { lib::register_store_commands(registry); lib::register_root_commands(registry); });
    // On failure the answer's text is a message and not a JSON list, so it isn't parsed. The empty
    // list returned instead also fails the caller's comparison.
    const auto list = [&](const std::string& command, nlohmann::json args) {
        const auto answer = runner.call(command, std::move(args));
        EXPECT_TRUE(answer.ok) << command << ": " << answer.text;
        return answer.ok ? nlohmann::json::parse(answer.text).get<Names>() : Names{};
    };
    EXPECT_EQ(list("list_local_resource_categories", nlohmann::json::object()), max_categories);
    EXPECT_EQ(list("create_local_resource_category", {{"name", "A"}}), plus(max_categories, {"A"}));
    EXPECT_EQ(list("create_local_resource_categories", {{"names", {"B", "C"}}}), plus(max_categories, {"A", "B", "C"}));
    EXPECT_EQ(list("rename_local_resource_category", {{"oldName", "A"}, {"newName", "D"}}),
              plus(max_categories, {"D", "B", "C"}));
    EXPECT_EQ(list("delete_local_resource_category", {{"name", "B"}}), plus(max_categories, {"D", "C"}));
    // The order before this call is the six workspace names, then D, then C. Naming C alone moves
    // it to the front and leaves D last.
    EXPECT_EQ(list("reorder_local_resource_categories", {{"categories", {"C"}}}),
              (Names{"C", "插件", "灵感", "贴图", "材质", "HDR", "模型", "D"}));
    EXPECT_EQ(runner.call("delete_local_resource_category", {{"name", "插件"}}),
              vantorel::platform::Answer::failure("系统自带资源类型不能删除"));
    runner.shell()->shutdown();
}

}  // namespace
