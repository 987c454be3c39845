/*
 * Runs whole library migrations on scratch folders and checks what reaches the target, what stays
 * in the source and which message a refusal carries. A fixture lays out an old library; a test
 * adds files and records, calls migrate_library_folder and reads the result back after dropping
 * cached records. Seam callbacks change files or the database in the middle of a run to force
 * failures. The closing tests fill a migration state by hand and drive the path, id and identity
 * helpers without migrating anything.
 */
#include "library/root/resource_root_migration.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/mount.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file_utils.hpp"
#include "base/path_forms.hpp"
#include "library/library_db_support.hpp"
#include "library/root/library_layout.hpp"
#include "library/root/migration_rebasing.hpp"
#include "library/root/settings_save.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_records.hpp"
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

// Tests compare these texts byte for byte with the returned errors, so a change of wording in the
// migration must be made here too.
constexpr const char* kNested = "新路径不能放在当前资料目录下，请选择同级目录或其他磁盘。";
constexpr const char* kMigrationSourceChanged = "原资料在迁移期间发生变化，原目录已保留，请重新迁移。";
constexpr const char* kIndexChanged = "原索引在迁移期间发生变化，原目录已保留，请重新迁移。";
constexpr const char* kTargetChanged = "目标资料在迁移期间发生变化，原目录已保留，请重新迁移。";
constexpr const char* kIndexCheck = "目标索引核对失败，原目录已保留。";
constexpr const char* kCannotMerge = "资料记录无法合并，原目录已保留，请选择其他目录。";

// Everything but the three arguments is fixed, so two records made with one path and title differ
// only in id and slug. The identity test relies on that.
LocalResourceFile migrated_record(const std::string& id, const std::string& file_path, const std::string& title) {
    LocalResourceFile r;
    r.resource_id = id;
    r.slug = id;
    r.title = title;
    r.category = "模型";
    r.file_type = "zip";
    r.file_size = 1;
    r.file_path = file_path;
    r.source_url = "";
    r.downloaded_at = 100;
    r.import_mode = "managed";
    return r;
}

// The message of a failed migration, "" for a success.
std::string operator|(const std::expected<LibraryMigrationState, std::string>& outcome, std::string (*)()) {
    // The right operand is only a tag that selects this overload; it is never called. It lets a
    // whole migrate call stand as one string inside EXPECT_EQ, where an unexpected success shows
    // up as "".
    return outcome ? std::string() : outcome.error();
}
std::string migration_failure() { return {}; }

// Every staging name a migration may make: reservation markers, partial files, merge folders.
std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> found;
    // The recursive iterator throws on a missing folder, and a test such as the nested-root one
    // never creates new_root() before teardown looks at it.
    if (!fs::exists(folder)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // One prefix and two suffixes are matched, so "chair.zip.part" is reported while
        // "part.zip" is not.
        if (name.starts_with(".migration") || name.ends_with(".vantorel-download") || name.ends_with(".part"))
            found.push_back(entry.path().string());
    }
    return found;
}

class RootMigration : public ::testing::Test {
protected:
    // Only the old root gets a layout. A test that needs an existing target library creates it
    // itself; otherwise the migration has to make it.
    void SetUp() override {
        ASSERT_TRUE(create_library_layout(old_root()).has_value());
    }
    // Runs after refused migrations as well as successful ones, so each test here also checks that
    // staging was cleared. Roots a test makes under other names are not covered.
    void TearDown() override {
        EXPECT_EQ(leftovers(new_root()), std::vector<std::string>{});
        EXPECT_EQ(leftovers(old_root()), std::vector<std::string>{});
    }

    fs::path old_root() const { return scratch_ / "old"; }
    fs::path new_root() const { return scratch_ / "new"; }
    // Records are kept per workspace folder, so store and records_of take this path and not the
    // root.
    fs::path old_max() const { return old_root() / "vantorel" / "max"; }
    fs::path new_max() const { return new_root() / "vantorel" / "max"; }

    // A failed ASSERT returns from this helper only; the calling test goes on.
    static void store(const fs::path& library, const std::vector<LocalResourceFile>& records) {
        ASSERT_TRUE(store_resource_records(library, records).has_value());
    }
    static std::vector<LocalResourceFile> records_of(const fs::path& library) {
        // Without this the load could answer from memory instead of showing what the migration
        // left on disk.
        invalidate_library_caches(library);
        auto records = load_library_records(library);
        // The streamed part is evaluated only when the check fails, which matters because error()
        // may not be called on an expected that holds a value.
        EXPECT_TRUE(records.has_value()) << records.error();
        return records.value_or(std::vector<LocalResourceFile>{});
    }
    // The result points into the caller's vector, so that vector must stay alive in a named
    // variable. The first match wins, and nullptr means no record has the title.
    static const LocalResourceFile* find(const std::vector<LocalResourceFile>& records, const std::string& title) {
        for (const auto& r : records)
            if (r.title == title) return &r;
        return nullptr;
    }

    ConfigSandbox sandbox_;
    ScratchDir scratch_;
};

TEST_F(RootMigration, OldRootWithoutLibraryOnlyGetsLayouts) {
    // This source has neither a layout marker nor a vantorel folder, unlike the fixture's old
    // root, which the test leaves aside.
    const fs::path bare = scratch_ / "bare";
    fs::create_directories(bare);
    auto state = migrate_library_folder(bare, new_root());
    ASSERT_TRUE(state.has_value()) << state.error();
    // The source is written to as well: a bare old root comes out with a layout marker of its own.
    EXPECT_TRUE(fs::exists(layout_marker_path(bare)));
    EXPECT_TRUE(fs::exists(layout_marker_path(new_root())));
    EXPECT_TRUE(fs::is_directory(new_root() / "vantorel/max/Library"));
}

TEST_F(RootMigration, IntoEmptyRootCopiesMergesAndRebases) {
    // The record names both its file and its preview by absolute path, the form that stops being
    // right once the root changes.
    const fs::path chair = scratch_.write("old/vantorel/max/Library/模型/chair.zip", "chair");
    const fs::path preview = scratch_.write("old/vantorel/max/Library/模型/chair.png", "png");
    auto record = migrated_record("m-1", chair.string(), "Chair");
    record.preview_path = preview.string();
    store(old_max(), {record});
    // Each key is one rebasing case. "file" names a migrated file and must change; the number, the
    // relative path and the blank must not. "outside" lies in the old root but beside its vantorel
    // folder, so it stays although the file exists.
    nlohmann::json meta = {{"file", chair.string()}, {"a", 1}, {"relative", "x/y.png"}, {"blank", ""},
                           {"outside", (old_root() / "elsewhere.txt").string()}};
    scratch_.write("old/elsewhere.txt", "e");
    scratch_.write("old/vantorel/max/Library/模型/chair/meta.json", meta.dump());
    // Parsing and dumping would lose this spacing and sort "a" before "z", so equal text later
    // proves that a JSON file with nothing to rebase is copied byte for byte.
    const std::string plain = "{ \"z\": 1,\n   \"a\": [1, 2] }";
    scratch_.write("old/vantorel/max/Library/模型/chair/plain.json", plain);

    auto state = migrate_library_folder(old_root(), new_root());
    ASSERT_TRUE(state.has_value()) << state.error();

    const fs::path new_chair = new_max() / "Library/模型/chair.zip";
    EXPECT_EQ(ScratchDir::read(new_chair), "chair");
    const auto merged = records_of(new_max());
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].resource_id, "m-1");
    EXPECT_EQ(merged[0].file_path, new_chair.string());
    EXPECT_EQ(merged[0].preview_path, (new_max() / "Library/模型/chair.png").string());

    // Starting from the source value and changing one key pins all the others. A file that is
    // rewritten comes out with an indent of two.
    nlohmann::json expected = meta;
    expected["file"] = new_chair.string();
    EXPECT_EQ(ScratchDir::read(new_max() / "Library/模型/chair/meta.json"), expected.dump(2));
    EXPECT_EQ(ScratchDir::read(new_max() / "Library/模型/chair/plain.json"), plain);
    // The old library is untouched and every source is accounted for.
    EXPECT_EQ(records_of(old_max())[0].file_path, chair.string());
    EXPECT_EQ(state->index_snapshots.size(), 3u);  // blender, max and shared
    // The returned state is enough to check the sources again later, and that check must pass
    // right after an undisturbed run.
    EXPECT_TRUE(verify_migration_sources_unchanged(*state).has_value());
}

// The target should end with four records: Table, merged from both sides, plus Other, Third and
// Lamp. Table keeps the target's id m-1, so s-1 is mapped to it; Lamp's m-2 belongs to Other, so
// Lamp gets a new id.
TEST_F(RootMigration, MergesIntoExistingLibraryByIdentityAndRenamesTakenIds) {
    ASSERT_TRUE(create_library_layout(new_root()).has_value());
    // The same resource in both roots (identical file, same title and category).
    scratch_.write("old/vantorel/max/Library/模型/table.zip", "table");
    const fs::path new_table = scratch_.write("new/vantorel/max/Library/模型/table.zip", "table");
    // A linked resource whose id the target gives to another resource.
    const std::string linked = (scratch_ / "gone/lamp.zip").string();
    auto existing = migrated_record("m-1", new_table.string(), "Table");
    // Each side holds something the other lacks: tag "a" here, tag "b" and the favorite flag in
    // the source. The merged record must show all three, with the target's tag first.
    existing.tags = {"a"};
    store(new_max(), {existing, migrated_record("m-2", "/elsewhere/other.zip", "Other")});

    auto same = migrated_record("s-1", (old_max() / "Library/模型/table.zip").string(), "Table");
    same.favorite = true;
    same.tags = {"b"};
    store(old_max(), {same, migrated_record("m-2", linked, "Lamp")});
    // The migrated id the lamp would take is taken as well, so it gets "-2".
    const auto source_records = records_of(old_max());
    // The new id depends on a hash of the record as the store returns it, so the lamp is loaded
    // back instead of being rebuilt from the values above.
    const auto* lamp = find(source_records, "Lamp");
    ASSERT_NE(lamp, nullptr);
    // The hash covers the compact JSON of a record that has itself been decoded from JSON, hence
    // the trip through the codec first. Twelve hex digits of it follow "m-2-migrated-".
    const auto round_trip = vantorel::json::from_value<LocalResourceFile>(vantorel::json::to_value(*lamp));
    const std::string migrated = "m-2-migrated-" + base::bytes_sha256_hex(vantorel::json::to_compact(*round_trip)).substr(0, 12);
    // This store call adds to the two records already in the target; it does not replace them.
    // Holding the computed id is what forces the further "-2".
    store(new_max(), {migrated_record(migrated, "/elsewhere/third.zip", "Third")});

    // In the old max workspace m-2 means the lamp and s-1 the table. Left as it is, the m-2
    // reference would point at Other after the merge. The nested key shows that the rewrite goes
    // below the top level.
    scratch_.write("old/vantorel/max/resources/ref.json", R"({"resourceId":"m-2","nested":{"resource_id":"s-1"}})");
    // The same id in another workspace has no mapping, so this text must arrive unchanged.
    const std::string blender_ref = R"({"resourceId":"m-2"})";
    scratch_.write("old/vantorel/blender/resources/ref.json", blender_ref);

    auto state = migrate_library_folder(old_root(), new_root());
    ASSERT_TRUE(state.has_value()) << state.error();

    const auto merged = records_of(new_max());
    ASSERT_EQ(merged.size(), 4u);
    const auto* table = find(merged, "Table");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->resource_id, "m-1");
    EXPECT_TRUE(table->favorite);
    EXPECT_EQ(table->tags, (std::vector<std::string>{"a", "b"}));
    const auto* moved_lamp = find(merged, "Lamp");
    ASSERT_NE(moved_lamp, nullptr);
    EXPECT_EQ(moved_lamp->resource_id, migrated + "-2");
    EXPECT_EQ(find(merged, "Other")->resource_id, "m-2");
    // The two table files are identical, so the target's copy serves the merged record and no
    // second one appears under a free name.
    EXPECT_EQ(ScratchDir::read(new_max() / "Library/模型/table.zip"), "table");
    EXPECT_FALSE(fs::exists(new_max() / "Library/模型/table-2.zip"));

    // Ids follow in the same workspace's files only.
    const std::string ref_text = ScratchDir::read(new_max() / "resources/ref.json");
    const auto ref = nlohmann::json::parse(ref_text);
    EXPECT_EQ(ref["resourceId"], migrated + "-2");
    EXPECT_EQ(ref["nested"]["resource_id"], "m-1");
    EXPECT_EQ(ScratchDir::read(new_root() / "vantorel/blender/resources/ref.json"), blender_ref);
}

TEST_F(RootMigration, RecordFilesTakeFreeNamesHistoryIdsAndQueueMerges) {
    ASSERT_TRUE(create_library_layout(new_root()).has_value());
    // Both roots have an a.json with different content, and the source also has its own a-2.json.
    // That file keeps its name, so the source's a.json has to end up as a-2-migration.json.
    scratch_.write("new/vantorel/max/resources/a.json", R"({"x":1})");
    scratch_.write("old/vantorel/max/resources/a.json", R"({"x":2})");
    scratch_.write("old/vantorel/max/resources/a-2.json", R"({"y":1})");
    scratch_.write("new/vantorel/blender/blender-library-history/job.json", R"({"id":"job","n":1})");
    // The file name and the id inside must stay in step: the copy that becomes job-2.json also has
    // to carry the id "job-2", while the target's job keeps n = 1.
    scratch_.write("old/vantorel/blender/blender-library-history/job.json", R"({"id":"job","n":2})");

    // All fields but id and status are fixed or derived from the id, so the two "both" items are
    // equal and count as one entry.
    auto item = [](const std::string& id, const std::string& status) {
        return nlohmann::json{{"resourceId", id}, {"title", id}, {"assetType", "model"},
                              {"status", status}, {"message", ""}, {"updatedAt", 1}};
    };
    // With t-1 and both here, and both and s-1 in the source, the merged queue has to read t-1,
    // both, s-1: target items first, then the source items it lacks.
    scratch_.write("new/vantorel/max/resource-render-queue.json",
                   nlohmann::json{{"items", {item("t-1", "completed"), item("both", "pending")}}}.dump());
    scratch_.write("old/vantorel/max/resource-render-queue.json",
                   nlohmann::json{{"items", {item("both", "pending"), item("s-1", "pending")}}}.dump());

    auto state = migrate_library_folder(old_root(), new_root());
    ASSERT_TRUE(state.has_value()) << state.error();

    const fs::path resources = new_max() / "resources";
    EXPECT_EQ(ScratchDir::read(resources / "a.json"), R"({"x":1})");
    EXPECT_EQ(ScratchDir::read(resources / "a-2.json"), R"({"y":1})");
    // Compared as parsed values, so the layout of a renamed file is not pinned.
    EXPECT_EQ(nlohmann::json::parse(ScratchDir::read(resources / "a-2-migration.json")), nlohmann::json({{"x", 2}}));

    const fs::path history = new_root() / "vantorel/blender/blender-library-history";
    EXPECT_EQ(nlohmann::json::parse(ScratchDir::read(history / "job.json"))["n"], 1);
    const auto moved_job = nlohmann::json::parse(ScratchDir::read(history / "job-2.json"));
    EXPECT_EQ(moved_job["id"], "job-2");
    EXPECT_EQ(moved_job["n"], 2);

    const auto queue = nlohmann::json::parse(ScratchDir::read(new_max() / "resource-render-queue.json"));
    std::vector<std::string> ids;
    // The ids are taken in file order, so the comparison below checks order as well as content.
    for (const auto& i : queue["items"]) ids.push_back(i["resourceId"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"t-1", "both", "s-1"}));
}

TEST_F(RootMigration, NonJsonRecordFileOverAnotherFails) {
    ASSERT_TRUE(create_library_layout(new_root()).has_value());
    // installed.json is one of the state files that are merged, which needs both sides to parse.
    // The source's text does not, so the run is refused instead of one side replacing the other.
    scratch_.write("new/vantorel/max/installed.json", "[]");
    scratch_.write("old/vantorel/max/installed.json", "not json");
    auto state = migrate_library_folder(old_root(), new_root());
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error(), kCannotMerge);
    EXPECT_EQ(ScratchDir::read(new_max() / "installed.json"), "[]");
}

TEST_F(RootMigration, RunRepeatedAfterFailureDoublesNothing) {
    const fs::path chair = scratch_.write("old/vantorel/max/Library/模型/chair.zip", "chair");
    const fs::path note = scratch_.write("old/vantorel/max/Library/模型/note.txt", "note");
    // Unlike a state file, a .json file inside the library that does not parse is no reason to
    // refuse: the second run below succeeds with it in place.
    scratch_.write("old/vantorel/max/Library/模型/odd.json", "not json either");
    store(old_max(), {migrated_record("m-1", chair.string(), "Chair"), migrated_record("m-2", "/elsewhere/x.zip", "X")});
    {
        // The seam is bound to this block and is gone before the second run. The edit comes at the
        // final check, so the first run fails late, with its work already in the target.
        const ScopedMigrationSeamForTest seam([&](MigrationSeam at, const fs::path&) {
            if (at == MigrationSeam::before_final_check) ScratchDir::write_at(note, "edited");
        });
        auto failed = migrate_library_folder(old_root(), new_root());
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error(), kMigrationSourceChanged);
    }
    auto again = migrate_library_folder(old_root(), new_root());
    ASSERT_TRUE(again.has_value()) << again.error();
    // Two records and no "-2" files: the second run recognised what the first had left and reused
    // it.
    EXPECT_EQ(records_of(new_max()).size(), 2u);
    EXPECT_FALSE(fs::exists(new_max() / "Library/模型/chair-2.zip"));
    EXPECT_FALSE(fs::exists(new_max() / "Library/模型/odd-2.json"));
}

struct SeamCase {
    const char* name;
    MigrationSeam seam;
    // The second argument is whatever path the seam reports, so its meaning depends on the seam:
    // the file about to be replaced before a state file replace, the library folder after a
    // database commit.
    std::function<void(const fs::path& old_root, const fs::path& at)> change;
    const char* message;
};

TEST_F(RootMigration, ChangesDuringTheMigrationFailItAndLeaveNoStaging) {
    // Each case pairs one disturbance with its own message, so a change noticed by the wrong check
    // fails the test too.
    const std::vector<SeamCase> cases = {
        {"source file edited", MigrationSeam::before_final_check,
         [](const fs::path& old, const fs::path&) { ScratchDir::write_at(old / "vantorel/max/Library/模型/c.zip", "edited"); },
         kMigrationSourceChanged},
        {"source index changed", MigrationSeam::before_final_check,
         [](const fs::path& old, const fs::path&) {
             // A new record alters the index but no library file, which is why the index message
             // is expected and not the one for changed sources.
             ASSERT_TRUE(store_resource_records(old / "vantorel/max", {migrated_record("late", "/x/late.zip", "Late")}).has_value());
         },
         kIndexChanged},
        {"target changed while merged", MigrationSeam::before_state_file_replace,
         [](const fs::path&, const fs::path& target) { ScratchDir::write_at(target, R"({"items":[]})"); },
         kTargetChanged},
        {"expected id missing after the commit", MigrationSeam::after_database_commit,
         [](const fs::path&, const fs::path& library) {
             // The rows are deleted through a raw connection, behind the store's back. The
             // migration can notice only by reading the index again after its commit.
             auto db = test::open_raw(library / "records/library.db");
             EXPECT_EQ(test::exec_sql(db.get(), "DELETE FROM resource_files"), "");
         },
         kIndexCheck},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets fresh roots, because a failed run can leave copied files and records
        // that would affect the next one. The fixture's teardown does not see these folders, so
        // the loop checks for leftovers itself.
        const ScratchDir roots;
        const fs::path old = roots / "old";
        const fs::path target = roots / "new";
        ASSERT_TRUE(create_library_layout(old).has_value());
        ASSERT_TRUE(create_library_layout(target).has_value());
        const fs::path file = ScratchDir::write_at(old / "vantorel/max/Library/模型/c.zip", "c");
        store(old / "vantorel/max", {migrated_record("m-1", file.string(), "C")});
        // The source queue has an item the target's empty queue lacks. That forces a real merge,
        // without which the state file seam would have nothing to replace.
        const std::string queue = R"({"items":[{"resourceId":"q","title":"q","assetType":"model","status":"pending","message":"","updatedAt":1}]})";
        ScratchDir::write_at(old / "vantorel/max/resource-render-queue.json", queue);
        ScratchDir::write_at(target / "vantorel/max/resource-render-queue.json", R"({"items":[]})");

        // The callback is called for each seam a run passes, so it has to filter for the one this
        // case wants.
        const ScopedMigrationSeamForTest seam([&](MigrationSeam at, const fs::path& path) {
            if (at == c.seam) c.change(old, path);
        });
        auto state = migrate_library_folder(old, target);
        ASSERT_FALSE(state.has_value());
        EXPECT_EQ(state.error(), c.message);
        EXPECT_EQ(leftovers(target), std::vector<std::string>{});
    }
}

TEST_F(RootMigration, NestedRootsAreRefusedOnlyInsideTheOldOne) {
    // This folder and the next do not exist yet, so the refusal has to come from the path alone,
    // even several missing levels down.
    EXPECT_EQ(migrate_library_folder(old_root(), old_root() / "inner") | migration_failure, kNested);
    EXPECT_EQ(migrate_library_folder(old_root(), old_root() / "a/b/c") | migration_failure, kNested);
    // An existing folder written with a trailing slash has to be refused as well.
    fs::create_directories(old_root() / "exists");
    EXPECT_EQ(migrate_library_folder(old_root(), old_root() / "exists/") | migration_failure, kNested);
    // The old root inside the new one is fine.
    auto outer = migrate_library_folder(old_root(), scratch_.root());
    EXPECT_TRUE(outer.has_value()) << outer.error();
    // A prefix of characters only is no nesting.
    auto sibling = migrate_library_folder(old_root(), scratch_ / "old-2");
    EXPECT_TRUE(sibling.has_value()) << sibling.error();
}

TEST_F(RootMigration, OneFolderUnderTwoNamesCountsAsOneRoot) {
    // The test stands in for a bind mount: the text forms differ, the folders are the same.
    scratch_.write("old/vantorel/max/Library/模型/c.zip", "c");
    fs::create_directories(old_root() / "inner");
    // The hook replaces the text form of chosen roots. The alias reads /mnt/alias/old and the
    // inner folder /mnt/alias/inner, so comparing text finds no relation to the old root; nullopt
    // keeps the ordinary form.
    const ScopedRootFormForTest alias([&](const fs::path& root) -> std::optional<std::string> {
        if (root.string().ends_with("//")) return "/mnt/alias/old";
        if (root == old_root() / "inner") return "/mnt/alias/inner";
        return std::nullopt;
    });
    // The doubled slash still opens the same folder, yet gives the hook a spelling it can tell
    // from the plain old root.
    const fs::path alias_root = old_root().string() + "//";
    EXPECT_TRUE(library_roots_are_one(old_root(), alias_root));
    auto same = migrate_library_folder(old_root(), alias_root);
    ASSERT_TRUE(same.has_value()) << same.error();
    // Migrating a root onto itself succeeds without copying. Treated as two roots, c.zip would
    // meet itself in the target.
    EXPECT_TRUE(same->copied_files.empty());
    EXPECT_FALSE(fs::exists(old_max() / "Library/模型/c-2.zip"));
    EXPECT_EQ(migrate_library_folder(old_root(), old_root() / "inner") | migration_failure, kNested);
    // Separate means that neither folder is or holds the other. The same folder under its alias
    // and a folder with its own max inside both fail that; vantorel and inner, side by side, pass.
    EXPECT_FALSE(old_library_folder_is_separate(old_root() / "vantorel", alias_root / "vantorel"));
    EXPECT_FALSE(old_library_folder_is_separate(old_root() / "vantorel", old_root() / "vantorel/max"));
    EXPECT_TRUE(old_library_folder_is_separate(old_root() / "vantorel", old_root() / "inner"));
}

// A real alias: the old root bind-mounted at another place, in a private mount namespace of a
// child process. Where the machine allows no such namespace the child reports a skip and passes.
TEST(MigrationBindMount, TheOldRootMountedElsewhereIsTheSameRoot) {
    // Exit code 2 means the layout could not be made, 1 that a check failed, and 0 a pass or a
    // skip. The mount tree is made private before the bind; with shared propagation the new mount
    // could appear outside the child.
    EXPECT_EXIT(
        {
            const ScratchDir scratch;
            const fs::path old = scratch / "old";
            const fs::path alias = scratch / "alias";
            if (!create_library_layout(old).has_value()) std::exit(2);
            ScratchDir::write_at(old / "vantorel/max/Library/模型/c.zip", "c");
            fs::create_directories(old / "sub");
            fs::create_directories(alias);
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(old.c_str(), alias.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                std::fputs("bind mounts unavailable here: skipped\n", stderr);
                std::exit(0);
            }
            bool ok = library_roots_are_one(old, alias);
            auto same = migrate_library_folder(old, alias);
            ok = ok && same.has_value() && same->copied_files.empty();
            ok = ok && !fs::exists(old / "vantorel/max/Library/模型/c-2.zip");
            auto nested = migrate_library_folder(old, alias / "sub");
            ok = ok && !nested.has_value() && nested.error() == kNested;
            ok = ok && !old_library_folder_is_separate(old / "vantorel", alias / "vantorel");
            (void)::umount(alias.c_str());  // the namespace ends with the child anyway
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- rebasing --------------------------------------------------------------------------------

TEST(MigrationRebasing, PathsFollowTheirFilesAndIdsTheirWorkspace) {
    const ScratchDir scratch;
    LibraryMigrationState state;
    // The source is the vantorel folder and not the root above it, which is why outside.png does
    // not count as migrated.
    state.source_dir = scratch / "old/vantorel";
    state.target_dir = scratch / "new/vantorel";
    const fs::path x = scratch.write("old/vantorel/max/x.png", "x");
    scratch.write("old/vantorel/max/y.png", "y");
    scratch.write("old/outside.png", "o");
    // Keys are canonical slash paths, so a lookup has to put its input into the same form first.
    // The entry says that x.png was given the name x-2.png.
    state.path_map[base::canonical_slash_path(x)] = scratch / "new/vantorel/max/x-2.png";
    state.id_map[{"max", "old-id"}] = "new-id";

    // x.png follows its map entry. y.png has none but exists in the source, so only its folder
    // prefix changes. gone.png was never written, so its path stays as it was, as do blank,
    // relative and outside paths.
    const std::vector<std::pair<std::string, std::string>> paths = {
        {"", ""},
        {"   ", "   "},
        {"max/x.png", "max/x.png"},
        {x.string(), (scratch / "new/vantorel/max/x-2.png").string()},
        {(scratch / "old/vantorel/max/y.png").string(), (scratch / "new/vantorel/max/y.png").string()},
        {(scratch / "old/vantorel").string(), (scratch / "new/vantorel").string()},
        {(scratch / "old/outside.png").string(), (scratch / "old/outside.png").string()},
        {(scratch / "old/vantorel/max/gone.png").string(), (scratch / "old/vantorel/max/gone.png").string()},
    };
    for (const auto& [in, out] : paths) EXPECT_EQ(rebase_migrated_path_string(state, in), out) << in;

    // Covers strings inside an array, both spellings of the id key, and an id key holding a
    // number, which must stay 5.
    nlohmann::json value = {{"resourceId", "old-id"},
                            {"list", {x.string(), 3, nullptr, true}},
                            {"inner", {{"resource_id", "old-id"}, {"resourceId", 5}}}};
    // Copied before the first call because rebasing works in place; the second workspace needs the
    // original ids.
    nlohmann::json in_blender = value;
    rebase_migrated_json_value(state, value, "max");
    EXPECT_EQ(value["resourceId"], "new-id");
    EXPECT_EQ(value["inner"]["resource_id"], "new-id");
    EXPECT_EQ(value["inner"]["resourceId"], 5);
    EXPECT_EQ(value["list"], nlohmann::json({(scratch / "new/vantorel/max/x-2.png").string(), 3, nullptr, true}));
    rebase_migrated_json_value(state, in_blender, "blender");
    EXPECT_EQ(in_blender["resourceId"], "old-id");

    // The workspace is the first folder below the source: max/records/library.db gives "max". No
    // file has to exist for that. The source itself has no such folder, and vantorel-2 only begins
    // with the same characters.
    EXPECT_EQ(migration_workspace_of_path(state, scratch / "old/vantorel/max/records/library.db"), "max");
    EXPECT_EQ(migration_workspace_of_path(state, scratch / "old/vantorel"), "");
    EXPECT_EQ(migration_workspace_of_path(state, scratch / "old/vantorel-2/max/a.json"), "");
}

TEST(MigrationIdentity, KeysAndMergeableNames) {
    // The ids and slugs differ while the keys must match, so neither may be part of the key.
    auto a = migrated_record("1", "/x/a.zip", "A");
    auto b = migrated_record("2", "/x/a.zip", "A");
    EXPECT_EQ(resource_record_identity_key(a), resource_record_identity_key(b));
    b.subcategory = "椅子";
    EXPECT_NE(resource_record_identity_key(a), resource_record_identity_key(b));
    auto c = a;
    // Even a default-built asset changes the key: its presence alone sets the record apart.
    c.blender_asset = BlenderLibraryAsset{};
    EXPECT_NE(resource_record_identity_key(a), resource_record_identity_key(c));
    // Only the file name decides, compared exactly and with case; the folder /a need not exist.
    for (const char* name : {"installed.json", "resource-files.json", "resource-categories.json",
                             "resource-render-queue.json"})
        EXPECT_TRUE(is_mergeable_state_file(fs::path("/a") / name)) << name;
    for (const char* name : {"Installed.json", "meta.json", "installed.json.bak"})
        EXPECT_FALSE(is_mergeable_state_file(fs::path("/a") / name)) << name;
}

}  // namespace
