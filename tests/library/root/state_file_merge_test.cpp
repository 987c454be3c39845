/*
 * Checks merge_state_file, which folds the entries of a source JSON state file into a target file
 * of the same kind. The merge tests write one side under old and the other under new, pass source
 * before target, then read the target back. The result has three forms: true when entries were
 * merged into the target, false when there was nothing to do, and an error message when a side
 * cannot be used. Where the answer is false or an error, the tests also compare bytes to show that
 * an existing target stayed as it was. The last test covers the optional readers and the category
 * writer on their own.
 */
#include "library/root/state_file_merge.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_files.hpp"
#include "preview/files/preview_states.hpp"
#include "records/comfyui_records.hpp"
#include "records/json_codec.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::library;
using vantorel::test::ScratchDir;

template <class T>
fs::path write_json(const fs::path& path, const T& value) {
    return ScratchDir::write_at(path, vantorel::json::to_pretty(value));
}

template <class T>
T read_state_json(const fs::path& path) {
    // A parse failure is recorded with the non-fatal EXPECT because gtest's ASSERT macros only
    // work in functions returning void. The caller then gets a default T and fails on its own
    // checks instead of dereferencing a missing value.
    auto value = vantorel::json::from_text<T>(ScratchDir::read(path));
    EXPECT_TRUE(value.has_value()) << (value ? "" : value.error());
    return value ? *value : T{};
}

InstalledPlugin plugin_record(std::string id, std::string folder) {
    InstalledPlugin p;
    p.plugin_id = std::move(id);
    p.install_directory = std::move(folder);
    return p;
}

LocalResourceFile resource_record(std::string id, std::string file) {
    LocalResourceFile r;
    r.resource_id = std::move(id);
    r.file_path = std::move(file);
    return r;
}

ResourceRenderQueueItem item(std::string id, std::string status, std::string message = "") {
    ResourceRenderQueueItem i;
    i.resource_id = std::move(id);
    i.status = std::move(status);
    i.message = std::move(message);
    return i;
}

// Source and target paths differ only in their parent directory, so one file name serves both
// sides of a merge. gtest builds a new fixture object for each test, so scratch_ is not shared
// between them.
class StateFileMerge : public ::testing::Test {
protected:
    fs::path source(const std::string& name) const { return scratch_ / "old" / name; }
    fs::path target(const std::string& name) const { return scratch_ / "new" / name; }

    ScratchDir scratch_;
};

TEST_F(StateFileMerge, InstalledPluginsAreAddedUnlessTheirIdOrFolderIsTaken) {
    // The target's b has an empty folder on purpose: if empty folders counted as equal, b2 from
    // the source would be dropped for clashing with it.
    write_json(target("installed.json"), std::vector<InstalledPlugin>{plugin_record("a", "C:/plugins/a"),
                                                                       plugin_record("b", "")});
    write_json(source("installed.json"),
               std::vector<InstalledPlugin>{
                   plugin_record("a", "C:/elsewhere/a"),   // same id, other folder: dropped
                   plugin_record("x", "C:\\plugins\\a"),   // other id, same folder with backslashes: dropped
                   plugin_record("b2", ""),                // empty folder: compared by id only, added
                   plugin_record("c", "D:\\c"),            // new: added
                   plugin_record("c", "D:/other"),         // second entry with a key already added: dropped
                   plugin_record("d", "D:/c"),             // the folder of an entry added by this merge: dropped
               });
    ASSERT_EQ(merge_state_file(source("installed.json"), target("installed.json")).value(), true);
    std::vector<std::string> ids;
    // The order is part of the result: target entries stay in front, and accepted source entries
    // follow in source order, giving a, b, then b2, c.
    for (const auto& p : read_state_json<std::vector<InstalledPlugin>>(target("installed.json"))) ids.push_back(p.plugin_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "b2", "c"}));
    // Parsing the file and serialising it again must give the same bytes, which pins the
    // formatting as well as the content.
    EXPECT_EQ(ScratchDir::read(target("installed.json")),
              vantorel::json::to_pretty(read_state_json<std::vector<InstalledPlugin>>(target("installed.json"))))
        << "written indented by two spaces";
}

TEST_F(StateFileMerge, LegacyResourceListsMergeByIdAndFilePath) {
    write_json(target("resource-files.json"), LocalResourceFileStore{{resource_record("a", "D:/lib/a.zip")}});
    // Traced against the target's a at D:/lib/a.zip: a falls to its id, b to its path once
    // backslashes are read as slashes, c is kept because an empty path matches nothing, the first
    // d is new, and the second d falls to its id although its path x is unused.
    write_json(source("resource-files.json"),
               LocalResourceFileStore{{resource_record("a", "D:/lib/other.zip"), resource_record("b", "D:\\lib\\a.zip"),
                                       resource_record("c", ""), resource_record("d", "D:/lib/d.zip"), resource_record("d", "x")}});
    ASSERT_EQ(merge_state_file(source("resource-files.json"), target("resource-files.json")).value(), true);
    std::vector<std::string> ids;
    for (const auto& r : read_state_json<LocalResourceFileStore>(target("resource-files.json")).files)
        ids.push_back(r.resource_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "d"}));
}

TEST_F(StateFileMerge, RenderQueueItemsArrivePendingAndTheTargetKeepsItsRunState) {
    ResourceRenderQueueStore mine;
    mine.items = {item("a", "completed")};
    // running and engine hold different values on the two sides, so the checks after the merge can
    // tell which side won.
    mine.running = true;
    mine.paused = true;
    mine.owner_pid = 77;
    mine.options.engine = "cycles";
    ResourceRenderQueueStore old;
    // a is already in the target and the second b repeats an id just added, so two of these four
    // items are dropped. b was in the middle of rendering, a state that means nothing in another
    // queue, while c has a finished outcome worth keeping.
    old.items = {item("a", "pending"), item("b", "rendering", "working"), item("c", "failed", "broken"),
                 item("b", "pending")};
    old.running = false;
    old.options.engine = "eevee";
    write_json(target("resource-render-queue.json"), mine);
    write_json(source("resource-render-queue.json"), old);
    ASSERT_EQ(merge_state_file(source("resource-render-queue.json"), target("resource-render-queue.json")).value(),
              true);

    const auto merged = read_state_json<ResourceRenderQueueStore>(target("resource-render-queue.json"));
    // One target item plus two accepted source items makes three. This is an ASSERT because the
    // lines below index into the list.
    ASSERT_EQ(merged.items.size(), 3u);
    EXPECT_EQ(merged.items[1].resource_id, "b");
    // An interrupted item restarts cleanly: rendering becomes pending and its progress message is
    // cleared. A failed item keeps both its status and its message.
    EXPECT_EQ(merged.items[1].status, "pending");
    EXPECT_EQ(merged.items[1].message, "");
    EXPECT_EQ(merged.items[2].status, "failed");
    EXPECT_EQ(merged.items[2].message, "broken");
    EXPECT_TRUE(merged.running);
    EXPECT_TRUE(merged.paused);
    EXPECT_EQ(merged.owner_pid, 77u);
    EXPECT_EQ(merged.options.engine, "cycles");
    // The queue is written in compact form, unlike the indented plugin list, so the expected bytes
    // come from to_compact.
    EXPECT_EQ(ScratchDir::read(target("resource-render-queue.json")), vantorel::json::to_compact(merged))
        << "the queue's own writer";
}

TEST_F(StateFileMerge, CategoryStoresKeepTheTargetsOrderAndAppendTheSources) {
    LocalResourceCategoryStore mine;
    mine.categories = {"模型", "材质"};
    mine.subcategories = {{"模型", {"椅子", "桌子"}}};
    mine.sections = {{"模型", {{"s1", "一", ""}}}};
    mine.initialized_subcategory_orders = {"模型"};
    LocalResourceCategoryStore old;
    old.categories = {"贴图", "模型", "音效"};
    // One key exists on both sides and one only in the source, which covers joining two lists as
    // well as taking over a whole list.
    old.subcategories = {{"模型", {"灯", "椅子"}}, {"贴图", {"木纹"}}};
    old.sections = {{"模型", {{"s1", "改名", ""}, {"s2", "二", ""}}}, {"材质", {{"m", "金属", ""}}}};
    old.initialized_subcategory_orders = {"贴图"};
    old.retired_default_material_subcategory_scopes = {"材质::x"};
    write_json(target("resource-categories.json"), mine);
    write_json(source("resource-categories.json"), old);
    ASSERT_EQ(merge_state_file(source("resource-categories.json"), target("resource-categories.json")).value(),
              true);

    const auto merged = read_state_json<LocalResourceCategoryStore>(target("resource-categories.json"));
    // The shared 模型 keeps its first place in the target, and only the unknown 贴图 and 音效 are
    // appended, in source order.
    EXPECT_EQ(merged.categories, (std::vector<std::string>{"模型", "材质", "贴图", "音效"}));
    EXPECT_EQ(merged.subcategories.at("模型"), (std::vector<std::string>{"椅子", "桌子", "灯"}));
    EXPECT_EQ(merged.subcategories.at("贴图"), std::vector<std::string>{"木纹"});
    ASSERT_EQ(merged.sections.at("模型").size(), 2u);
    // Sections are matched by id, not by name: the source's s1 carries another name, yet the
    // target's name stays, and only s2 is added.
    EXPECT_EQ(merged.sections.at("模型")[0].name, "一");
    EXPECT_EQ(merged.sections.at("模型")[1].id, "s2");
    EXPECT_EQ(merged.sections.at("材质").size(), 1u);
    // These two fields are sets, so merging them is a plain union with no order to preserve.
    EXPECT_EQ(merged.initialized_subcategory_orders, (std::set<std::string>{"模型", "贴图"}));
    EXPECT_EQ(merged.retired_default_material_subcategory_scopes, std::set<std::string>{"材质::x"});
    EXPECT_EQ(ScratchDir::read(target("resource-categories.json")),
              serialize_local_resource_category_store_pretty(merged));
}

TEST_F(StateFileMerge, NothingIsMergedWithoutAKindOrBothSides) {
    // settings.json has no merge rule, so even two valid JSON objects are left alone and the
    // answer is false, not an error.
    scratch_.write("old/settings.json", "{\"a\":1}");
    scratch_.write("new/settings.json", "{\"b\":2}");
    EXPECT_EQ(merge_state_file(source("settings.json"), target("settings.json")).value(), false);
    EXPECT_EQ(ScratchDir::read(target("settings.json")), "{\"b\":2}");
    // The kind is the target's name, compared exactly.
    scratch_.write("new/Installed.json", "[]");
    EXPECT_EQ(merge_state_file(source("settings.json"), target("Installed.json")).value(), false);

    write_json(target("installed.json"), std::vector<InstalledPlugin>{plugin_record("a", "")});
    const std::string before = ScratchDir::read(target("installed.json"));
    // The source does not exist here, which counts as nothing to merge.
    EXPECT_EQ(merge_state_file(source("installed.json"), target("installed.json")).value(), false);
    EXPECT_EQ(ScratchDir::read(target("installed.json")), before);
    // With the arguments swapped it is the target that is missing. The merge must not create it,
    // so a false answer never stands for a plain copy.
    EXPECT_EQ(merge_state_file(target("installed.json"), source("installed.json")).value(), false);
    EXPECT_FALSE(fs::exists(source("installed.json")));
}

TEST_F(StateFileMerge, AnUnreadableSideAnswersItsMessageAndWritesNothing) {
    scratch_.write("old/resource-categories.json", "{not json");
    // The target is valid, so the failure can only come from the source, and the message has to
    // name the source's path.
    write_json(target("resource-categories.json"), LocalResourceCategoryStore{});
    const std::string before = ScratchDir::read(target("resource-categories.json"));
    const auto merged = merge_state_file(source("resource-categories.json"), target("resource-categories.json"));
    ASSERT_FALSE(merged.has_value());
    // Only the prefix is compared, since the text after it depends on the parser.
    EXPECT_TRUE(merged.error().starts_with("读取 " + source("resource-categories.json").string() + " 失败："))
        << merged.error();
    EXPECT_EQ(ScratchDir::read(target("resource-categories.json")), before);
}

TEST_F(StateFileMerge, APoisonedQueueLockRefusesTheQueueMerge) {
    write_json(target("resource-render-queue.json"), ResourceRenderQueueStore{});
    ResourceRenderQueueStore old;
    old.items = {item("a", "pending")};
    write_json(source("resource-render-queue.json"), old);
    const std::string before = ScratchDir::read(target("resource-render-queue.json"));
    // In a child process: the lock stays poisoned for good.
    EXPECT_EXIT(
        {
            preview::render_queue_file_lock().poison_for_test();
            const auto merged =
                merge_state_file(source("resource-render-queue.json"), target("resource-render-queue.json"));
            const bool refused = !merged && merged.error() == "渲染队列正在更新，请稍后重试。";
            std::_Exit(refused && ScratchDir::read(target("resource-render-queue.json")) == before ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(StateFileMerge, OptionalReadersAndTheCategoryWriter) {
    // A missing file is a successful read holding nullopt, which callers must keep apart from an
    // error. A directory at that path is treated the same way.
    EXPECT_EQ(read_optional_category_store_file(scratch_ / "missing.json").value(), std::nullopt);
    fs::create_directories(scratch_ / "folder.json");
    EXPECT_EQ(read_optional_render_queue_store_file(scratch_ / "folder.json").value(), std::nullopt);
    // This is well-formed JSON of the wrong shape, so it must be reported as an error and not be
    // taken for an absent store.
    scratch_.write("bad.json", "[1]");
    EXPECT_TRUE(read_optional_render_queue_store_file(scratch_ / "bad.json")
                    .error()
                    .starts_with("读取 " + (scratch_ / "bad.json").string() + " 失败："));

    LocalResourceCategoryStore store;
    store.categories = {"模型"};
    // Neither deep nor profiles exists yet, so the writer has to create the parent directories
    // itself.
    const fs::path path = scratch_ / "deep" / "profiles" / "resource-categories.json";
    ASSERT_TRUE(write_pretty_json_category_store_file(path, store).has_value());
    EXPECT_EQ(ScratchDir::read(path), serialize_local_resource_category_store_pretty(store));
    // The directory holds nothing but the final file, so no temporary file may be left beside it.
    EXPECT_EQ(ScratchDir::names_in(path.parent_path()), std::set<std::string>{"resource-categories.json"});
    EXPECT_EQ(read_optional_category_store_file(path).value()->categories, std::vector<std::string>{"模型"});
}

}  // namespace
