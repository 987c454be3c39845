// The Blender asset reorganisation: its history store and listing, the naming of the new files,
// and whole runs with the fake Blender (scenario "reorganize") over a library whose Blender asset
// records come from files in <workspace>/Library/.blender-assets.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/folder_layout.hpp"
#include "dcc/blender_asset_scan.hpp"
#include "dcc/blender_installations.hpp"
#include "dcc/blender_library/blender_reorganization.hpp"
#include "dcc/blender_library/register_commands.hpp"
#include "dcc/blender_library_history.hpp"
#include "dcc/blender_library_job.hpp"
#include "library/root/register_commands.hpp"
#include "library/store/library_database.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/register_commands.hpp"
#include "library/store/resource_records.hpp"
#include "records/blender_records.hpp"
#include "support/command_runner.hpp"
#include "support/library_records_fixture.hpp"
#include "support/library_sandbox.hpp"
#include "support/real_blender.hpp"
#include "support/scratch_dir.hpp"

#include "library/blender_asset_records.hpp"
#include "library/library_db_support.hpp"

namespace {

using namespace vantorel;
namespace fs = std::filesystem;
namespace lib = vantorel::library;
using nlohmann::json;
using test::blender_record;
using test::ScratchDir;

// Keeps the order of the records, so a comparison also checks their order. Where the order is not
// under test, the caller sorts the ids first.
std::vector<std::string> ids_of(const std::vector<LocalResourceFile>& records) {
    std::vector<std::string> ids;
    for (const auto& record : records) ids.push_back(record.resource_id);
    return ids;
}

// Every file below a folder with its bytes, for "nothing changed" comparisons.
std::vector<std::pair<std::string, std::string>> tree_of(const fs::path& folder) {
    std::vector<std::pair<std::string, std::string>> files;
    std::error_code ec;
    // With the error_code overloads a missing folder ends the loop instead of throwing, so a
    // folder that does not exist and an empty one give the same empty list.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) files.emplace_back(it->path().string(), ScratchDir::read(it->path()));
    // Directory iteration has no defined order, so two walks of the same tree are comparable only
    // after sorting.
    std::ranges::sort(files);
    return files;
}

// ---------------------------------------------------------------------------------------------
// The history store

TEST(BlenderLibraryHistoryPath, AcceptsLettersDigitsAndHyphensOnly) {
    const fs::path ws = "/ws";
    // The last id is refused for its dot: the function adds ".json" itself, so an id is the bare
    // stem, as in the accepted "1700000000-3". Slashes and backslashes are refused too, which
    // keeps an id to one file name inside the history folder.
    for (const char* id : {"", "a b", "a.b", "a/b", "a\\b", "1-2.json"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(dcc::blender_library_history_path(ws, id),
                  (std::expected<fs::path, std::string>(std::unexpected(std::string("操作记录无效。")))));
    }
    EXPECT_EQ(dcc::blender_library_history_path(ws, "1700000000-3"),
              (std::expected<fs::path, std::string>(ws / "profiles" / "blender-library-history" / "1700000000-3.json")));
}

// The check asks whether the first list is contained in the second, in any order: {b, a} is
// present in {a, b}, but {a, b} is not present in {a}. An empty list counts as not present,
// although a plain "all of" check would say yes.
TEST(RecordsAllPresent, ComparesIdFileAndDatablock) {
    const auto a = blender_record("a", "A", "/s/one.blend", "Chair");
    const auto b = blender_record("b", "B", "/s/two.blend", "Table");
    auto other_title = a;
    other_title.title = "renamed";  // fields other than the three are not compared
    auto other_block = a;
    other_block.datablock = "Chair.001";
    auto other_file = a;
    other_file.file_path = "/s/three.blend";
    struct Case {
        const char* name;
        std::vector<LocalResourceFile> records;
        std::vector<LocalResourceFile> current;
        bool present;
    };
    const std::vector<Case> cases = {
        {"empty list", {}, {a, b}, false},
        {"empty library", {a}, {}, false},
        {"all there", {b, a}, {a, b}, true},
        {"other fields differ", {other_title}, {a}, true},
        {"datablock differs", {other_block}, {a}, false},
        {"file differs", {other_file}, {a}, false},
        {"one missing", {a, b}, {a}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dcc::records_all_present(c.records, c.current), c.present);
    }
}

// ---------------------------------------------------------------------------------------------
// Naming

TEST(ReorganizationGroups, NamesTheFilesOfEachMode) {
    const fs::path out = "/out";
    // Every record has the same source and datablock, so the names that come out can depend only
    // on id, title, subcategory, mode and the given name.
    auto record = [](std::string id, std::string title, std::string subcategory) {
        return blender_record(std::move(id), std::move(title), "/s/" + std::string("x.blend"), "Block", std::move(subcategory));
    };
    // Runs both naming steps as a pair: the records are first put into groups by key, then each
    // group gets its output path. The file names come back in group order, and nothing is written
    // to disk.
    auto outputs = [&](const std::vector<LocalResourceFile>& selected, const std::string& mode, const std::string& name) {
        std::vector<std::string> names;
        for (const auto& group : vantorel::dcc::reorganization_groups(vantorel::dcc::group_reorganization_records(selected, mode), selected,
                                                            mode, name, out))
            names.push_back(fs::path(group["output"].get<std::string>()).filename().string());
        return names;
    };
    using Names = std::vector<std::string>;
    // Numbered by the byte order of the ids, whatever the order of the selection or the titles.
    const std::vector<LocalResourceFile> each = {record("r3", "Alpha", ""), record("r1", "  Zed.blend ", ""),
                                                 record("r2", "Mid", "")};
    // "  Zed.blend " loses its outer blanks and its extension before the number and a new
    // extension are added, giving "001-Zed.blend". It comes first because its id r1 sorts before
    // r2 and r3.
    EXPECT_EQ(outputs(each, "each", ""), (Names{"001-Zed.blend", "002-Mid.blend", "003-Alpha.blend"}));

    const std::vector<LocalResourceFile> catalog = {record("a", "A", "Wood"), record("b", "B", "Metal"),
                                                    record("c", "C", "Wood"), record("d", "D", "")};
    // Groups are numbered in key order, and the empty subcategory sorts before "Metal" and "Wood".
    // It therefore takes 001 and gets the placeholder name.
    EXPECT_EQ(outputs(catalog, "catalog", ""), (Names{"001-未命名项目.blend", "002-Metal.blend", "003-Wood.blend"}));
    const auto catalog_groups = vantorel::dcc::group_reorganization_records(catalog, "catalog");
    EXPECT_EQ(ids_of(catalog_groups.at("Wood")), (std::vector<std::string>{"a", "c"}));  // selection order

    // A merge makes one file without a number. Repeated extensions are removed before one is added
    // back, so "x.blend.blend" becomes "x.blend"; a name of blanks falls back to the placeholder.
    EXPECT_EQ(outputs(catalog, "merge", "x.blend.blend"), (Names{"x.blend"}));
    EXPECT_EQ(outputs(catalog, "merge", "   "), (Names{"未命名项目.blend"}));

    // A group whose key no selected record has is named "资产".
    std::map<std::string, std::vector<LocalResourceFile>> orphan{{"gone", {record("x", "X", "")}}};
    // The selection is empty here, so the title lookup finds nothing. The assets still come from
    // the group map, which is why the next check sees record x in full.
    const auto groups = vantorel::dcc::reorganization_groups(orphan, {}, "each", "", out);
    EXPECT_EQ(groups[0]["output"], (out / "001-资产.blend").string());
    // The "name" sent to Blender is the datablock "Block", not the title "X": Blender finds the
    // asset in the source file by its datablock.
    EXPECT_EQ(groups[0]["assets"][0], json({{"resourceId", "x"}, {"source", "/s/x.blend"}, {"name", "Block"},
                                            {"kind", "objects"}}));

    // Three digits at least, never cut.
    std::vector<LocalResourceFile> many;
    for (int i = 0; i < 1000; ++i) {
        char id[8];
        // The ids are padded to four digits so that their byte order is also their numeric order;
        // without padding r10 would sort before r2 and the indexes checked below would not line
        // up.
        std::snprintf(id, sizeof id, "r%04d", i);
        many.push_back(record(id, "T", ""));
    }
    const auto named = outputs(many, "each", "");
    EXPECT_EQ(named[0], "001-T.blend");
    EXPECT_EQ(named[998], "999-T.blend");
    // Index 999 is the thousandth file, so its number needs four digits. The equal titles show
    // that the number alone keeps the names apart.
    EXPECT_EQ(named[999], "1000-T.blend");
}

// ---------------------------------------------------------------------------------------------
// Runs with the fake Blender

class BlenderReorganization : public ::testing::Test {
protected:
    // Builds a library in which one.blend is used by a and b, and two.blend by c and keep. A run
    // over a and b thus leaves one.blend without users, while two.blend stays in use.
    void SetUp() override {
        ws_ = sandbox_.make_workspace("blender");
        shared_ = sandbox_.make_shared();
        sandbox_.mark_layout_prepared();
        assets_ = dcc::blender_assets_dir(ws_);
        one_ = ScratchDir::write_at(assets_ / "src" / "one.blend", "ONE");
        two_ = ScratchDir::write_at(assets_ / "src" / "two.blend", "TWO");
        out_ = assets_ / "out";
        fs::create_directories(out_);

        test::use_fake_blender(dir_.root());
        env().set("FAKE_BLENDER_SCENARIO", "reorganize");
        // Clears what an earlier test in the same process may have set. Without a given result the
        // fake answers for itself, and several tests below rely on that to get a successful run.
        env().unset("FAKE_BLENDER_RESULT");
        env().unset("FAKE_BLENDER_RECORD");

        test::store_records(ws_, {blender_record("a", "Alpha", one_, "Chair", "Wood"),
                                  blender_record("b", "Beta", one_, "Table", "Wood"),
                                  blender_record("c", "Gamma", two_, "Lamp", "Metal"),
                                  blender_record("keep", "Other", two_, "Sofa")});
        // A row in the shared library lets the tests see whether a write to the workspace library
        // also copies or changes shared rows.
        test::store_records(shared_, {test::make_record("tex", "贴图", "texture")});
    }
    // The seams are global to the process, and the tests' lambdas capture locals by reference.
    // Left in place, they would be called by the next test after those locals are gone.
    void TearDown() override {
        vantorel::dcc::set_blender_reorganization_seams_for_test(std::nullopt);
        test::forget_blender_program();
    }

    test::ScopedEnv& env() { return sandbox_.config().env(); }

    // The run over the records of the ids as the library holds them, with the sources' stamps.
    vantorel::dcc::BlenderReorganizationRun run_of(const std::vector<std::string>& ids,
                                                   const std::string& mode = "merge", const std::string& name = "m") {
        vantorel::dcc::BlenderReorganizationRun run;
        // The records are read back from the library instead of being rebuilt, because the run
        // later compares its selection with what the library holds and refuses on a difference.
        const auto current = lib::list_active_resource_records();
        for (const auto& id : ids) {
            const auto found = std::ranges::find(current, id, &LocalResourceFile::resource_id);
            EXPECT_NE(found, current.end()) << id;
            // ASSERT macros need a function returning void, so this helper records the failure,
            // skips the id and goes on.
            if (found == current.end()) continue;
            run.selected.push_back(*found);
            // The stamp is taken before the run starts and is what the run compares the source
            // with after Blender ends. Records sharing a source add the same pair again: for a and
            // b, one.blend is listed twice.
            const auto stamp = base::file_change_stamp(found->file_path);
            EXPECT_TRUE(stamp) << stamp.error();
            run.source_stamps.emplace_back(found->file_path, stamp.value_or(""));
        }
        run.mode = mode;
        run.name = name;
        run.output_dir = out_;
        run.workspace_dir = ws_;
        // The flag is shared, so a seam can set it while the run is under way, as the cancel case
        // does.
        run.cancel = std::make_shared<std::atomic<bool>>(false);
        run.run_id = "run-1";
        // This id names both the history file and the recovery folder of the run. history_file()
        // and the expected recovery paths repeat it, so they have to change together.
        run.id = "1700000000-1";
        return run;
    }

    fs::path history_file() const { return dcc::blender_library_history_dir(ws_) / "1700000000-1.json"; }
    BlenderLibraryHistory history() const {
        // A parse failure is recorded and an empty entry returned, so the calling test continues
        // and shows its own failed checks as well.
        auto read = vantorel::json::from_text<BlenderLibraryHistory>(ScratchDir::read(history_file()));
        EXPECT_TRUE(read) << read.error();
        return read.value_or(BlenderLibraryHistory{});
    }
    std::vector<LocalResourceFile> rows_of(const fs::path& library) {
        // The cached rows are dropped first, so the comparison sees what is stored in the library
        // and not what this process remembers of it.
        lib::invalidate_library_caches(library);
        return lib::load_library_resource_records(library);
    }

    // What a refused run must leave as it was: both libraries, the sources, the history folder.
    struct Snapshot {
        std::vector<LocalResourceFile> workspace, shared;
        std::vector<std::pair<std::string, std::string>> sources, history;
        bool operator==(const Snapshot&) const = default;
    };
    Snapshot snapshot() {
        // Covers the source folder but not the output folder: Blender has already run when a
        // result is refused, so its files may remain in out.
        return {rows_of(ws_), rows_of(shared_), tree_of(assets_ / "src"), tree_of(dcc::blender_library_history_dir(ws_))};
    }

    test::LibrarySandbox sandbox_{"blender"};
    ScratchDir dir_;
    fs::path ws_, shared_, assets_, one_, two_, out_;
};

using Outcome = std::expected<BlenderAssetReorganizationResult, std::string>;

// The refusal's message, or "<done>" for a run that succeeded.
std::string refusal(const Outcome& outcome) { return outcome ? std::string("<done>") : outcome.error(); }

// Each result gets past the checks of the cases before it and fails at the next one, going from
// the whole document to the path, the asset list, a single asset and finally the count. Swapping
// two checks in the code would change a message here.
TEST_F(BlenderReorganization, RefusesAJobResultInCheckOrderAndChangesNothing) {
    // The file a merge named "m" is asked to write, matching the default name in run_of. The test
    // does not create it; the later cases get past the existence check because the fake Blender
    // wrote it.
    const std::string m = (out_ / "m.blend").string();
    const fs::path outside = ScratchDir::write_at(ws_ / "elsewhere.blend", "X");
    // The link's own path lies in the output folder but its target does not. The expected refusal
    // shows that the location is judged after links are resolved.
    fs::create_symlink(outside, out_ / "link.blend");
    auto output = [](const std::string& path, const json& assets) {
        return json{{"outputs", {{{"path", path}, {"assets", assets}}}}}.dump();
    };
    const json ab = {{{"resourceId", "a"}, {"name", "Chair"}}, {{"resourceId", "b"}, {"name", "Table"}}};
    struct Case {
        std::string result;
        std::string message;
    };
    // The result naming c is refused although c is in the library, since the run selected just a
    // and b. The result listing a twice has two assets for two selected records, yet fails the
    // count: distinct ids are what matter, and b is not among them.
    const std::vector<Case> cases = {
        {"[]", "输出文件校验未通过。"},
        {R"({"outputs":{}})", "输出文件校验未通过。"},
        {R"({"outputs":[{"path":7,"assets":[]}]})", "输出文件路径无效。"},
        {output((out_ / "missing.blend").string(), ab), "输出文件不存在。"},
        {output(outside.string(), ab), "输出文件位置无效。"},
        {output((out_ / "link.blend").string(), ab), "输出文件位置无效。"},
        {output(m, json::object()), "输出资产列表无效。"},
        {output(m, {{{"resourceId", 1}, {"name", "Chair"}}}), "输出资产信息无效。"},
        {output(m, {{{"resourceId", "c"}, {"name", "Lamp"}}}), "输出资产不在所选范围。"},
        {output(m, {{{"resourceId", "a"}, {"name", nullptr}}}), "输出资产名称无效。"},
        {output(m, {{{"resourceId", "a"}, {"name", "Chair"}}, {{"resourceId", "a"}, {"name", "Chair"}}}),
         "输出资产数量校验未通过。"},
        {output(m, {{{"resourceId", "a"}, {"name", "Chair"}}}), "输出资产数量校验未通过。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        env().set("FAKE_BLENDER_RESULT", c.result);
        // Taken anew in each pass, so a change is reported under the case that caused it. The
        // cases can share one library because a refused run leaves it as it was.
        const auto before = snapshot();
        auto run = run_of({"a", "b"});
        EXPECT_EQ(refusal(vantorel::dcc::apply_blender_reorganization(run)), c.message);
        // The run reports through this field whether the library was updated. An error alone does
        // not tell: a failed commit write returns an error with the field set to true.
        EXPECT_FALSE(run.records_written);
        EXPECT_EQ(snapshot(), before);
    }
}

// The after_job seam acts in the gap between the end of Blender and the checks before the library
// is touched. Each case changes one thing there that the selection or the stamps were based on.
TEST_F(BlenderReorganization, RefusesChangesWhileBlenderRan) {
    struct Case {
        const char* name;
        std::function<void(vantorel::dcc::BlenderReorganizationRun&)> during;
        std::string message;
    };
    // The changes last beyond their case: one.blend stays edited and b stays renamed. That is
    // harmless here because each pass builds a new run with fresh stamps and records.
    const std::vector<Case> cases = {
        {"cancelled after Blender ended", [](auto& run) { run.cancel->store(true); }, "操作已取消。"},
        {"workspace switched", [this](auto&) { sandbox_.set_active_workspace("max"); },
         "工作区已切换，本次操作未更改资产引用。"},
        {"source edited", [this](auto&) { std::ofstream(one_, std::ios::app) << "more"; },
         "源文件在处理期间发生变化，请重新操作。"},
        {"record changed",
         [this](auto& run) {
             // Index 1 is b, given the selection {a, b}. Only its title changes, which
             // records_all_present would ignore, so this check of the selection has to compare
             // more than id, file and datablock.
             auto changed = run.selected[1];
             changed.title = "Renamed";
             test::store_records(ws_, {changed});
         },
         "资产在处理期间发生变化，请重新选择。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case that switches workspaces leaves "max" active, so the next pass has to switch
        // back before it reads the library.
        sandbox_.set_active_workspace("blender");
        const auto before = snapshot();
        auto run = run_of({"a", "b"});
        vantorel::dcc::BlenderReorganizationSeams seams;
        // The run is captured by reference so that the cancel case reaches the flag of the very
        // run being applied.
        seams.after_job = [&] { c.during(run); };
        vantorel::dcc::set_blender_reorganization_seams_for_test(seams);
        EXPECT_EQ(refusal(vantorel::dcc::apply_blender_reorganization(run)), c.message);
        EXPECT_FALSE(run.records_written);
        auto after = snapshot();
        if (std::string(c.name) == "source edited") after.sources = before.sources;  // the test's own edit
        if (std::string(c.name) == "record changed") after.workspace = before.workspace;
        EXPECT_EQ(after, before);
        // These refusals come before the uncommitted entry is written, unlike a failure in the
        // replacement itself, which leaves one behind.
        EXPECT_FALSE(fs::exists(history_file()));
    }
}

// The run is built before the lock is poisoned, so the refusal comes from applying it. The child
// reports through its exit code, 0 only if the message matches and no history file exists, and
// _Exit ends it without running destructors, so the child does not clean up the sandbox.
TEST_F(BlenderReorganization, RefusesWhileTheLibraryLockIsPoisoned) {
    // The lock stays poisoned for the rest of a process, so this runs in a child process.
    EXPECT_EXIT(
        {
            auto run = run_of({"a", "b"});
            lib::resource_library_lock().poison_for_test();
            const bool refused = refusal(vantorel::dcc::apply_blender_reorganization(run)) == "本地资源缓存正在更新。";
            std::_Exit(refused && !fs::exists(history_file()) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(BlenderReorganization, EachRunRepointsTheRecordsAndRecyclesTheUnusedSource) {
    // One reports a catalog id, the other none: that one keeps its own.
    const std::string first = (out_ / "001-Alpha.blend").string(), second = (out_ / "002-Beta.blend").string();
    json outputs = json::array();
    outputs.push_back({{"path", first},
                       {"assets", json::array({{{"resourceId", "a"}, {"name", "Chair.001"}, {"catalogId", "cat-new"}}})}});
    // A catalog id that is not a string counts as not reported, so b keeps its own "cat-old"
    // instead of failing the run.
    outputs.push_back({{"path", second},
                       {"assets", json::array({{{"resourceId", "b"}, {"name", "Table"}, {"catalogId", 5}}})}});
    env().set("FAKE_BLENDER_RESULT", json{{"outputs", outputs}}.dump());
    const auto shared_before = rows_of(shared_);
    // b is selected before a on purpose. The files are still numbered by id, so this tells
    // selection order from output order in the checks of the history entry below.
    auto run = run_of({"b", "a"}, "each");
    const auto answer = vantorel::dcc::apply_blender_reorganization(run);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(run.records_written);
    EXPECT_EQ(answer->id, "1700000000-1");
    EXPECT_EQ(answer->changed_count, 2u);
    EXPECT_EQ(answer->output_paths, (std::vector<std::string>{first, second}));
    EXPECT_TRUE(answer->notices.empty());

    // Each updated record is the selected one with the new file's fields.
    const auto rows = rows_of(ws_);
    for (const auto& [id, path, name, catalog] :
         {std::tuple{"a", first, "Chair.001", "cat-new"}, std::tuple{"b", second, "Table", "cat-old"}}) {
        SCOPED_TRACE(id);
        // Starts from a copy of the selected record and changes the fields a run is meant to set.
        // Comparing the whole record afterwards also catches a field that was changed by accident.
        auto expected = *std::ranges::find(run.selected, std::string(id), &LocalResourceFile::resource_id);
        expected.file_path = expected.blend_path = path;
        expected.asset_directory = out_.string();
        expected.metadata_path = "";
        expected.datablock = name;
        // The size must be that of the new file on disk, not the one recorded for the old source.
        expected.file_size = fs::file_size(path);
        expected.import_mode = "managed";
        expected.import_status = "ready";
        expected.import_issue = "";
        expected.blender_asset->name = name;
        expected.blender_asset->catalog_id = catalog;
        expected.blender_asset->dependencies.clear();
        const auto row = std::ranges::find(rows, std::string(id), &LocalResourceFile::resource_id);
        ASSERT_NE(row, rows.end());
        EXPECT_EQ(*row, expected);
    }
    // Shared rows stay in the shared library only.
    auto ids = ids_of(rows);
    // Row order is not under test. The list must not contain "tex", which would mean that a shared
    // row had been written into the workspace library.
    std::ranges::sort(ids);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "keep"}));
    EXPECT_EQ(rows_of(shared_), shared_before);

    // one.blend is used by no record any more: moved once; two.blend is still used.
    const fs::path recovered = assets_ / "recovery" / "1700000000-1" / "1-one.blend";
    EXPECT_FALSE(fs::exists(one_));
    EXPECT_EQ(ScratchDir::read(recovered), "ONE");
    EXPECT_TRUE(fs::exists(two_));

    const auto entry = history();
    EXPECT_TRUE(entry.committed);
    EXPECT_FALSE(entry.undone);
    // The original records keep the selection order b, a, while the updated ones follow the
    // outputs, a then b. Code that matches the two lists has to go by id, not by position.
    EXPECT_EQ(ids_of(entry.original), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(ids_of(entry.updated), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(entry.outputs, answer->output_paths);
    // Each pair holds the old place and the recovery place of a moved source, which is the
    // information needed to put the file back.
    EXPECT_EQ(entry.recycled, (std::vector<std::pair<std::string, std::string>>{{one_.string(), recovered.string()}}));
    EXPECT_EQ(entry.source_stamps, run.source_stamps);
    // The value comes from the clock, so a lower bound is checked here and the listing below is
    // compared with the stored value.
    EXPECT_GT(entry.created_at, 1700000000u);

    // The listing shows it.
    const test::CommandRunner runner([](vantorel::commands::CommandRegistry& registry) { lib::register_store_commands(registry); lib::register_root_commands(registry); vantorel::dcc::register_blender_library_commands(registry); });
    // Calling the command instead of the function also checks the JSON field names a client sees.
    const auto listed = runner.call("blender_asset_reorganization_history", json::object());
    ASSERT_TRUE(listed.ok) << listed.text;
    // Both sides are parsed, so the order of the keys in the text does not matter.
    EXPECT_EQ(json::parse(listed.text), json::parse(R"([{"id":"1700000000-1","createdAt":)" +
                                                    std::to_string(entry.created_at) + R"(,"count":2,"paths":)" +
                                                    json(answer->output_paths).dump() + "}]"));
}

TEST_F(BlenderReorganization, RecyclingKeepsSourcesInUseLinkedOrOutsideTheAssetFolder) {
    // two.blend is also named by the max workspace's library; a linked source and one outside the
    // asset folder stay with a notice; a failing move leaves a notice and no pair.
    const fs::path max = sandbox_.make_workspace("max");
    test::store_records(max, {blender_record("m1", "Max", two_, "Lamp")});
    const fs::path linked = ScratchDir::write_at(dir_ / "linked" / "linked.blend", "L");
    const fs::path loose = ScratchDir::write_at(ws_ / "loose" / "loose.blend", "O");
    const fs::path stuck = ScratchDir::write_at(assets_ / "src" / "stuck.blend", "S");
    auto link_record = blender_record("l", "Linked", linked, "Rock");
    link_record.import_mode = "link";
    // Storing adds to the rows from SetUp, and the selection of seven ids below depends on that.
    test::store_records(ws_, {link_record, blender_record("o", "Loose", loose, "Tree"),
                              blender_record("s", "Stuck", stuck, "Box")});
    vantorel::dcc::BlenderReorganizationSeams seams;
    // Only the move of stuck.blend fails, with a fixed error so that the notice text is
    // predictable. Other moves go to the real function, so one.blend really ends up in the
    // recovery folder.
    seams.move_file = [&](const fs::path& from, const fs::path& to) -> std::expected<void, std::error_code> {
        if (from == stuck) return std::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
        return base::rename_no_replace(from, to);
    };
    vantorel::dcc::set_blender_reorganization_seams_for_test(seams);

    // Selecting every record of the workspace leaves none of the five sources in use there. What
    // then happens to each file depends on the other workspace, the import mode, the location or
    // the move itself.
    auto run = run_of({"a", "b", "c", "keep", "l", "o", "s"}, "merge", "all");
    const auto answer = vantorel::dcc::apply_blender_reorganization(run);
    ASSERT_TRUE(answer) << answer.error();
    // The run succeeds despite the sources it could not clear, since the records already point to
    // the new file. The notices follow the order of the selection; the linked file is named by
    // file name, the other two by record title. A source still in use elsewhere, like two.blend,
    // gives no notice.
    EXPECT_EQ(answer->notices,
              (std::vector<std::string>{"linked.blend 已无资产在管理器中使用，外部文件已保留。",
                                        "Loose 已保留，可在确认用途后整理。",
                                        "Stuck 暂未清理：" + base::error_text(std::make_error_code(std::errc::device_or_resource_busy))}));
    EXPECT_FALSE(fs::exists(one_));
    EXPECT_TRUE(fs::exists(two_) && fs::exists(linked) && fs::exists(loose) && fs::exists(stuck));
    const fs::path recovery = assets_ / "recovery" / "1700000000-1";
    // A failed move must leave no pair, because the recovery file it would name does not exist.
    EXPECT_EQ(history().recycled,
              (std::vector<std::pair<std::string, std::string>>{{one_.string(), (recovery / "1-one.blend").string()}}));
}

TEST_F(BlenderReorganization, AFailedReplacementLeavesTheEntryUncommittedAndTheLibraryAsItWas) {
    vantorel::dcc::BlenderReorganizationSeams seams;
    // Fails in place of the library write, after the checks have passed and the uncommitted entry
    // has been stored.
    seams.replace_records = [](const auto&, const auto&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("提交资源索引失败：disk full"));
    };
    vantorel::dcc::set_blender_reorganization_seams_for_test(seams);
    const auto before = rows_of(ws_);
    auto run = run_of({"a", "b"});
    EXPECT_EQ(refusal(vantorel::dcc::apply_blender_reorganization(run)), std::string("提交资源索引失败：disk full"));
    EXPECT_FALSE(run.records_written);
    EXPECT_EQ(rows_of(ws_), before);
    // The entry is on disk before the library is touched and is marked committed afterwards. An
    // interruption between the two leaves an entry whose outcome can be worked out from the
    // library.
    EXPECT_FALSE(history().committed);
    // Sources are recycled after the records have been replaced, so a failed replacement must
    // leave them in place.
    EXPECT_TRUE(fs::exists(one_));
    // Never committed: not listed, and its file left alone.
    const std::string file = ScratchDir::read(history_file());
    // The listing compares the entry's updated records with the library. They are not there, so it
    // neither lists the entry nor marks it committed.
    EXPECT_EQ(vantorel::dcc::blender_asset_reorganization_history(), json::array());
    EXPECT_EQ(ScratchDir::read(history_file()), file);
}

TEST_F(BlenderReorganization, AFailedCommitWriteIsRepairedByTheNextListing) {
    vantorel::dcc::BlenderReorganizationSeams seams;
    seams.write_history = [](const fs::path& path, const BlenderLibraryHistory& entry) -> std::expected<void, std::string> {
        // The entry is written twice, first uncommitted and then committed. Refusing just the
        // second write reproduces a disk that fills up after the library was updated.
        if (entry.committed) return std::unexpected(std::string("No space left on device"));
        return dcc::write_blender_library_history(path, entry);
    };
    vantorel::dcc::set_blender_reorganization_seams_for_test(seams);
    auto run = run_of({"a", "b"});
    EXPECT_EQ(refusal(vantorel::dcc::apply_blender_reorganization(run)), std::string("No space left on device"));
    // The caller gets an error although the records already point to the new file; this field is
    // how it can tell that case from a run that changed nothing.
    EXPECT_TRUE(run.records_written);
    const auto rows = rows_of(ws_);
    EXPECT_EQ(std::ranges::find(rows, std::string("a"), &LocalResourceFile::resource_id)->file_path,
              (out_ / "m.blend").string());
    EXPECT_FALSE(history().committed);
    // The failing writer is removed first, so the listing can store its repair.
    vantorel::dcc::set_blender_reorganization_seams_for_test(std::nullopt);

    const auto listed = vantorel::dcc::blender_asset_reorganization_history();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["count"], 2);
    // The updated records are in the library, so the entry must have taken effect. The flag is
    // read from the file, which shows that the repair was stored and not just applied to the
    // answer.
    EXPECT_TRUE(history().committed);
}

TEST_F(BlenderReorganization, AnUnreadableDatabaseAtTheReplacementChangesNothing) {
    vantorel::dcc::BlenderReorganizationSeams seams;
    // The shared library is damaged although the records belong to the workspace library. The
    // replacement has to refuse even so, because it cannot read the full set of records.
    const fs::path db = lib::resource_database_path(shared_);
    seams.after_job = [&] {
        // The SQLite log and index files go with the main file, so that no content of the old
        // database is left beside the new bytes.
        for (const char* name : {"library.db", "library.db-wal", "library.db-shm"}) fs::remove(db.parent_path() / name);
        ScratchDir::write_at(db, std::string(4096, 'x'));
        // Without this the run could go on with rows read before the damage and never open the
        // file.
        lib::invalidate_library_caches(shared_);
    };
    vantorel::dcc::set_blender_reorganization_seams_for_test(seams);
    const auto before = rows_of(ws_);
    auto run = run_of({"a", "b"});
    const auto answer = vantorel::dcc::apply_blender_reorganization(run);
    // The expected message is taken from loading the same damaged file, so the test does not
    // depend on the database's wording.
    const auto expected = lib::load_library_records(shared_);
    ASSERT_FALSE(expected);
    EXPECT_EQ(refusal(answer), expected.error());
    EXPECT_FALSE(run.records_written);
    EXPECT_EQ(rows_of(ws_), before);
    // The damaged file must keep its bytes: recreating or overwriting it would destroy whatever
    // could still be recovered.
    EXPECT_EQ(ScratchDir::read(db), std::string(4096, 'x'));
    EXPECT_FALSE(history().committed);
}

// ---------------------------------------------------------------------------------------------
// The listing over entries the test writes

class BlenderReorganizationHistory : public ::testing::Test {
protected:
    void SetUp() override {
        ws_ = sandbox_.make_workspace("blender");
        sandbox_.make_shared();
        sandbox_.mark_layout_prepared();
        // The library holds a and b at their /new paths. Each entry's state follows from comparing
        // its records with these two rows; Blender is not involved.
        test::store_records(ws_, {now_a_, now_b_});
    }
    fs::path folder() const { return dcc::blender_library_history_dir(ws_); }
    void write(const BlenderLibraryHistory& entry) const {
        // The file is named after the entry's id, as in a real run, so read() can find it again by
        // id.
        ASSERT_TRUE(dcc::write_blender_library_history(folder() / (entry.id + ".json"), entry));
    }
    BlenderLibraryHistory read(const std::string& id) const {
        return vantorel::json::from_text<BlenderLibraryHistory>(ScratchDir::read(folder() / (id + ".json"))).value();
    }
    BlenderLibraryHistory entry(std::string id, std::uint64_t created, bool committed,
                                std::vector<LocalResourceFile> original, std::vector<LocalResourceFile> updated) const {
        BlenderLibraryHistory made;
        made.id = std::move(id);
        made.created_at = created;
        made.committed = committed;
        made.original = std::move(original);
        made.updated = std::move(updated);
        // This file does not exist. Entries are listed all the same, so the listing does not
        // depend on the outputs being on disk.
        made.outputs = {"/out/" + made.id + ".blend"};
        return made;
    }
    json listing() const {
        const test::CommandRunner runner([](vantorel::commands::CommandRegistry& registry) { lib::register_store_commands(registry); lib::register_root_commands(registry); vantorel::dcc::register_blender_library_commands(registry); });
        const auto answer = runner.call("blender_asset_reorganization_history", json::object());
        EXPECT_TRUE(answer.ok) << answer.text;
        return json::parse(answer.text);
    }

    test::LibrarySandbox sandbox_{"blender"};
    fs::path ws_;
    LocalResourceFile now_a_ = blender_record("a", "A", "/new/a.blend", "Chair");
    LocalResourceFile now_b_ = blender_record("b", "B", "/new/b.blend", "Table");
    // Differs from now_a_ in the file path alone, which is enough for the record comparison to
    // tell the state before a run from the state after it.
    LocalResourceFile old_a_ = blender_record("a", "A", "/old/a.blend", "Chair");
};

TEST_F(BlenderReorganizationHistory, MissingOrEmptyFolderListsNothing) {
    EXPECT_EQ(listing(), json::array());
    fs::create_directories(folder());
    EXPECT_EQ(listing(), json::array());
}

TEST_F(BlenderReorganizationHistory, RepairsEntriesAndListsNewestFirst) {
    // Shares createdAt 100 with entry 1-3, to see how equal times are ordered.
    write(entry("1-1", 100, true, {old_a_}, {now_a_}));
    // One original and two updated records, so the expected count of 2 shows that the updated list
    // is the one counted.
    write(entry("1-2", 300, true, {old_a_}, {now_a_, now_b_}));
    write(entry("1-3", 100, true, {old_a_}, {now_b_}));
    write(entry("2-1", 200, false, {old_a_}, {now_a_}));                    // reached the library
    // Its updated record is at the /old path, which the library does not hold. It stays
    // uncommitted and is left out of the listing.
    write(entry("2-2", 400, false, {old_a_}, {old_a_}));                    // never reached it
    // The original record is the one the library holds now, so the listing marks the entry undone
    // and leaves it out.
    write(entry("3-1", 500, true, {now_a_}, {old_a_}));                     // undone: originals back
    // This file is not JSON, and the next one lacks required fields. Both are skipped without
    // failing the listing of the others.
    ScratchDir::write_at(folder() / "broken.json", "{not json");
    ScratchDir::write_at(folder() / "partial.json", R"({"id":"x"})");
    // Without "undone" and "sourceStamps": read with false and an empty list.
    ScratchDir::write_at(folder() / "4-1.json",
                         json{{"id", "4-1"}, {"original", json::array()}, {"updated", json::array({vantorel::json::to_value(now_b_)})},
                              {"outputs", {"/o.blend"}}, {"recycled", json::array()}, {"committed", true}, {"createdAt", 50}}
                             .dump());
    const std::string untouched = ScratchDir::read(folder() / "2-2.json");

    const auto items = listing();
    std::vector<std::string> ids;
    for (const auto& item : items) ids.push_back(item["id"]);
    // Equal createdAt values keep the order in which the folder lists the files.
    std::vector<std::string> folder_order;
    for (const auto& file : fs::directory_iterator(folder())) folder_order.push_back(file.path().stem().string());
    // Directory order differs between file systems, so the test reads it from the folder. It
    // decides only between 1-1 and 1-3; the times 300, 200, 100 and 50 settle the rest.
    const bool one_one_first = std::ranges::find(folder_order, "1-1") < std::ranges::find(folder_order, "1-3");
    const std::vector<std::string> expected = one_one_first
                                                  ? std::vector<std::string>{"1-2", "2-1", "1-1", "1-3", "4-1"}
                                                  : std::vector<std::string>{"1-2", "2-1", "1-3", "1-1", "4-1"};
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(items[0], json({{"id", "1-2"}, {"createdAt", 300}, {"count", 2}, {"paths", {"/out/1-2.blend"}}}));

    EXPECT_TRUE(read("2-1").committed);
    EXPECT_TRUE(read("3-1").undone);
    // Same bytes as before the listing: an entry that needs no repair is not rewritten.
    EXPECT_EQ(ScratchDir::read(folder() / "2-2.json"), untouched);
    EXPECT_FALSE(read("4-1").undone);
    EXPECT_TRUE(read("4-1").source_stamps.empty());
}

// ---------------------------------------------------------------------------------------------
// Runs on Debian's Blender over the fixture's library file (a material and an object)

class RealBlenderReorganization : public ::testing::Test {
protected:
    void SetUp() override {
        const char* fixture = std::getenv("VANTOREL_BLENDER_LIBRARY_FIXTURE");
        // A skip in SetUp keeps the test body from running, but TearDown is still called.
        if (fixture == nullptr || !fs::exists(fixture)) GTEST_SKIP() << "the Blender library fixture was not made";
        ws_ = sandbox_.make_workspace("blender");
        sandbox_.make_shared();
        sandbox_.mark_layout_prepared();
        source_ = dcc::blender_assets_dir(ws_) / "src" / "assets.blend";
        fs::create_directories(source_.parent_path());
        // Works on a copy because a successful run moves its source to the recovery folder, and
        // the fixture is needed by the other test as well.
        fs::copy_file(fixture, source_);
        test::use_blender_program("/usr/bin", dir_.root());
    }
    void TearDown() override {
        test::forget_blender_program();
    }

    test::LibrarySandbox sandbox_{"blender"};
    ScratchDir dir_;
    fs::path ws_, source_;
};

TEST_F(RealBlenderReorganization, EachModeWritesTheFilesAndRepointsTheRecords) {
    auto brick = blender_record("r-brick", "Brick", source_, "Brick Wall");
    // blender_record describes an object by default. The real Blender looks the datablock up by
    // kind, so a material has to be marked as one.
    brick.blender_asset->kind = "materials";
    auto crate = blender_record("r-crate", "Crate", source_, "Crate");
    test::store_records(ws_, {brick, crate});
    const fs::path out = dcc::blender_assets_dir(ws_) / "out";
    fs::create_directories(out);

    vantorel::dcc::BlenderReorganizationRun run;
    for (const auto& record : lib::list_active_resource_records()) run.selected.push_back(record);
    // One pair covers both records because they share the source. run_of above repeats the pair
    // for each record, and a run works with either form.
    run.source_stamps = {{source_.string(), base::file_change_stamp(source_).value()}};
    run.mode = "each";
    run.output_dir = out;
    run.workspace_dir = ws_;
    run.cancel = std::make_shared<std::atomic<bool>>(false);
    run.id = "1700000000-9";
    const auto answer = vantorel::dcc::apply_blender_reorganization(run);
    ASSERT_TRUE(answer) << answer.error();
    // Numbered by id again: r-brick sorts before r-crate.
    EXPECT_EQ(answer->output_paths,
              (std::vector<std::string>{(out / "001-Brick.blend").string(), (out / "002-Crate.blend").string()}));
    for (const auto& path : answer->output_paths) EXPECT_GT(fs::file_size(path), 0u);
    lib::invalidate_library_caches(ws_);
    const auto rows = lib::load_library_resource_records(ws_);
    ASSERT_EQ(rows.size(), 2u);
    const auto row = [&](const char* id) { return *std::ranges::find(rows, std::string(id), &LocalResourceFile::resource_id); };
    EXPECT_EQ(row("r-brick").file_path, answer->output_paths[0]);
    EXPECT_EQ(row("r-crate").file_path, answer->output_paths[1]);
    EXPECT_EQ(row("r-brick").datablock, "Brick Wall");
    EXPECT_EQ(row("r-brick").blender_asset->kind, "materials");
    EXPECT_FALSE(fs::exists(source_));  // both assets moved out: the source went to recovery
}

TEST_F(RealBlenderReorganization, MergeThroughTheCommandsThenListAndUndo) {
    auto brick = blender_record("r-brick", "Brick", source_, "Brick Wall");
    brick.blender_asset->kind = "materials";
    auto crate = blender_record("r-crate", "Crate", source_, "Crate");
    test::store_records(ws_, {brick, crate});
    lib::invalidate_library_caches(ws_);
    // Kept in full, so the check after the undo covers each field of both records and not just
    // their paths.
    const auto before = lib::list_active_resource_records();
    const test::CommandRunner runner([](vantorel::commands::CommandRegistry& registry) { lib::register_store_commands(registry); lib::register_root_commands(registry); vantorel::dcc::register_blender_library_commands(registry); });

    // The command gets ids, a name and a mode. It reads the records and picks the output folder
    // itself, where the tests above filled in the run by hand.
    const auto done = runner.call("reorganize_blender_assets", {{"resourceIds", {"r-crate", "r-brick"}},
                                                                {"name", "All assets"},
                                                                {"mode", "merge"},
                                                                {"runId", "real-1"}});
    ASSERT_TRUE(done.ok) << done.text;
    const auto answer = json::parse(done.text);
    // The id is made during the call, so the output folder and the later undo have to take it from
    // the answer.
    const std::string id = answer["id"];
    const fs::path output = dcc::blender_assets_dir(ws_) / "organized" / id / "All assets.blend";
    EXPECT_EQ(answer["outputPaths"], json::array({output.string()}));
    EXPECT_GT(fs::file_size(output), 0u);
    EXPECT_FALSE(fs::exists(source_));

    const auto listed = runner.call("blender_asset_reorganization_history", json::object());
    ASSERT_TRUE(listed.ok) << listed.text;
    const auto items = json::parse(listed.text);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["id"], id);
    EXPECT_EQ(items[0]["count"], 2);

    // Undo needs just the id: the history entry holds the original records and the places of the
    // moved files. It answers with null on success.
    EXPECT_EQ(runner.call("undo_blender_asset_reorganization", {{"id", id}}), platform::Answer::success("null"));
    EXPECT_TRUE(fs::exists(source_));
    lib::invalidate_library_caches(ws_);
    // The rows must equal the earlier ones completely, including datablock, import mode and
    // dependencies, which the run had set anew.
    EXPECT_EQ(lib::list_active_resource_records(), before);
    // Once undone, the entry is no longer offered in the listing, so the same run cannot be picked
    // there for a second undo.
    EXPECT_EQ(runner.call("blender_asset_reorganization_history", json::object()), platform::Answer::success("[]"));
}

}  // namespace
