#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/process_state.hpp"
#include "library/file_records.hpp"
#include "library/record_store.hpp"
#include "library/resource_names.hpp"
#include "library/resource_rename.hpp"
#include "library/resource_rows.hpp"
#include "preview/render_queue_store.hpp"
#include "records/json_codec.hpp"
#include "support/library_sandbox.hpp"

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::library;

namespace {

void touch(const fs::path& path, const std::string& text = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

ResourceRenderQueueItem queued(const std::string& id, const std::string& title, const std::string& source) {
    ResourceRenderQueueItem item;
    item.resource_id = id;
    item.title = title;
    item.asset_type = "material";
    item.status = "pending";
    item.source_path = source;
    return item;
}

// A material Oak.mat in a section folder of the blender library, with its companions, stored and
// queued in both workspaces.
struct OakFixture {
    test::LibrarySandbox sandbox{"blender"};
    fs::path dir = sandbox.active_dir() / "materials";
    LocalResourceFile record;

    OakFixture() {
        touch(dir / "Oak.mat");
        touch(dir / "Oak.preview.jpg");
        touch(dir / "Oak.thumb.jpg");
        fs::create_directories(dir / "Oak.maps");
        touch(dir / "Oak" / "albedo.png");
        touch(dir / "Oakwood.jpg");
        record.resource_id = "oak-1";
        record.title = "Oak";
        record.category = "材质";
        record.asset_type = "material";
        record.file_path = (dir / "Oak.mat").string();
        record.preview_path = (dir / "Oak.preview.jpg").string();
        record.thumbnail_path = (dir / "Oak.thumb.jpg").string();
        EXPECT_TRUE(save_resource_records_by_library({record}).has_value());
        for (const char* workspace : {"blender", "max"}) {
            ResourceRenderQueueStore store;
            store.items.push_back(queued("oak-1", "Oak", record.file_path));
            store.items.push_back(queued("other", "Other", "/elsewhere"));
            EXPECT_TRUE(preview::save_render_queue_store(queue(workspace), store).has_value());
        }
    }
    ~OakFixture() { set_rename_call_for_test({}); }

    fs::path queue(const char* workspace) const {
        return *preview::render_queue_path_under_root(sandbox.library_root(), workspace);
    }
    std::vector<std::string> queue_titles(const char* workspace) const {
        auto store = preview::load_render_queue_store(queue(workspace), "blender");
        std::vector<std::string> titles;
        for (const auto& item : store->items) titles.push_back(item.title);
        return titles;
    }
};

}  // namespace

TEST(ResourceNames, ValidateResourceNameTable) {
    const std::string forbidden = "资源名称不能包含 \\ / : * ? \" < > |";
    std::string chinese_120;
    for (int i = 0; i < 120; ++i) chinese_120 += "橡";
    struct Case {
        std::string input;
        std::string value;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", "", "资源名称不能为空"},
        {"\u3000", "", "资源名称不能为空"},
        {"\u3000 Oak \t", "Oak", ""},
        {chinese_120, chinese_120, ""},
        {chinese_120 + "橡", "", "资源名称不能超过 120 个字符"},
        {"a\tb", "", forbidden},
        {"a\u0085b", "", forbidden},
        {"a\\b", "", forbidden}, {"a/b", "", forbidden}, {"a:b", "", forbidden},
        {"a*b", "", forbidden},  {"a?b", "", forbidden}, {"a\"b", "", forbidden},
        {"a<b", "", forbidden},  {"a>b", "", forbidden}, {"a|b", "", forbidden},
    };
    for (const auto& c : cases) {
        auto result = validate_resource_name(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(result.has_value()) << c.input;
            EXPECT_EQ(*result, c.value);
        } else {
            ASSERT_FALSE(result.has_value()) << c.input;
            EXPECT_EQ(result.error(), c.error) << c.input;
        }
    }
}

TEST(ResourceRename, FilePathForNewNameAndCompanionRules) {
    EXPECT_EQ(*file_path_for_new_name("/d/a.jpg", "Oak"), fs::path("/d/Oak.jpg"));
    EXPECT_EQ(*file_path_for_new_name("/d/a.jpg", "Oak.jpg"), fs::path("/d/Oak.jpg"));
    EXPECT_EQ(*file_path_for_new_name("/d/a.jpg", "Oak.JPG"), fs::path("/d/Oak.JPG.jpg"));
    EXPECT_EQ(*file_path_for_new_name("/d/a", "Oak.x"), fs::path("/d/Oak.x"));
    EXPECT_EQ(file_path_for_new_name("a.jpg", "Oak").error(), "资源文件路径无效");

    EXPECT_EQ(follow_moved_companion_path("/d/Oak.preview.jpg", "/d/Oak.mat", "/d/Elm.mat"), fs::path("/d/Elm.preview.jpg"));
    EXPECT_EQ(follow_moved_companion_path("/d/Oak", "/d/Oak.mat", "/d/Elm.mat"), std::nullopt);
    EXPECT_EQ(follow_moved_companion_path("/d/Oakwood.jpg", "/d/Oak.mat", "/d/Elm.mat"), std::nullopt);
    EXPECT_EQ(follow_moved_companion_path("/d/oak.jpg", "/d/Oak.mat", "/d/Elm.mat"), std::nullopt);
    EXPECT_EQ(follow_moved_companion_path("/e/Oak.jpg", "/d/Oak.mat", "/d/Elm.mat"), std::nullopt);
}

TEST(ResourceRename, CompanionsFollowAndQueuesOfBothWorkspacesLearnTheTitle) {
    OakFixture f;
    auto renamed = rename_resource("oak-1", "Elm");
    ASSERT_TRUE(renamed.has_value()) << renamed.error();
    for (const char* name : {"Elm.mat", "Elm.preview.jpg", "Elm.thumb.jpg", "Elm.maps", "Elm/albedo.png", "Oakwood.jpg"})
        EXPECT_TRUE(fs::exists(f.dir / name)) << name;
    for (const char* name : {"Oak.mat", "Oak.preview.jpg", "Oak.thumb.jpg", "Oak.maps", "Oak"})
        EXPECT_FALSE(fs::exists(f.dir / name)) << name;
    EXPECT_EQ(renamed->file_path, (f.dir / "Elm.mat").string());
    EXPECT_EQ(renamed->preview_path, (f.dir / "Elm.preview.jpg").string());
    auto stored = find_resource_record("oak-1");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->title, "Elm");
    EXPECT_EQ(stored->thumbnail_path, (f.dir / "Elm.thumb.jpg").string());
    EXPECT_EQ(f.queue_titles("blender"), (std::vector<std::string>{"Elm", "Other"}));
    EXPECT_EQ(f.queue_titles("max"), (std::vector<std::string>{"Elm", "Other"}));
}

TEST(ResourceRename, SameNameRenamesNothingButStoresAndQueues) {
    OakFixture f;
    auto renamed = rename_resource("oak-1", "Oak");
    ASSERT_TRUE(renamed.has_value()) << renamed.error();
    EXPECT_TRUE(fs::exists(f.dir / "Oak.mat"));
    EXPECT_EQ(renamed->slug, slugify_file_name("Oak"));
    auto again = rename_resource("oak-1", "oak");  // a case-only change goes ahead
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(fs::exists(f.dir / "oak.mat"));
    EXPECT_EQ(find_resource_record("oak-1")->title, "oak");
    EXPECT_EQ(f.queue_titles("max").front(), "oak");
}

TEST(ResourceRename, TakenCompanionNameStopsBeforeAnyRename) {
    OakFixture f;
    touch(f.dir / "Elm.thumb.jpg", "someone else");
    auto renamed = rename_resource("oak-1", "Elm");
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error(), "同名文件已存在：" + (f.dir / "Elm.thumb.jpg").string());
    EXPECT_TRUE(fs::exists(f.dir / "Oak.mat"));
    EXPECT_TRUE(fs::exists(f.dir / "Oak.preview.jpg"));
    EXPECT_EQ(read_text(f.dir / "Elm.thumb.jpg"), "someone else");
    EXPECT_EQ(find_resource_record("oak-1")->title, "Oak");
}

TEST(ResourceRename, FailureOnTheThirdOfFourRenamesPutsTheFirstTwoBack) {
    OakFixture f;
    fs::remove_all(f.dir / "Oak");  // four renames: file, preview, thumbnail, Oak.maps
    int calls = 0;
    set_rename_call_for_test([&calls](const fs::path& from, const fs::path& to) -> std::expected<void, std::string> {
        if (++calls == 3) return std::unexpected(std::string("injected"));
        fs::rename(from, to);
        return {};
    });
    auto renamed = rename_resource("oak-1", "Elm");
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error(), "重命名资源文件失败：injected");
    for (const char* name : {"Oak.mat", "Oak.preview.jpg", "Oak.thumb.jpg", "Oak.maps"})
        EXPECT_TRUE(fs::exists(f.dir / name)) << name;
    EXPECT_FALSE(fs::exists(f.dir / "Elm.mat"));
    EXPECT_FALSE(fs::exists(f.dir / "Elm.preview.jpg"));
}

TEST(ResourceRename, DamagedQueuePutsEverythingBack) {
    OakFixture f;
    touch(f.queue("max"), "{not json");
    auto renamed = rename_resource("oak-1", "Elm");
    ASSERT_FALSE(renamed.has_value());
    EXPECT_TRUE(renamed.error().starts_with("渲染队列文件已损坏，已保留原文件且未覆盖（" + f.queue("max").string() + "）："))
        << renamed.error();
    EXPECT_TRUE(fs::exists(f.dir / "Oak.mat"));
    EXPECT_TRUE(fs::exists(f.dir / "Oak.maps"));
    EXPECT_FALSE(fs::exists(f.dir / "Elm.mat"));
    auto stored = find_resource_record("oak-1");
    EXPECT_EQ(stored->title, "Oak");
    EXPECT_EQ(stored->file_path, (f.dir / "Oak.mat").string());
    EXPECT_EQ(f.queue_titles("blender").front(), "Oak");
    EXPECT_EQ(read_text(f.queue("max")), "{not json");
}

TEST(ResourceRename, AssetFolderCollisionBlenderEntryAndLinkedFolder) {
    test::LibrarySandbox sandbox{"blender"};
    const fs::path models = sandbox.active_dir() / "models";
    touch(models / "Chair" / "meta.json", R"({"name":"Chair"})");
    touch(models / "Chair" / "chair.blend");
    fs::create_directories(models / "Stool");
    LocalResourceFile asset;
    asset.resource_id = "chair";
    asset.title = "Chair";
    asset.category = "模型";
    asset.file_path = (models / "Chair" / "chair.blend").string();
    asset.metadata_path = (models / "Chair" / "meta.json").string();
    asset.asset_directory = (models / "Chair").string();
    LocalResourceFile entry;
    entry.resource_id = "entry";
    entry.title = "Entry";
    entry.category = "模型";
    entry.file_path = asset.file_path;
    entry.blender_asset = BlenderLibraryAsset{};
    LocalResourceFile linked;
    linked.resource_id = "linked";
    linked.title = "Linked";
    linked.category = "模型";
    linked.import_mode = "link";
    linked.file_path = (sandbox.config().root() / "outside" / "Kit").string();
    fs::create_directories(linked.file_path);
    ASSERT_TRUE(save_resource_records_by_library({asset, entry, linked}).has_value());

    auto taken = rename_resource("chair", "Stool");
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error(), "同名资源目录已存在：" + (models / "Stool").string());

    auto moved = rename_resource("chair", "Seat");
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_TRUE(fs::exists(models / "Seat" / "chair.blend"));
    EXPECT_EQ(moved->metadata_path, (models / "Seat" / "meta.json").string());
    EXPECT_NE(read_text(models / "Seat" / "meta.json").find("Seat"), std::string::npos);

    auto renamed_entry = rename_resource("entry", "Other");
    ASSERT_TRUE(renamed_entry.has_value());
    EXPECT_EQ(renamed_entry->title, "Other");
    EXPECT_EQ(renamed_entry->file_path, entry.file_path);

    auto renamed_link = rename_resource("linked", "Box");
    ASSERT_TRUE(renamed_link.has_value());
    EXPECT_TRUE(fs::exists(linked.file_path));
    EXPECT_EQ(renamed_link->file_path, linked.file_path);
}

TEST(ResourceMove, FreeNamesCollisionsAndAssetDirectory) {
    test::LibrarySandbox sandbox{"blender"};
    const fs::path from = sandbox.active_dir() / "a";
    const fs::path to = sandbox.active_dir() / "b";
    touch(from / "Oak.mat");
    touch(from / "Oak.jpg");
    touch(to / "Oak.mat", "taken");
    LocalResourceFile record;
    record.resource_id = "oak";
    record.file_path = (from / "Oak.mat").string();
    record.preview_path = (from / "Oak.jpg").string();
    record.asset_directory = from.string();

    LocalResourceFile same = record;
    EXPECT_TRUE(move_resource_into_folder(same, from).has_value());
    EXPECT_EQ(same.file_path, record.file_path);

    touch(to / "Oak-2.jpg", "taken");
    LocalResourceFile blocked = record;
    auto refused = move_resource_into_folder(blocked, to);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "目标标签中已存在同名文件：" + (to / "Oak-2.jpg").string());
    EXPECT_TRUE(fs::exists(from / "Oak.mat"));
    fs::remove(to / "Oak-2.jpg");

    auto moved = move_resource_into_folder(record, to);
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_EQ(record.file_path, (to / "Oak-2.mat").string());
    EXPECT_EQ(record.preview_path, (to / "Oak-2.jpg").string());
    EXPECT_EQ(record.asset_directory, to.string());
    EXPECT_EQ(read_text(to / "Oak.mat"), "taken");
    EXPECT_FALSE(fs::exists(from / "Oak.jpg"));

    touch(from / "Elm.mat");
    LocalResourceFile elsewhere;
    elsewhere.file_path = (from / "Elm.mat").string();
    elsewhere.asset_directory = sandbox.active_dir().string();
    ASSERT_TRUE(move_resource_into_folder(elsewhere, to).has_value());
    EXPECT_EQ(elsewhere.asset_directory, sandbox.active_dir().string());
}

TEST(ResourceMove, FailingMoveRollsBackWhatMoved) {
    test::LibrarySandbox sandbox{"blender"};
    const fs::path from = sandbox.active_dir() / "a";
    const fs::path to = sandbox.active_dir() / "b";
    touch(from / "Oak.mat");
    touch(from / "Oak.jpg");
    fs::create_directories(to);
    LocalResourceFile record;
    record.file_path = (from / "Oak.mat").string();
    record.preview_path = (from / "Oak.jpg").string();
    int calls = 0;
    fs::path failed_source;
    set_move_call_for_test([&](const fs::path& source, const fs::path& target) -> std::expected<void, std::string> {
        if (++calls == 2) {
            failed_source = source;
            return std::unexpected(std::string("disk full"));
        }
        fs::rename(source, target);
        return {};
    });
    auto moved = move_resource_into_folder(record, to);
    set_move_call_for_test({});
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error(), "移动 " + failed_source.string() + " 失败：disk full");
    EXPECT_TRUE(fs::exists(from / "Oak.mat"));
    EXPECT_TRUE(fs::exists(from / "Oak.jpg"));
    EXPECT_TRUE(fs::is_empty(to));
    EXPECT_EQ(record.file_path, (from / "Oak.mat").string());
}
