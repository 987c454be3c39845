/*
 * Checks renaming a stored resource and moving it to another folder, where the files, the record,
 * the manifest name and the render queues of two workspaces have to change together or be put
 * back. Tests fill a sandbox library, run the operation under the library lock, and then inspect
 * disk, record and queues. Failures are provoked by a taken name, a damaged queue file, a poisoned
 * queue lock, or a replaced rename or move call. That replacement is global state, so it has to be
 * cleared before other code relies on the real call.
 */
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/store/file_records.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_names.hpp"
#include "library/store/resource_rename.hpp"
#include "library/store/resource_rows.hpp"
#include "preview/files/preview_states.hpp"
#include "preview/files/render_queue_store.hpp"
#include "records/json_codec.hpp"
#include "support/held_library_lock.hpp"
#include "support/held_queue_lock.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::library;

namespace {

// Runs the real validation, since rename_resource takes a ResourceName and not plain text. The
// result is dereferenced unchecked, so the text must be one that validation accepts.
ResourceName name_of(std::string_view text) { return *validate_resource_name(text); }

using vantorel::test::queue_lock;

using vantorel::test::library_lock;

void touch_at(const fs::path& path, const std::string& text = "x") { test::ScratchDir::write_at(path, text); }

std::string file_text(const fs::path& path) { return test::ScratchDir::read(path); }

// Parses with exceptions turned off, so broken JSON gives a discarded value that is no object.
// That, a missing name and a name that is not a string all give the unreadable marker, which then
// shows up in the failed comparison.
std::string manifest_name(const fs::path& path) {
    auto value = nlohmann::json::parse(file_text(path), nullptr, false);
    return value.is_object() && value.contains("name") && value["name"].is_string() ? value["name"].get<std::string>()
                                                                                     : "<unreadable>";
}

// A file replaced by a newly written one gets another inode number, while an untouched file keeps
// its own. Comparing before and after can thus show a rewrite that leaves equal content. Gives 0
// if stat fails.
ino_t inode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Clears the replaced rename call at the end of the scope, also when an ASSERT returns early, so a
// failing test does not leak its hook into the next one. An empty function brings the normal
// rename back.
struct RenameSeamReset {
    ~RenameSeamReset() { set_rename_call_for_test({}); }
};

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
    // Declared before dir, since members are initialised in declaration order and dir asks the
    // sandbox for its folder.
    test::LibrarySandbox sandbox{"blender"};
    fs::path dir = sandbox.active_dir() / "materials";
    LocalResourceFile record;

    // The record names the preview and the thumbnail, while the folders Oak.maps and Oak are
    // companions by name alone. Oakwood.jpg shares the first letters but not the stem and has to
    // stay. The checks are EXPECT, because gtest's ASSERT returns from the function and cannot be
    // used in a constructor.
    OakFixture() {
        touch_at(dir / "Oak.mat");
        touch_at(dir / "Oak.preview.jpg");
        touch_at(dir / "Oak.thumb.jpg");
        fs::create_directories(dir / "Oak.maps");
        touch_at(dir / "Oak" / "albedo.png");
        touch_at(dir / "Oakwood.jpg");
        record.resource_id = "oak-1";
        record.title = "Oak";
        record.category = "材质";
        record.asset_type = "material";
        record.file_path = (dir / "Oak.mat").string();
        record.preview_path = (dir / "Oak.preview.jpg").string();
        record.thumbnail_path = (dir / "Oak.thumb.jpg").string();
        EXPECT_TRUE(save_resource_records_by_library({record}).has_value());
        // Both queues get the resource and one unrelated item, so a test can see that a rename
        // retitles the first and leaves the second alone.
        for (const char* workspace : {"blender", "max"}) {
            ResourceRenderQueueStore store;
            store.items.push_back(queued("oak-1", "Oak", record.file_path));
            store.items.push_back(queued("other", "Other", "/elsewhere"));
            EXPECT_TRUE(preview::save_render_queue_store(queue_lock(), queue(workspace), store).has_value());
        }
    }
    ~OakFixture() { set_rename_call_for_test({}); }

    // Gives the resource a manifest Oak.meta.json beside its file, carrying the name.
    void add_manifest(const std::string& name) {
        touch_at(dir / "Oak.meta.json", nlohmann::json{{"name", name}, {"kind", "material"}}.dump());
        // The record is stored again because rename_resource is given an id and works from the
        // stored record. Other changes made to record beforehand are stored along with the path.
        record.metadata_path = (dir / "Oak.meta.json").string();
        EXPECT_TRUE(save_resource_records_by_library({record}).has_value());
    }
    // Rewrites both queues with the resource's item under another title.
    void set_queued_title(const std::string& title) {
        for (const char* workspace : {"blender", "max"}) {
            ResourceRenderQueueStore store;
            store.items.push_back(queued("oak-1", title, record.file_path));
            store.items.push_back(queued("other", "Other", "/elsewhere"));
            EXPECT_TRUE(preview::save_render_queue_store(queue_lock(), queue(workspace), store).has_value());
        }
    }

    fs::path queue(const char* workspace) const {
        return *preview::render_queue_path_under_root(sandbox.library_root(), workspace);
    }
    // Gives the titles in stored order. The loaded store is used unchecked, so the queue file must
    // be readable; the damaged queue test therefore asks for the blender titles and compares the
    // max file as text.
    std::vector<std::string> queue_titles(const char* workspace) const {
        auto store = preview::load_render_queue_store(queue_lock(), queue(workspace), "blender");
        std::vector<std::string> titles;
        for (const auto& item : store->items) titles.push_back(item.title);
        return titles;
    }
};

}  // namespace

TEST(ResourceNames, ValidateResourceNameTable) {
    const std::string forbidden = "资源名称不能包含 \\ / : * ? \" < > |";
    // The character takes three bytes in UTF-8, so this name has 120 characters but 360 bytes.
    // Accepting it, and refusing one more character, shows that the limit does not count bytes.
    std::string chinese_120;
    for (int i = 0; i < 120; ++i) chinese_120 += "橡";
    struct Case {
        std::string input;
        std::string value;
        std::string error;
    };
    // Trimming comes before the other checks: U+3000 alone ends as empty, and U+3000 before two
    // dots is refused as dots. A tab at the edge is trimmed, yet inside a name it is refused like
    // the control character U+0085. Three dots are an ordinary name.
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
        {".", "", "资源名称不能为 . 或 .."}, {"\u3000..", "", "资源名称不能为 . 或 .."}, {"...", "...", ""},
    };
    for (const auto& c : cases) {
        auto result = validate_resource_name(c.input);
        // An empty error marks a name that should be accepted; value then holds its trimmed form.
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
    // The old extension is appended unless the new name already ends in it. The comparison heeds
    // case, so Oak.JPG becomes Oak.JPG.jpg. A file without an extension takes the name whole, and
    // an old path without a folder is refused.
    EXPECT_EQ(*file_path_for_new_name("/d/a.jpg", name_of("Oak")), fs::path("/d/Oak.jpg"));
    EXPECT_EQ(*file_path_for_new_name("/d/a.jpg", name_of("Oak.jpg")), fs::path("/d/Oak.jpg"));
    EXPECT_EQ(*file_path_for_new_name("/d/a.jpg", name_of("Oak.JPG")), fs::path("/d/Oak.JPG.jpg"));
    EXPECT_EQ(*file_path_for_new_name("/d/a", name_of("Oak.x")), fs::path("/d/Oak.x"));
    EXPECT_EQ(file_path_for_new_name("a.jpg", name_of("Oak")).error(), "资源文件路径无效");

    // A companion follows when it lies in the same folder and its name is the stem Oak followed by
    // a dot and more; the part after the stem is kept. Oak without a suffix, Oakwood, lower-case
    // oak and a file in another folder give nullopt. The folder Oak still moves in the rename test
    // below, so it falls under another rule.
    EXPECT_EQ(follow_moved_companion_path("/d/Oak.preview.jpg", "/d/Oak.mat", "/d/Elm.mat"), fs::path("/d/Elm.preview.jpg"));
    EXPECT_EQ(follow_moved_companion_path("/d/Oak", "/d/Oak.mat", "/d/Elm.mat"), std::nullopt);
    EXPECT_EQ(follow_moved_companion_path("/d/Oakwood.jpg", "/d/Oak.mat", "/d/Elm.mat"), std::nullopt);
    EXPECT_EQ(follow_moved_companion_path("/d/oak.jpg", "/d/Oak.mat", "/d/Elm.mat"), std::nullopt);
    EXPECT_EQ(follow_moved_companion_path("/e/Oak.jpg", "/d/Oak.mat", "/d/Elm.mat"), std::nullopt);
}

TEST(ResourceRename, CompanionPlanKeysSourcesByTheirText) {
    // This folder is not expected to exist, so the planned moves have to come from the paths in
    // the record and not from what lies on disk.
    const fs::path d = "/vantorel-absent/d";
    LocalResourceFile record;
    record.file_path = (d / "Oak.mat").string();
    // The leading blank is missing from the expected key, so the path is trimmed before it is
    // planned. The render preview names the resource file itself and merges into its entry, and
    // Oakwood.jpg gets none, which leaves two moves from four paths.
    record.preview_path = " " + (d / "Oak.preview.jpg").string();
    record.thumbnail_path = (d / "Oakwood.jpg").string();
    record.render_preview_path = (d / "Oak.mat").string();
    using Plan = std::map<std::string, fs::path>;
    EXPECT_EQ(plan_companion_moves(record, d / "Oak.mat", d / "Elm.mat"),
              (Plan{{(d / "Oak.mat").string(), d / "Elm.mat"}, {(d / "Oak.preview.jpg").string(), d / "Elm.preview.jpg"}}));
    // Nothing moves, yet the file itself is always planned.
    EXPECT_EQ(plan_companion_moves(record, d / "Oak.mat", d / "Oak.mat"), (Plan{{(d / "Oak.mat").string(), d / "Oak.mat"}}));
    // A name that is not UTF-8 is keyed by its text with the replacement character.
    LocalResourceFile odd;
    odd.file_path = (d / "Oak\xff.mat").string();
    EXPECT_EQ(plan_companion_moves(odd, odd.file_path, d / "Elm.mat"),
              (Plan{{(d / "Oak\uFFFD.mat").string(), d / "Elm.mat"}}));
}

TEST(ResourceRename, CompanionsFollowAndQueuesOfBothWorkspacesLearnTheTitle) {
    OakFixture f;
    auto renamed = rename_resource(library_lock(), "oak-1", name_of("Elm"));
    ASSERT_TRUE(renamed.has_value()) << renamed.error();
    // Elm/albedo.png shows that the folder moved with its content, and Oakwood.jpg that a shared
    // prefix is not enough to follow.
    for (const char* name : {"Elm.mat", "Elm.preview.jpg", "Elm.thumb.jpg", "Elm.maps", "Elm/albedo.png", "Oakwood.jpg"})
        EXPECT_TRUE(fs::exists(f.dir / name)) << name;
    for (const char* name : {"Oak.mat", "Oak.preview.jpg", "Oak.thumb.jpg", "Oak.maps", "Oak"})
        EXPECT_FALSE(fs::exists(f.dir / name)) << name;
    EXPECT_EQ(renamed->file_path, (f.dir / "Elm.mat").string());
    EXPECT_EQ(renamed->preview_path, (f.dir / "Elm.preview.jpg").string());
    // The returned record and the stored one are checked separately, since a rename could answer
    // correctly and still store the old paths.
    auto stored = find_resource_record("oak-1");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->title, "Elm");
    EXPECT_EQ(stored->thumbnail_path, (f.dir / "Elm.thumb.jpg").string());
    EXPECT_EQ(f.queue_titles("blender"), (std::vector<std::string>{"Elm", "Other"}));
    EXPECT_EQ(f.queue_titles("max"), (std::vector<std::string>{"Elm", "Other"}));
}

// A name reaches rename_resource only through validate_resource_name, so a name that would leave
// the file's folder (or name the folder itself) stops before the disk or the record changes.
TEST(ResourceRename, NamesThatLeaveTheFolderNeverReachTheDisk) {
    const std::string forbidden = "资源名称不能包含 \\ / : * ? \" < > |";
    const std::string dots = "资源名称不能为 . 或 ..";
    struct Case {
        std::string name;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"../x", forbidden}, {"a/b", forbidden}, {"/abs", forbidden}, {".", dots}, {"..", dots}, {" .. ", dots},
    };
    OakFixture f;
    // These names fail in validation, so there is no ResourceName to pass on and rename_resource
    // is not called. The last case shows that blanks around two dots do not disguise them.
    for (const auto& c : cases) {
        auto checked = validate_resource_name(c.name);
        ASSERT_FALSE(checked.has_value()) << c.name;
        EXPECT_EQ(checked.error(), c.error) << c.name;
    }
    EXPECT_TRUE(fs::exists(f.dir / "Oak.mat"));
    auto stored = find_resource_record("oak-1");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->title, "Oak");
    EXPECT_EQ(stored->file_path, f.record.file_path);

    // Dots inside a longer name are an ordinary name.
    auto dotted = rename_resource(library_lock(), "oak-1", name_of("..Elm"));
    ASSERT_TRUE(dotted.has_value()) << dotted.error();
    EXPECT_EQ(dotted->file_path, (f.dir / "..Elm.mat").string());

    // Surrounding blanks are trimmed and the trimmed name is stored, as before.
    auto trimmed = rename_resource(library_lock(), "oak-1", name_of(" \u3000Elm\t"));
    // The file is called ..Elm.mat by now, so this second rename has to start from the path that
    // the first one stored.
    ASSERT_TRUE(trimmed.has_value()) << trimmed.error();
    EXPECT_TRUE(fs::exists(f.dir / "Elm.mat"));
    EXPECT_EQ(find_resource_record("oak-1")->title, "Elm");
}

// The settings name another root while the files are being renamed: the record is stored and
// the queues are retitled under the root read at the start, and nothing appears under the other.
TEST(ResourceRename, SettingsChangedMidwayLeaveTheRenameInItsFirstRoot) {
    OakFixture f;
    const fs::path other_root = f.sandbox.config().root() / "other-library";
    // The hook changes the settings before it does the real rename, so from the first file on they
    // name the other root. Code that read them again after this point would save the record or the
    // queues there.
    set_rename_call_for_test([&](const fs::path& source, const fs::path& target) -> std::expected<void, std::string> {
        f.sandbox.name_other_root(other_root, "max");
        std::error_code ec;
        fs::rename(source, target, ec);
        if (ec) return std::unexpected(ec.message());
        return {};
    });
    auto renamed = rename_resource(library_lock(), "oak-1", name_of("Elm"));
    ASSERT_TRUE(renamed.has_value()) << renamed.error();
    EXPECT_TRUE(fs::exists(f.dir / "Elm.mat"));
    // The folder is named explicitly, because the settings now point at the other root and
    // find_resource_record is given no folder.
    auto stored = load_library_records(f.sandbox.active_dir());
    ASSERT_TRUE(stored.has_value()) << stored.error();
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(stored->front().title, "Elm");
    EXPECT_EQ(stored->front().file_path, (f.dir / "Elm.mat").string());
    EXPECT_EQ(f.queue_titles("blender"), (std::vector<std::string>{"Elm", "Other"}));
    EXPECT_EQ(f.queue_titles("max"), (std::vector<std::string>{"Elm", "Other"}));
    // Even an empty folder there would show that some step had looked up the root again.
    EXPECT_FALSE(fs::exists(other_root));
}

TEST(ResourceRename, SameNameRenamesNothingButStoresAndQueues) {
    OakFixture f;
    // The title has to be set before add_manifest, which stores the record. Record, manifest and
    // queues then agree on Old title while the file is called Oak.mat.
    f.record.title = "Old title";
    f.add_manifest("Old title");
    f.set_queued_title("Old title");
    // The new name gives the path that the file already has, so no file moves, but title, slug,
    // manifest and queues still have to be brought up to date.
    auto renamed = rename_resource(library_lock(), "oak-1", name_of("Oak"));
    ASSERT_TRUE(renamed.has_value()) << renamed.error();
    EXPECT_TRUE(fs::exists(f.dir / "Oak.mat"));
    EXPECT_TRUE(fs::exists(f.dir / "Oak.maps"));
    EXPECT_EQ(renamed->file_path, f.record.file_path);
    EXPECT_EQ(renamed->slug, slugify_file_name("Oak"));
    EXPECT_EQ(manifest_name(f.dir / "Oak.meta.json"), "Oak");
    auto stored = find_resource_record("oak-1");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->title, "Oak");
    EXPECT_EQ(stored->slug, slugify_file_name("Oak"));
    EXPECT_EQ(f.queue_titles("blender"), (std::vector<std::string>{"Oak", "Other"}));
    EXPECT_EQ(f.queue_titles("max"), (std::vector<std::string>{"Oak", "Other"}));

    auto again = rename_resource(library_lock(), "oak-1", name_of("oak"));  // a case-only change goes ahead
    ASSERT_TRUE(again.has_value()) << again.error();
    // Where the file system ignores case, oak.mat already resolves to Oak.mat, so a plain test for
    // an existing target would refuse this rename.
    EXPECT_TRUE(fs::exists(f.dir / "oak.mat"));
    EXPECT_TRUE(fs::exists(f.dir / "oak.meta.json"));
    EXPECT_EQ(manifest_name(f.dir / "oak.meta.json"), "oak");
    EXPECT_EQ(find_resource_record("oak-1")->title, "oak");
    EXPECT_EQ(f.queue_titles("max").front(), "oak");
}

TEST(ResourceRename, TakenCompanionNameStopsBeforeAnyRename) {
    OakFixture f;
    // Elm.mat itself is free, yet one companion's taken target is enough to refuse the whole
    // rename. The different content lets the test see that the file was not overwritten.
    touch_at(f.dir / "Elm.thumb.jpg", "someone else");
    auto renamed = rename_resource(library_lock(), "oak-1", name_of("Elm"));
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error(), "同名文件已存在：" + (f.dir / "Elm.thumb.jpg").string());
    EXPECT_TRUE(fs::exists(f.dir / "Oak.mat"));
    EXPECT_TRUE(fs::exists(f.dir / "Oak.preview.jpg"));
    EXPECT_EQ(file_text(f.dir / "Elm.thumb.jpg"), "someone else");
    EXPECT_EQ(find_resource_record("oak-1")->title, "Oak");
}

TEST(ResourceRename, FailureOnTheThirdOfFourRenamesPutsTheFirstTwoBack) {
    OakFixture f;
    fs::remove_all(f.dir / "Oak");  // four renames: file, preview, thumbnail, Oak.maps
    int calls = 0;
    // Lets two renames through, fails the third and lets later ones pass, so the files can be put
    // back even if that goes through this hook as well.
    set_rename_call_for_test([&calls](const fs::path& from, const fs::path& to) -> std::expected<void, std::string> {
        if (++calls == 3) return std::unexpected(std::string("injected"));
        fs::rename(from, to);
        return {};
    });
    auto renamed = rename_resource(library_lock(), "oak-1", name_of("Elm"));
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error(), "重命名资源文件失败：injected");
    for (const char* name : {"Oak.mat", "Oak.preview.jpg", "Oak.thumb.jpg", "Oak.maps"})
        EXPECT_TRUE(fs::exists(f.dir / name)) << name;
    EXPECT_FALSE(fs::exists(f.dir / "Elm.mat"));
    EXPECT_FALSE(fs::exists(f.dir / "Elm.preview.jpg"));
}

TEST(ResourceRename, DamagedQueuePutsEverythingBack) {
    OakFixture f;
    f.add_manifest("Oak");
    // Broken JSON in the max queue makes the rename fail late, once the blender queue has been
    // saved, so files, manifest, record and that queue all have to end as they began.
    touch_at(f.queue("max"), "{not json");
    auto renamed = rename_resource(library_lock(), "oak-1", name_of("Elm"));
    ASSERT_FALSE(renamed.has_value());
    // Just the start is compared, as further detail on the damage follows the path.
    EXPECT_TRUE(renamed.error().starts_with("渲染队列文件已损坏，已保留原文件且未覆盖（" + f.queue("max").string() + "）："))
        << renamed.error();
    EXPECT_TRUE(fs::exists(f.dir / "Oak.mat"));
    EXPECT_TRUE(fs::exists(f.dir / "Oak.maps"));
    EXPECT_FALSE(fs::exists(f.dir / "Elm.mat"));
    EXPECT_FALSE(fs::exists(f.dir / "Elm.meta.json"));
    EXPECT_EQ(manifest_name(f.dir / "Oak.meta.json"), "Oak");
    auto stored = find_resource_record("oak-1");
    EXPECT_EQ(stored->title, "Oak");
    EXPECT_EQ(stored->file_path, (f.dir / "Oak.mat").string());
    EXPECT_EQ(stored->metadata_path, (f.dir / "Oak.meta.json").string());
    // The blender queue was already saved with the new title before the max queue failed.
    EXPECT_EQ(f.queue_titles("blender").front(), "Oak");
    // The damaged file must keep its bytes: writing a fresh queue over it would lose whatever
    // could still be recovered from it.
    EXPECT_EQ(file_text(f.queue("max")), "{not json");
}

// The lock stays poisoned for the rest of the process, so the rename runs in a child process,
// which reports every state that was not put back.
TEST(ResourceRename, PoisonedQueueLockPutsEverythingBack) {
    OakFixture f;
    f.add_manifest("Oak");
    // A failed EXPECT inside the child would not reach the parent's result, so check collects
    // problems as text, prints them to stderr and turns them into the exit code. _Exit skips
    // destructors, so the child does not run the fixture's cleanup. The pattern must also be found
    // in stderr: the poisoned lock blocks the queue step of the rollback as well, although the
    // queues still hold their old titles.
    EXPECT_EXIT(
        {
            preview::render_queue_file_lock().poison_for_test();
            auto renamed = rename_resource(library_lock(), "oak-1", name_of("Elm"));
            std::string problems;
            auto check = [&problems](bool ok, const std::string& what) {
                if (!ok) problems += what + "; ";
            };
            check(!renamed.has_value() && renamed.error() == "渲染队列正在更新，请稍后重试。",
                  "answer: " + (renamed ? std::string("success") : renamed.error()));
            for (const char* name : {"Oak.mat", "Oak.preview.jpg", "Oak.thumb.jpg", "Oak.maps", "Oak/albedo.png",
                                     "Oak.meta.json"})
                check(fs::exists(f.dir / name), std::string("missing ") + name);
            for (const char* name : {"Elm.mat", "Elm.preview.jpg", "Elm.thumb.jpg", "Elm.maps", "Elm", "Elm.meta.json"})
                check(!fs::exists(f.dir / name), std::string("left ") + name);
            check(manifest_name(f.dir / "Oak.meta.json") == "Oak", "manifest name");
            auto stored = find_resource_record("oak-1");
            check(stored.has_value() && stored->title == "Oak" && stored->slug == f.record.slug &&
                      stored->file_path == f.record.file_path && stored->preview_path == f.record.preview_path &&
                      stored->metadata_path == f.record.metadata_path,
                  "stored record");
            for (const char* workspace : {"blender", "max"})
                check(f.queue_titles(workspace) == std::vector<std::string>{"Oak", "Other"},
                      std::string("queue titles of ") + workspace);
            std::fputs(problems.c_str(), stderr);
            std::_Exit(problems.empty() ? 0 : 1);
        },
        // The step of the rollback that cannot succeed says so.
        ::testing::ExitedWithCode(0), "\\[library\\] rollback: could not restore the render queue items of oak-1");
}

TEST(ResourceRename, AssetFolderCollisionBlenderEntryAndLinkedFolder) {
    test::LibrarySandbox sandbox{"blender"};
    const fs::path models = sandbox.active_dir() / "models";
    touch_at(models / "Chair" / "meta.json", R"({"name":"Chair"})");
    touch_at(models / "Chair" / "chair.blend");
    // An existing folder takes the name Stool even though it is empty.
    fs::create_directories(models / "Stool");
    LocalResourceFile asset;
    asset.resource_id = "chair";
    asset.title = "Chair";
    asset.category = "模型";
    asset.file_path = (models / "Chair" / "chair.blend").string();
    asset.metadata_path = (models / "Chair" / "meta.json").string();
    // With asset_directory set, the folder Chair is what gets renamed. chair.blend keeps its own
    // name inside it, and the manifest path changes with the folder.
    asset.asset_directory = (models / "Chair").string();
    LocalResourceFile entry;
    entry.resource_id = "entry";
    entry.title = "Entry";
    entry.category = "模型";
    entry.file_path = asset.file_path;
    // With blender_asset set, a rename changes the title and leaves the file path alone, as the
    // check on renamed_entry shows.
    entry.blender_asset = BlenderLibraryAsset{};
    LocalResourceFile linked;
    linked.resource_id = "linked";
    linked.title = "Linked";
    linked.category = "模型";
    // A linked folder keeps its name on disk and in the record, and just the title is free to
    // change. A linked single file is treated differently: a later test renames one where it lies.
    linked.import_mode = "link";
    linked.file_path = (sandbox.config().root() / "outside" / "Kit").string();
    fs::create_directories(linked.file_path);
    ASSERT_TRUE(save_resource_records_by_library({asset, entry, linked}).has_value());

    auto taken = rename_resource(library_lock(), "chair", name_of("Stool"));
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error(), "同名资源目录已存在：" + (models / "Stool").string());

    auto moved = rename_resource(library_lock(), "chair", name_of("Seat"));
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_TRUE(fs::exists(models / "Seat" / "chair.blend"));
    EXPECT_EQ(moved->metadata_path, (models / "Seat" / "meta.json").string());
    EXPECT_NE(file_text(models / "Seat" / "meta.json").find("Seat"), std::string::npos);

    auto renamed_entry = rename_resource(library_lock(), "entry", name_of("Other"));
    ASSERT_TRUE(renamed_entry.has_value());
    EXPECT_EQ(renamed_entry->title, "Other");
    // The expected path is the text from before the chair moved to Seat: renaming one resource's
    // folder does not rewrite another record that names a file in it.
    EXPECT_EQ(renamed_entry->file_path, entry.file_path);

    auto renamed_link = rename_resource(library_lock(), "linked", name_of("Box"));
    ASSERT_TRUE(renamed_link.has_value());
    EXPECT_TRUE(fs::exists(linked.file_path));
    EXPECT_EQ(renamed_link->file_path, linked.file_path);
}

TEST(ResourceRename, FolderResourceMovesWithItsQueuedSourcePaths) {
    test::LibrarySandbox sandbox{"blender"};
    RenameSeamReset reset;
    const fs::path models = sandbox.active_dir() / "models";
    touch_at(models / "Kit" / "kit.obj");
    touch_at(models / "Kit" / "preview.jpg");
    fs::create_directories(models / "Box");
    LocalResourceFile kit;
    kit.resource_id = "kit";
    kit.title = "Kit";
    kit.category = "模型";
    // The file path names the folder itself and no asset_directory is set, unlike the chair above.
    // The folder is still renamed as a whole, and the preview path inside it follows.
    kit.file_path = (models / "Kit").string();
    kit.preview_path = (models / "Kit" / "preview.jpg").string();
    ASSERT_TRUE(save_resource_records_by_library({kit}).has_value());
    const fs::path root = sandbox.library_root();
    for (const char* workspace : {"blender", "max"}) {
        ResourceRenderQueueStore store;
        store.items.push_back(queued("kit", "Kit", (models / "Kit" / "kit.obj").string()));
        // This source lies in the same folder but belongs to another resource. Source paths are
        // rewritten for the renamed resource's item, so this one has to stay as it is.
        store.items.push_back(queued("other", "Other", (models / "Kit" / "other.obj").string()));
        ASSERT_TRUE(
            preview::save_render_queue_store(queue_lock(), *preview::render_queue_path_under_root(root, workspace), store).has_value());
    }

    auto taken = rename_resource(library_lock(), "kit", name_of("Box"));
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error(), "同名资源目录已存在：" + (models / "Box").string());

    set_rename_call_for_test([](const fs::path&, const fs::path&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("injected"));
    });
    auto failed = rename_resource(library_lock(), "kit", name_of("Crate"));
    // Cleared by hand because the same test renames for real further down; reset covers the cases
    // where an ASSERT leaves early.
    set_rename_call_for_test({});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "重命名资源目录失败：injected");
    EXPECT_TRUE(fs::exists(models / "Kit" / "kit.obj"));
    EXPECT_EQ(find_resource_record("kit")->title, "Kit");

    auto renamed = rename_resource(library_lock(), "kit", name_of("Crate"));
    ASSERT_TRUE(renamed.has_value()) << renamed.error();
    EXPECT_FALSE(fs::exists(models / "Kit"));
    EXPECT_TRUE(fs::exists(models / "Crate" / "kit.obj"));
    EXPECT_EQ(renamed->file_path, (models / "Crate").string());
    EXPECT_EQ(renamed->preview_path, (models / "Crate" / "preview.jpg").string());
    auto stored = find_resource_record("kit");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->title, "Crate");
    EXPECT_EQ(stored->file_path, (models / "Crate").string());
    for (const char* workspace : {"blender", "max"}) {
        auto store = preview::load_render_queue_store(queue_lock(), *preview::render_queue_path_under_root(root, workspace), workspace);
        ASSERT_TRUE(store.has_value()) << store.error();
        ASSERT_EQ(store->items.size(), 2u);
        EXPECT_EQ(store->items[0].title, "Crate") << workspace;
        // The queued source lies below the renamed folder, so the folder part of the path is
        // exchanged and the rest kept: Kit/kit.obj becomes Crate/kit.obj.
        EXPECT_EQ(store->items[0].source_path, (models / "Crate" / "kit.obj").string()) << workspace;
        EXPECT_EQ(store->items[1].title, "Other") << workspace;
        EXPECT_EQ(store->items[1].source_path, (models / "Kit" / "other.obj").string()) << workspace;
    }
}

TEST(ResourceRename, LinkedFileIsRenamedWhereItLiesAndAnUnqueuedResourceWritesNoQueue) {
    test::LibrarySandbox sandbox{"blender"};
    const fs::path outside = sandbox.config().root() / "outside";
    touch_at(outside / "Pine.mat");
    touch_at(outside / "Pine.preview.jpg");
    touch_at(outside / "Pinewood.jpg");
    LocalResourceFile pine;
    pine.resource_id = "pine";
    pine.title = "Pine";
    pine.category = "材质";
    pine.import_mode = "link";
    pine.file_path = (outside / "Pine.mat").string();
    pine.preview_path = (outside / "Pine.preview.jpg").string();
    ASSERT_TRUE(save_resource_records_by_library({pine}).has_value());
    std::vector<fs::path> queues;
    for (const char* workspace : {"blender", "max"}) {
        ResourceRenderQueueStore store;
        store.items.push_back(queued("other", "Other", "/elsewhere"));
        queues.push_back(*preview::render_queue_path_under_root(sandbox.library_root(), workspace));
        ASSERT_TRUE(preview::save_render_queue_store(queue_lock(), queues.back(), store).has_value());
    }
    // Taken after the queues are saved, as those saves may themselves put a new file in place.
    const ino_t blender_inode = inode_of(queues[0]);
    const ino_t max_inode = inode_of(queues[1]);

    auto renamed = rename_resource(library_lock(), "pine", name_of("Cedar"));
    ASSERT_TRUE(renamed.has_value()) << renamed.error();
    EXPECT_TRUE(fs::exists(outside / "Cedar.mat"));
    EXPECT_TRUE(fs::exists(outside / "Cedar.preview.jpg"));
    EXPECT_TRUE(fs::exists(outside / "Pinewood.jpg"));
    EXPECT_FALSE(fs::exists(outside / "Pine.mat"));
    EXPECT_FALSE(fs::exists(outside / "Pine.preview.jpg"));
    auto stored = find_resource_record("pine");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->title, "Cedar");
    // The record stays a link, since the file was renamed in its outside folder and not brought
    // into the library.
    EXPECT_EQ(stored->import_mode, "link");
    EXPECT_EQ(stored->file_path, (outside / "Cedar.mat").string());
    EXPECT_EQ(stored->preview_path, (outside / "Cedar.preview.jpg").string());
    // Neither queue holds the resource: neither file is rewritten.
    EXPECT_EQ(inode_of(queues[0]), blender_inode);
    EXPECT_EQ(inode_of(queues[1]), max_inode);
}

TEST(ResourceMove, FreeNamesCollisionsAndAssetDirectory) {
    test::LibrarySandbox sandbox{"blender"};
    const fs::path from = sandbox.active_dir() / "a";
    const fs::path to = sandbox.active_dir() / "b";
    touch_at(from / "Oak.mat");
    touch_at(from / "Oak.jpg");
    // Oak.mat is taken in the target, so the move has to find another name. Oak.jpg is free there
    // but must share the new stem, which turns the pair into Oak-2.mat and Oak-2.jpg.
    touch_at(to / "Oak.mat", "taken");
    LocalResourceFile record;
    record.resource_id = "oak";
    record.file_path = (from / "Oak.mat").string();
    record.preview_path = (from / "Oak.jpg").string();
    record.asset_directory = from.string();

    // The trial runs use copies, since a move writes the new paths into the record it is given.
    // Moving into the folder where the file already lies must change nothing; otherwise Oak.mat
    // would collide with itself and get a new name.
    LocalResourceFile same = record;
    EXPECT_TRUE(move_resource_into_folder(library_lock(), same, from).has_value());
    EXPECT_EQ(same.file_path, record.file_path);

    // Now Oak-2.mat is free but its companion Oak-2.jpg is not. The move is refused instead of
    // going on to a further number.
    touch_at(to / "Oak-2.jpg", "taken");
    LocalResourceFile blocked = record;
    auto refused = move_resource_into_folder(library_lock(), blocked, to);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "目标标签中已存在同名文件：" + (to / "Oak-2.jpg").string());
    EXPECT_TRUE(fs::exists(from / "Oak.mat"));
    fs::remove(to / "Oak-2.jpg");

    auto moved = move_resource_into_folder(library_lock(), record, to);
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_EQ(record.file_path, (to / "Oak-2.mat").string());
    EXPECT_EQ(record.preview_path, (to / "Oak-2.jpg").string());
    // The asset directory was the source folder itself, so it follows to the target. The record
    // further down names the parent folder instead, and there the field stays unchanged.
    EXPECT_EQ(record.asset_directory, to.string());
    EXPECT_EQ(file_text(to / "Oak.mat"), "taken");
    EXPECT_FALSE(fs::exists(from / "Oak.jpg"));

    touch_at(from / "Elm.mat");
    LocalResourceFile elsewhere;
    elsewhere.file_path = (from / "Elm.mat").string();
    elsewhere.asset_directory = sandbox.active_dir().string();
    ASSERT_TRUE(move_resource_into_folder(library_lock(), elsewhere, to).has_value());
    EXPECT_EQ(elsewhere.asset_directory, sandbox.active_dir().string());
}

TEST(ResourceMove, FailingMoveRollsBackWhatMoved) {
    test::LibrarySandbox sandbox{"blender"};
    const fs::path from = sandbox.active_dir() / "a";
    const fs::path to = sandbox.active_dir() / "b";
    touch_at(from / "Oak.mat");
    touch_at(from / "Oak.jpg");
    fs::create_directories(to);
    LocalResourceFile record;
    record.file_path = (from / "Oak.mat").string();
    record.preview_path = (from / "Oak.jpg").string();
    int calls = 0;
    fs::path failed_source;
    // Two files are to be moved. The first move succeeds and the second fails, so there is one
    // file to bring back.
    set_move_call_for_test([&](const fs::path& source, const fs::path& target) -> std::expected<void, std::string> {
        if (++calls == 2) {
            // Which of the two files goes second is left open, so the hook notes its path for the
            // expected message.
            failed_source = source;
            return std::unexpected(std::string("disk full"));
        }
        fs::rename(source, target);
        return {};
    });
    auto moved = move_resource_into_folder(library_lock(), record, to);
    // Cleared before the first ASSERT, which could otherwise return and leave the hook set for
    // later tests.
    set_move_call_for_test({});
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error(), "移动 " + failed_source.string() + " 失败：disk full");
    EXPECT_TRUE(fs::exists(from / "Oak.mat"));
    EXPECT_TRUE(fs::exists(from / "Oak.jpg"));
    EXPECT_TRUE(fs::is_empty(to));
    // The record is passed in and updated in place, so after a failure it must still name the path
    // where the file lies again.
    EXPECT_EQ(record.file_path, (from / "Oak.mat").string());
}
