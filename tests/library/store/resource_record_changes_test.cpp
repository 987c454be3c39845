/*
 * Checks the operations that change stored resources: renaming one or many, marking as common, and
 * deleting, both directly and through the command runner. Each test stores records with real files
 * through the TagLibrary fixture, calls an operation and then compares the answer, the stored
 * record, the files on disk and, for some deletions, the render queue. Several tests provoke a
 * failure halfway to pin down the order of steps and what remains afterwards. The replaceable
 * rename and remove calls are global and have to be reset, and the library lock is poisoned only
 * in a child process.
 */
#include "library/store/resource_record_changes.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "library/store/library_database.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/register_commands.hpp"
#include "library/store/resource_delete.hpp"
#include "library/store/resource_rename.hpp"
#include "library/tag_library_fixture.hpp"
#include "preview/files/preview_paths.hpp"
#include "preview/files/preview_states.hpp"
#include "preview/files/render_queue_store.hpp"
#include "support/command_runner.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = vantorel::library;
namespace preview = vantorel::preview;
namespace test = vantorel::test;
using vantorel::LocalResourceFile;
using vantorel::ResourceRenderQueueItem;
using vantorel::ResourceRenderQueueStore;
using test::refusal;
using test::ScratchDir;

// Adds to the tag library fixture what these tests share: records with chosen titles and file
// names, expected name lists, and access to the render queue of the blender workspace.
class RecordChanges : public test::TagLibrary {
protected:
    // The replaced rename call would outlive the test that set it. Resetting it here works even
    // when an ASSERT leaves that test early.
    ~RecordChanges() override { lib::set_rename_call_for_test({}); }

    fs::path folder() const { return models() / "单体" / "A"; }

    // A managed model with the given title whose files are named after the file stem.
    LocalResourceFile titled(const std::string& id, const std::string& title, const std::string& stem = "") const {
        // With no stem given, the files are named after the id. Id and title are then set
        // separately, so that a record's files can carry a different name from the record itself.
        auto record = model(stem.empty() ? id : stem, folder(), "A");
        record.resource_id = id;
        record.title = title;
        return record;
    }

    static std::vector<std::string> titles(const std::vector<LocalResourceFile>& records) {
        std::vector<std::string> out;
        for (const auto& record : records) out.push_back(record.title);
        return out;
    }

    // Names from the first to the last number inclusive, padded with zeros: prefix Tree, number 7
    // and width 3 give Tree007. The width must be no smaller than the digit count of the last
    // number, since the padding length would otherwise be negative.
    static std::vector<std::string> numbered(const std::string& prefix, int from, int to, int width) {
        std::vector<std::string> out;
        for (int n = from; n <= to; ++n) {
            std::string digits = std::to_string(n);
            out.push_back(prefix + std::string(width - static_cast<int>(digits.size()), '0') + digits);
        }
        return out;
    }

    fs::path queue_path() const { return *preview::render_queue_path_under_root(sandbox_.library_root(), "blender"); }

    // Replaces the whole stored queue with these ids. Saving asks for the held lock as an
    // argument, so it is taken first.
    void queue(const std::vector<std::string>& ids) const {
        auto lock = preview::render_queue_file_lock().lock();
        ASSERT_TRUE(lock);
        ResourceRenderQueueStore store;
        for (const auto& id : ids) {
            ResourceRenderQueueItem item;
            item.resource_id = id;
            item.title = id;
            store.items.push_back(item);
        }
        ASSERT_TRUE(preview::save_render_queue_store(*lock, queue_path(), store).has_value());
    }

    // A queue that cannot be loaded gives an empty list, just like an empty queue, so the tests
    // compare with a list that has an entry.
    std::vector<std::string> queued_ids() const {
        auto lock = preview::render_queue_file_lock().lock();
        auto store = preview::load_render_queue_store(*lock, queue_path(), "blender");
        std::vector<std::string> ids;
        if (store)
            for (const auto& item : store->items) ids.push_back(item.resource_id);
        return ids;
    }
};

// The batch takes the highest number already used with the prefix, goes on from there and hands
// out numbers in the order of the ids passed, after trimming them and dropping empty and repeated
// ones.
TEST_F(RecordChanges, BatchNumbersFollowTheExistingTitles) {
    struct Case {
        std::string prefix;
        std::vector<std::string> existing;  // titles of records that are not selected
        std::vector<std::string> ids;       // as passed
        std::vector<std::string> expected;  // titles in the order of the cleaned ids
    };
    std::vector<std::string> many;
    for (int i = 1; i <= 120; ++i) many.push_back("t" + std::to_string(i));
    std::vector<std::string> nine;
    for (int i = 1; i <= 9; ++i) nine.push_back("n" + std::to_string(i));
    // Scene: case is ignored, SCENE012 is the highest, so numbering starts at 13 and keeps its
    // three digits. Tree: neither "Tree" nor "Tree+5" counts as numbered, so it starts at 1, and
    // 120 names need three digits. Rock: nine names still get two digits, the smallest width.
    // Pair: the four ids shrink to a and b.
    const std::vector<Case> cases{
        {"Scene", {"scene7", "SCENE012", "Scene 3"}, {"s3", "s1", "s2"}, {"Scene013", "Scene014", "Scene015"}},
        {" Tree ", {"Tree", "Tree+5"}, many, numbered("Tree", 1, 120, 3)},
        {"Rock", {}, nine, numbered("Rock", 1, 9, 2)},
        {"Pair", {}, {"a", " a ", "", "b"}, {"Pair01", "Pair02"}},
    };
    // Runs on across the cases, because the records with existing titles are not deleted and their
    // ids must not repeat.
    int existing_index = 0;
    int case_index = 0;
    for (const auto& c : cases) {
        ++case_index;
        SCOPED_TRACE(c.prefix);
        std::vector<LocalResourceFile> records;
        for (const auto& title : c.existing) records.push_back(titled("e" + std::to_string(++existing_index), title));
        std::vector<std::string> cleaned;
        for (const auto& id : c.ids) {
            // Repeats by hand the cleaning expected from the batch; " a " is the one padded id in
            // the cases.
            const std::string trimmed = id == " a " ? "a" : id;
            if (trimmed.empty() || std::find(cleaned.begin(), cleaned.end(), trimmed) != cleaned.end()) continue;
            cleaned.push_back(trimmed);
            // The case number in the stem keeps the files of different cases apart, as all of them
            // share one folder.
            records.push_back(titled(trimmed, "old " + trimmed, "f" + std::to_string(case_index) + "-" + trimmed));
        }
        store(records);
        const auto answer = lib::rename_local_resources_batch(c.ids, c.prefix);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(titles(*answer), c.expected);
        for (std::size_t i = 0; i < cleaned.size(); ++i) {
            // The answer follows the cleaned ids, so positions can be compared one to one.
            EXPECT_EQ((*answer)[i].resource_id, cleaned[i]);
            EXPECT_EQ(fs::path((*answer)[i].file_path), folder() / (c.expected[i] + ".zip"));
            EXPECT_TRUE(fs::exists(folder() / (c.expected[i] + ".zip")));
            // The preview is renamed along with the resource file.
            EXPECT_TRUE(fs::exists(folder() / (c.expected[i] + ".jpg")));
            EXPECT_EQ(stored(cleaned[i])->title, c.expected[i]);
        }
        // Clean up so that the next prefix sees only its own titles.
        for (const auto& id : cleaned) ASSERT_TRUE(lib::delete_local_resource_file(id));
    }
}

// Each refusal has to come before the first change, so a and b are compared as whole records after
// every case.
TEST_F(RecordChanges, BatchRefusalsChangeNothing) {
    const auto a = titled("a", "a");
    const auto b = titled("b", "b");
    // The number is the largest a 64-bit unsigned integer can hold, so there is no next one. The
    // prefix is given as "scene", which still matches.
    const auto top = titled("top", "Scene18446744073709551615");
    store({a, b, top});
    struct Case {
        std::vector<std::string> ids;
        std::string prefix;
        std::string message;
    };
    // The first case has a blank prefix and also too few ids, and the message shows that the
    // prefix is checked first. " a " is the same id as "a", so the second case has one resource. A
    // single unknown id refuses the whole batch, even between two valid ones.
    const std::vector<Case> cases{
        {{"a"}, "   ", "请输入批量命名前缀。"},
        {{"a", " a "}, "Rock", "请至少选择两个资源后再批量重命名。"},
        {{"a", "b"}, "scene", "同前缀资源序号已达到上限。"},
        {{"a", "gone", "b"}, "Rock", "资源不存在或已被移动"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(refusal(lib::rename_local_resources_batch(c.ids, c.prefix)), c.message);
        EXPECT_EQ(stored("a"), a);
        EXPECT_EQ(stored("b"), b);
    }
}

// All new names are checked before the first file moves. Two kinds of clash are covered: with a
// file of another selected record, and with a file on disk that no record owns.
TEST_F(RecordChanges, BatchClashesAreFoundBeforeAnythingIsRenamed) {
    // Each file is named like the other's new name.
    const auto p = titled("p", "p", "Swap02");
    // p would become Swap01, which is q's present file, and q would become Swap02, which is p's.
    // Renaming one after the other would run into the other's file.
    const auto q = titled("q", "q", "Swap01");
    const auto r = titled("r", "r");
    const auto s = titled("s", "s");
    // s comes first in the ids passed below, so it would be given this very name.
    const fs::path taken = ScratchDir::write_at(folder() / "Taken01.zip", "someone else's");
    store({p, q, r, s});
    EXPECT_EQ(refusal(lib::rename_local_resources_batch({"p", "q"}, "Swap")),
              "批量重命名生成的名称与已选文件冲突，请更换命名前缀。");
    EXPECT_EQ(refusal(lib::rename_local_resources_batch({"s", "r"}, "Taken")), "同名文件已存在：" + taken.string());
    for (const auto& record : {p, q, r, s}) {
        EXPECT_EQ(stored(record.resource_id), record);
        EXPECT_TRUE(fs::exists(record.file_path));
        EXPECT_TRUE(fs::exists(record.preview_path));
    }
    EXPECT_EQ(ScratchDir::read(taken), "someone else's");
}

// The renames run one by one with no way back: a and b keep their new names, c fails, and d is not
// attempted.
TEST_F(RecordChanges, ABatchStopsAtTheFirstFailedRenameAndKeepsTheEarlierOnes) {
    store({titled("a", "a"), titled("b", "b"), titled("c", "c"), titled("d", "d")});
    // Stands in for the file rename: it refuses files whose stem is c and really moves the others,
    // so the earlier results can be checked on disk.
    lib::set_rename_call_for_test([](const fs::path& source, const fs::path& target) -> std::expected<void, std::string> {
        if (source.stem() == "c") return std::unexpected(std::string("refused"));
        std::error_code ec;
        fs::rename(source, target, ec);
        if (ec) return std::unexpected(ec.message());
        return {};
    });
    const auto answer = lib::rename_local_resources_batch({"a", "b", "c", "d"}, "Item");
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("refused"), std::string::npos) << answer.error();
    EXPECT_EQ(stored("a")->title, "Item01");
    EXPECT_EQ(stored("b")->title, "Item02");
    EXPECT_EQ(stored("c")->title, "c");
    EXPECT_EQ(stored("d")->title, "d");
    EXPECT_TRUE(fs::exists(folder() / "Item02.zip"));
    EXPECT_TRUE(fs::exists(folder() / "c.zip"));
    EXPECT_TRUE(fs::exists(folder() / "d.zip"));
}

// In the child process the bad title still gets its own message although the lock is poisoned, so
// the title is checked first. The valid title Elm gets as far as the lock and reports that; the
// batch, the common mark and the deletion fail too.
TEST_F(RecordChanges, RenameChecksTheTitleBeforeTheLock) {
    store({titled("a", "a")});
    const auto done = lib::rename_local_resource("a", " Oak ");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->title, "Oak");
    EXPECT_EQ(fs::path(done->file_path), folder() / "Oak.zip");
    // The answer is the record as stored, not a separate copy with other values.
    EXPECT_EQ(stored("a"), *done);
    // The lock stays poisoned for the rest of the process: a child process checks it.
    EXPECT_EXIT(
        {
            lib::resource_library_lock().poison_for_test();
            const auto bad = lib::rename_local_resource("a", "a/b");
            const auto locked = lib::rename_local_resource("a", "Elm");
            const bool ok = !bad && bad.error() == "资源名称不能包含 \\ / : * ? \" < > |" && !locked &&
                            locked.error() == "本地资源缓存正在更新" && !lib::rename_local_resources_batch({"a", "b"}, "x") &&
                            !lib::set_local_resource_common("a", true) && !lib::delete_local_resource_file("a");
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The caller gives just an id, and the operation finds the library itself: sky is kept in the
// shared library, mine in the workspace.
TEST_F(RecordChanges, TheCommonMarkGoesToTheLibraryHoldingTheRecord) {
    auto hdr = test::make_record("sky", "HDR", "hdr");
    auto mine = titled("mine", "mine");
    auto plugin = test::make_record("plug", "插件", "plugin");
    store({hdr, mine, plugin});
    auto shared = lib::set_local_resource_common(" sky ", true);
    ASSERT_TRUE(shared) << shared.error();
    EXPECT_TRUE(shared->favorite);
    // Reads the shared library directly, so the mark is known to be stored there and not just
    // returned.
    auto in_shared = lib::read_resource_record(sandbox_.shared_dir(), "sky");
    ASSERT_TRUE(in_shared);
    EXPECT_TRUE(in_shared->favorite);
    EXPECT_TRUE(lib::set_local_resource_common("mine", true).value().favorite);
    EXPECT_FALSE(lib::set_local_resource_common("mine", false).value().favorite);
    EXPECT_EQ(refusal(lib::set_local_resource_common("  ", true)), "请选择一个资源");
    EXPECT_EQ(refusal(lib::set_local_resource_common("plug", true)), "插件资源请使用常用插件");

    // A workspace database that cannot be read sends the change to the shared library.
    const fs::path db = lib::resource_database_path(sandbox_.active_dir());
    // The -wal and -shm files belong to the old database. They go with it, so that SQLite finds
    // nothing left over beside the new content.
    for (const char* name : {"library.db", "library.db-wal", "library.db-shm"}) fs::remove(db.parent_path() / name);
    ScratchDir::write_at(db, std::string(4096, 'x'));
    // Cached results of the old database would hide the damage.
    lib::invalidate_library_caches(sandbox_.active_dir());
    EXPECT_FALSE(lib::set_local_resource_common("sky", false).value().favorite);
    // mine was stored only in the workspace, so the search in the shared library ends with the
    // ordinary not-found message.
    EXPECT_EQ(refusal(lib::set_local_resource_common("mine", true)), "资源不存在或已被移动");
}

// For a managed resource the file, the preview, the stored record and the queue entry all go, and
// the neighbour elm keeps all of its own.
TEST_F(RecordChanges, DeletingAManagedResource) {
    const auto oak = titled("oak", "oak");
    const auto elm = titled("elm", "elm");
    store({oak, elm});
    queue({"oak", "elm"});
    ASSERT_TRUE(lib::delete_local_resource_file("oak"));
    EXPECT_FALSE(fs::exists(oak.file_path));
    EXPECT_FALSE(fs::exists(oak.preview_path));
    EXPECT_FALSE(stored("oak"));
    EXPECT_TRUE(fs::exists(elm.file_path));
    EXPECT_EQ(queued_ids(), std::vector<std::string>{"elm"});
    EXPECT_EQ(refusal(lib::delete_local_resource_file("oak")), "资源不存在或已被移动");
}

TEST_F(RecordChanges, DeletingALinkedResourceKeepsItsSource) {
    // Lies beside the library root and not in it, as the source of a link would.
    const fs::path outside = sandbox_.library_root().parent_path() / "outside";
    auto linked = model("linked", outside, "");
    linked.import_mode = " link ";
    store({linked});
    // Rendered previews are made for the resource and go with it, while the source and the preview
    // beside it stay.
    const auto render = preview::render_preview_paths("linked", "jpg");
    ScratchDir::write_at(render.thumbnail, "t");
    ScratchDir::write_at(render.preview, "p");
    ASSERT_TRUE(lib::delete_local_resource_file("linked"));
    EXPECT_TRUE(fs::exists(linked.file_path));
    EXPECT_TRUE(fs::exists(linked.preview_path));
    EXPECT_FALSE(fs::exists(render.thumbnail));
    EXPECT_FALSE(fs::exists(render.preview));
    EXPECT_FALSE(stored("linked"));
}

// A deleted link to a blend file is noted in a list of unlinked sources, but only once no other
// record points to that file. The blend files themselves stay.
TEST_F(RecordChanges, DeletingALinkedBlenderAssetRemembersItsBlendFileWhenNoOtherRecordUsesIt) {
    const fs::path outside = sandbox_.library_root().parent_path() / "outside";
    const fs::path shared_blend = ScratchDir::write_at(outside / "shared.blend", "blend");
    const fs::path own_blend = ScratchDir::write_at(outside / "own.blend", "blend");
    auto asset = [](const std::string& id, const fs::path& blend) {
        auto record = test::make_record(id);
        record.file_path = blend.string();
        record.import_mode = "link";
        record.blender_asset = vantorel::BlenderLibraryAsset{};
        return record;
    };
    store({asset("one", shared_blend), asset("two", shared_blend), asset("own", own_blend)});
    // two still uses shared.blend, so this deletion adds nothing to the list; deleting own adds
    // own.blend, which leaves one entry.
    ASSERT_TRUE(lib::delete_local_resource_file("one"));
    ASSERT_TRUE(lib::delete_local_resource_file("own"));
    const auto list = nlohmann::json::parse(ScratchDir::read(lib::blender_unlinked_sources_path()));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_NE(list[0].get<std::string>().find("own.blend"), std::string::npos);
    EXPECT_TRUE(fs::exists(shared_blend));
    EXPECT_TRUE(fs::exists(own_blend));
    EXPECT_TRUE(stored("two"));
}

// The order is files, then the stored record, then the queue. A failure stops there and leaves the
// later parts as they were.
TEST_F(RecordChanges, AFailedDeleteStepStopsTheLaterOnes) {
    const auto oak = titled("oak", "oak");
    store({oak});
    queue({"oak"});
    lib::set_remove_path_for_test([](const fs::path&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("busy"));
    });
    const auto answer = lib::delete_local_resource_file("oak");
    // Reset at once, before any check, because the fixture's destructor resets the rename call but
    // not this one.
    lib::set_remove_path_for_test({});
    EXPECT_EQ(refusal(answer), "无法删除 " + oak.file_path + "：busy");
    EXPECT_EQ(stored("oak"), oak);
    EXPECT_EQ(queued_ids(), std::vector<std::string>{"oak"});

    // The rows go before the queue: a queue that cannot be read leaves the record deleted.
    ScratchDir::write_at(queue_path(), "{not json");
    // The call reports an error for the queue although the record and its file are already gone.
    EXPECT_NE(refusal(lib::delete_local_resource_file("oak")), "<done>");
    EXPECT_FALSE(stored("oak"));
    EXPECT_FALSE(fs::exists(oak.file_path));
}

// Goes through command names and JSON arguments, so it covers the argument keys and the form of
// the answers in addition to the operations.
TEST_F(RecordChanges, EveryCommandAnswersThroughTheRunner) {
    store({titled("a", "a"), titled("b", "b")});
    const test::CommandRunner runner(lib::register_store_commands);
    // Gives back the parsed answer, or JSON null when the command failed. Deletion also answers
    // null on success, so it is the EXPECT in here that tells the two apart.
    auto ok = [&](const std::string& command, nlohmann::json args) {
        const auto answer = runner.call(command, std::move(args));
        EXPECT_TRUE(answer.ok) << command << ": " << answer.text;
        return answer.ok ? nlohmann::json::parse(answer.text) : nlohmann::json();
    };
    EXPECT_EQ(ok("rename_local_resource", {{"resourceId", "a"}, {"title", "Oak"}})["title"], "Oak");
    const auto batch = ok("rename_local_resources_batch", {{"resourceIds", {"a", "b"}}, {"prefix", "Elm"}});
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0]["title"], "Elm01");
    EXPECT_EQ(ok("set_local_resource_common", {{"resourceId", "b"}, {"favorite", true}})["favorite"], true);
    EXPECT_EQ(ok("delete_local_resource_file", {{"resourceId", "b"}}), nullptr);
    // A refusal has to arrive as a failed answer that still carries the message of the operation.
    const auto refused = runner.call("rename_local_resources_batch", {{"resourceIds", {"a"}}, {"prefix", "x"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.text.find("请至少选择两个资源后再批量重命名。"), std::string::npos);
}

}  // namespace
