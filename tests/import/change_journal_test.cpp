// What a kill leaves behind in the library: each journaled command is stopped after each of its
// steps (a child process ends itself there, as a kill would end it), and the next process that
// takes the library lock or prepares the library must find every record naming an existing
// file, every file of the library named by a record, the resource ids unchanged and no journal
// or temporary file left. The same invariants after real SIGKILLs of `vantorel-invoke` at random
// moments, and for two processes changing one resource at once.
#include "library/store/change_journal.hpp"

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/path_forms.hpp"
#include "import/local_import.hpp"
#include "library/library_db_support.hpp"
#include "library/root/subcategory_commands.hpp"
#include "library/root/subcategory_moves.hpp"
#include "library/store/library_database.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/resource_adoption.hpp"
#include "library/store/resource_record_changes.hpp"
#include "library/store/resource_records.hpp"
#include "library/store/temp_sweep.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/library_records_fixture.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

// POSIX leaves this declaration to the program. start_invoke hands it to posix_spawn so that the
// child gets this process's environment as it stands at that moment.
extern char** environ;

namespace vantorel::library {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// A blender workspace whose models lie in tag folders of 模型/单体, each a ZIP with its picture.
class SmallLibrary {
public:
    // The sources folder lies under the config root, outside the Library folder, so files waiting
    // there for an import are not counted as library files without a record.
    explicit SmallLibrary(std::string_view workspace = "blender") : sandbox_(workspace) {
        sandbox_.make_workspace(workspace);
        sandbox_.make_shared();
        sandbox_.mark_layout_prepared();
        fs::create_directories(sources());
    }

    fs::path tag(const std::string& name) const { return sandbox_.active_dir() / "Library" / "模型" / "单体" / name; }
    fs::path sources() const { return sandbox_.config().root() / "sources"; }
    const test::LibrarySandbox& sandbox() const { return sandbox_; }

    // Models `ids` in the tag, stored, and the tag listed in the category store.
    void models_in(const std::string& tag_name, const std::vector<std::string>& ids) {
        // ASSERT_TRUE returns from this helper only: a failure here is recorded, but the calling
        // test goes on without its models.
        ASSERT_TRUE(add_subcategories("模型", {tag_name}, std::string("单体")));
        std::vector<LocalResourceFile> records;
        for (const auto& id : ids) {
            LocalResourceFile record = test::make_record(id, "模型", "model");
            record.title = id;
            // Title, file stem and picture stem all equal the id, so "one" owns one.zip and
            // one.jpg. The rename checks compare stems with titles and depend on this.
            record.file_path = ScratchDir::write_at(tag(tag_name) / (id + ".zip"), "zip " + id).string();
            record.preview_path = ScratchDir::write_at(tag(tag_name) / (id + ".jpg"), "jpg " + id).string();
            record.asset_directory = tag(tag_name).string();
            record.subcategory = tag_name;
            record.section = "单体";
            record.renderer = "单体";
            record.import_mode = "managed";
            records.push_back(std::move(record));
        }
        // Saved once all the files exist, so the starting state already meets the invariants that
        // expect_consistent checks.
        test::save_records_by_library(records);
    }

    // A model linked where it lies, outside the library, with its picture.
    void linked_model(const std::string& id) {
        // The mode "link" is what the adoption commands have to change; the killed command test
        // checks that no record still has it after a completed adoption.
        LocalResourceFile record = test::make_record(id, "模型", "model");
        record.title = id;
        record.file_path = ScratchDir::write_at(sources() / (id + ".zip"), "zip " + id).string();
        record.preview_path = ScratchDir::write_at(sources() / (id + ".jpg"), "jpg " + id).string();
        record.asset_directory = sources().string();
        record.subcategory = "未分类";
        record.section = "单体";
        record.renderer = "单体";
        record.import_mode = "link";
        test::save_records_by_library({record});
    }

    fs::path source(const std::string& name) const { return ScratchDir::write_at(sources() / name, "data " + name); }

    std::set<std::string> ids() const {
        std::set<std::string> found;
        for (const auto& record : records()) found.insert(record.resource_id);
        return found;
    }

    // The changes are made by other processes, which cannot clear the caches of this one, so both
    // libraries' caches are dropped before each load. A failed load is recorded as a test failure
    // and gives an empty list, which lets the caller finish its other checks.
    std::vector<LocalResourceFile> records() const {
        invalidate_library_caches(sandbox_.active_dir());
        invalidate_library_caches(sandbox_.shared_dir());
        auto loaded = load_active_resource_records();
        EXPECT_TRUE(loaded) << loaded.error();
        return loaded ? *loaded : std::vector<LocalResourceFile>{};
    }

private:
    mutable test::LibrarySandbox sandbox_;
};

// Broader than the sweep itself: any name ending in .tmp counts here, while the sweep keeps a
// foreign one such as notes.tmp. That works because these libraries are never given such a file.
bool is_left_over_name(const std::string& name) {
    return name.starts_with(".vantorel-journal") || name.ends_with(".tmp") || name.ends_with(".part") ||
           name.ends_with(".vantorel-download") || name.ends_with(".vantorel-reserve");
}

// How the ids after a kill may differ from those before. A kill can fall before the change takes
// hold, so fewer and more also accept an unchanged set.
enum class Ids { same, fewer, more };

// The invariants after a kill, seen by the next process, which meets the library by taking the
// library lock or only by preparing the libraries' databases for the first time.
void expect_consistent(const SmallLibrary& library, const std::set<std::string>& before, Ids ids,
                       bool through_preparation, const std::string& where) {
    SCOPED_TRACE(where);
    // A new process: it takes the library lock first (a write command) or not, and prepares
    // both libraries on their first use.
    if (!through_preparation) {
        // Taking the lock is the point here, not holding it: it is released at the closing brace,
        // before the databases are opened below.
        auto held = resource_library_lock().lock();
        ASSERT_TRUE(held);
    }
    for (const auto& dir : {library.sandbox().active_dir(), library.sandbox().shared_dir()}) {
        // This process may have prepared the database already while setting up. Forgetting that
        // makes the open below count as a first use, with the recovery and sweep that belong to
        // it.
        forget_prepared_database(dir);
        ASSERT_TRUE(open_resource_database(dir));
    }
    // The name markers a killed process left are older than any process started after it; this
    // test process is older than them, so it sweeps as a later one would.
    sweep_own_temp_files(library.sandbox().library_root(), true, std::chrono::system_clock::now());
    // Loaded only after recovery and sweep, so the records are compared with the files in their
    // final state.
    const auto records = library.records();
    std::set<std::string> named;
    std::set<std::string> now;
    for (const auto& record : records) {
        now.insert(record.resource_id);
        EXPECT_TRUE(fs::exists(record.file_path)) << record.resource_id << " names " << record.file_path;
        // Both sides of the later lookup go through canonical_slash_path, so two spellings of one
        // path compare equal. Empty fields are skipped because a record need not have a picture or
        // thumbnail.
        for (const auto* field : {&record.file_path, &record.preview_path, &record.thumbnail_path})
            if (!field->empty()) named.insert(base::canonical_slash_path(*field));
        // A resource folder (an asset folder with its manifest) owns everything in it.
        if (!record.metadata_path.empty() && !record.asset_directory.empty())
            named.insert(base::canonical_slash_path(record.asset_directory));
    }
    // Climbs from the file to the root and accepts the first named ancestor, so a file deep in a
    // resource folder is covered by the folder's entry. The root test is needed because the parent
    // of a root path is the root itself, and the loop would never end.
    const auto is_named = [&named](fs::path path) {
        for (; !path.empty() && path != path.root_path(); path = path.parent_path())
            if (named.contains(base::canonical_slash_path(path))) return true;
        return false;
    };
    const fs::path files = library.sandbox().active_dir() / "Library";
    // With an error code the iterator ends the loop instead of throwing when a folder is absent,
    // for example when nothing has created Library yet.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(files, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) {
            EXPECT_TRUE(is_named(it->path())) << it->path() << " has no record";
        }
    // The sources are searched too, since a move or an adoption works on files there and could
    // leave a temporary name beside them.
    for (const auto& root : {library.sandbox().library_root(), library.sources()})
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
            EXPECT_FALSE(is_left_over_name(it->path().filename().string())) << it->path() << " was left behind";
    // std::ranges::includes needs sorted ranges, which std::set gives. For a delete of "one" from
    // {one, two}, both {one, two} and {two} pass; a new id would fail.
    switch (ids) {
        case Ids::same: EXPECT_EQ(now, before); break;
        case Ids::fewer: EXPECT_TRUE(std::ranges::includes(before, now)); break;
        case Ids::more: EXPECT_TRUE(std::ranges::includes(now, before)); break;
    }
}

// Runs `change` in a child process that ends itself right after step `k` of any journaled
// change; true when it got there, false when the change ended before.
bool stopped_after_step(int k, const std::function<void()>& change) {
    // The child starts as a copy of this process and works on the same sandbox folder on disk.
    // Only the child sets the hook, so the parent's later recovery runs without being stopped.
    const pid_t pid = ::fork();
    if (pid == 0) {
        int count = 0;
        // Counts the steps of the whole change, over all its journals: with k = 3 two steps pass
        // and the process ends in the third call. _exit runs no destructors or exit handlers, so
        // nothing is tidied up, as with a kill.
        set_change_step_hook_for_test([&count, k](std::string_view) {
            if (++count == k) ::_exit(42);
        });
        change();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 42 is the hook's own exit code, which tells a stop at step k from a change that ran to its
    // end and left with 0.
    return WIFEXITED(status) && WEXITSTATUS(status) == 42;
}

// One row of the kill test: setup runs in the parent before the ids are noted, change runs in the
// forked child. The test also picks extra checks by the start or end of name, so rewording a name
// can switch such a check off.
struct KilledCommand {
    const char* name;
    std::string workspace;
    std::function<void(SmallLibrary&)> setup;
    std::function<void(SmallLibrary&)> change;
    Ids ids;
};

LocalImportRequest import_request(const fs::path& path, std::string category, std::string mode) {
    LocalImportRequest item;
    item.path = path.string();
    // The title is the file name without its extension: rain.wav is imported as "rain".
    item.title = path.stem().string();
    item.category = std::move(category);
    item.import_mode = std::move(mode);
    return item;
}

// Both files go into one run, so a kill can fall after the first is placed and before the second.
// The result is dropped because the parent judges the library, not the answer.
void import_two(SmallLibrary& library, const std::string& mode) {
    // Created inside the forked child: a fork carries over only the calling thread, so a shell
    // made earlier could not count on any thread of its own.
    const auto shell = platform::headless::HeadlessShell::create(1);
    std::vector<LocalImportRequest> items{import_request(library.sources() / "rain.wav", "音效", mode),
                                          import_request(library.sources() / "wind.wav", "音效", mode)};
    (void)run_local_import(items, "", std::nullopt, *shell);
}

std::vector<KilledCommand> killed_commands() {
    // Two models give the commands that touch a whole tag a halfway state, with one model changed
    // and the other not.
    const auto two_models = [](SmallLibrary& library) { library.models_in("A", {"one", "two"}); };
    const auto two_sources = [](SmallLibrary& library) {
        library.source("rain.wav");
        library.source("wind.wav");
    };
    // Adoption keeps the ids in both modes, since it changes the existing record of "x" instead of
    // adding one. Deleting a tag loses ids only when its contents go too; otherwise the models
    // move to 未分类.
    return {
        {"rename_local_resource", "blender", two_models, [](SmallLibrary&) { (void)rename_local_resource("one", "Elm"); },
         Ids::same},
        {"rename_local_resources_batch", "blender", two_models,
         [](SmallLibrary&) { (void)rename_local_resources_batch({"one", "two"}, "场景"); }, Ids::same},
        {"move_local_resources_to_subcategory", "blender", two_models,
         [](SmallLibrary&) { (void)move_resources_to_subcategory({"one", "two"}, "B", std::string("单体")); },
         Ids::same},
        {"rename_local_resource_subcategory", "blender", two_models,
         [](SmallLibrary&) { (void)rename_local_resource_subcategory("模型", "A", "C", std::string("单体")); },
         Ids::same},
        {"delete_local_resource_subcategory with contents", "blender", two_models,
         [](SmallLibrary&) { (void)delete_local_resource_subcategory("模型", "A", true, std::string("单体")); },
         Ids::fewer},
        {"delete_local_resource_subcategory to 未分类", "blender", two_models,
         [](SmallLibrary&) { (void)delete_local_resource_subcategory("模型", "A", false, std::string("单体")); },
         Ids::same},
        {"delete_local_resource_file", "blender", two_models, [](SmallLibrary&) { (void)delete_local_resource_file("one"); },
         Ids::fewer},
        {"import_local_items by copy", "blender", two_sources, [](SmallLibrary& library) { import_two(library, "copy"); },
         Ids::more},
        {"import_local_items by move", "blender", two_sources, [](SmallLibrary& library) { import_two(library, "move"); },
         Ids::more},
        {"adopt_local_resources_to_workspace by move", "blender",
         [](SmallLibrary& library) { library.linked_model("x"); },
         [](SmallLibrary&) { (void)adopt_local_resources_to_workspace({"x"}, "B", std::string("单体"), "move"); },
         Ids::same},
        {"adopt_local_resources_to_workspace by copy", "blender",
         [](SmallLibrary& library) { library.linked_model("x"); },
         [](SmallLibrary&) { (void)adopt_local_resources_to_workspace({"x"}, "B", std::string("单体"), "copy"); },
         Ids::same},
        {"import_local_items of a material", "max",
         [](SmallLibrary& library) { library.source("Oak.vrmat"); },
         [](SmallLibrary& library) {
             // Built here and not through import_two because a material needs its section set and
             // comes as a single file.
             const auto shell = platform::headless::HeadlessShell::create(1);
             auto item = import_request(library.sources() / "Oak.vrmat", "材质", "copy");
             item.section = "vray";
             (void)run_local_import({item}, "", std::nullopt, *shell);
         },
         Ids::more},
    };
}

// Every source of a move import is in its folder or recorded in the library, never lost.
void expect_sources_kept(const SmallLibrary& library) {
    const auto records = library.records();
    for (const char* name : {"rain.wav", "wind.wav"}) {
        const fs::path source = library.sources() / name;
        // The link between a source and its record is origin_path, which must equal the path the
        // file was imported from; the recorded file must also exist.
        const bool recorded = std::ranges::any_of(records, [&](const LocalResourceFile& record) {
            return record.origin_path == source.string() && fs::exists(record.file_path);
        });
        // Exactly one of the two may hold. Neither means the file was lost; both means a move left
        // its source behind. An import by copy would fail this, so only the move row calls it.
        EXPECT_NE(fs::exists(source), recorded) << name;
    }
}

// For each command the kill moves one step further on each pass, until a pass in which the command
// ends by itself. That last pass is checked like the others and also shows that the command did
// its work.
TEST(KilledChange, EveryStepOfEveryCommandLeavesTheLibraryConsistent) {
    for (const auto& command : killed_commands()) {
        SCOPED_TRACE(command.name);
        bool stopped = true;
        int k = 1;
        for (; stopped && k <= 60; ++k) {
            // A new library for each k, because the previous pass left a changed one. The
            // constructor and setup run before the ids are noted.
            SmallLibrary library(command.workspace);
            command.setup(library);
            const auto before = library.ids();
            stopped = stopped_after_step(k, [&] { command.change(library); });
            // Odd steps are recovered by taking the library lock, even steps by preparing the
            // databases, so both ways in are met along one command.
            expect_consistent(library, before, command.ids, k % 2 == 0,
                              std::string(command.name) + " stopped after step " + std::to_string(k));
            if (std::string_view(command.name).starts_with("import_local_items by move")) expect_sources_kept(library);
            // Checked only when the command was not stopped: a killed adoption may rightly fall
            // back to the linked record.
            if (!stopped && std::string_view(command.name).starts_with("adopt")) {
                for (const auto& record : library.records()) {
                    EXPECT_NE(record.import_mode, "link");
                }
            }
            // Ids::more also accepts an unchanged set, so an import that failed outright would
            // pass the consistency check. The count proves that it took place.
            if (!stopped && std::string_view(command.name).ends_with("material")) {
                EXPECT_EQ(library.records().size(), 1u) << "the material was not imported";
            }
            if (std::string_view(command.name) == "rename_local_resource") {
                // Carried through or dropped, never half: the record is named Elm with Elm files,
                // or one with one's files.
                for (const auto& record : library.records()) {
                    // Only "one" is renamed; "two" keeps its title and would say nothing about the
                    // change.
                    if (record.resource_id == "one") {
                        EXPECT_EQ(fs::path(record.file_path).stem().string(), record.title == "Elm" ? "Elm" : "one");
                    }
                }
            }
        }
        // A command with n steps leaves k at n + 2: n stopped passes, one complete pass and the
        // final increment. Four steps give 6, and k > 3 therefore asks for at least two steps.
        EXPECT_GT(k, 3) << "the command had fewer steps than expected";
        // Fails when the command still had steps left at the limit, which would mean its end was
        // never reached.
        EXPECT_LE(k, 60);
    }
}

// An import large enough to set the library's indexes aside, killed while they are off and
// again once they are built but not yet committed: the next process resolves the import's journal
// into a consistent library (every record naming its file, every placed file recorded) whose
// indexes are those of a new library, each holding every row.
TEST(KilledChange, ALargeImportKilledWhileItsIndexesAreRebuiltLeavesThemWhole) {
    // These must match the step names the import reports to the hook, character for character;
    // otherwise the child runs to its end and the exit code check below fails.
    for (const char* step : {"indexes set aside", "indexes built"}) {
        SCOPED_TRACE(step);
        SmallLibrary library;
        library.models_in("A", {"one", "two"});
        std::vector<LocalImportRequest> items;
        // Four items above the minimum, taken from the constant itself so that the import stays
        // large enough if the threshold changes.
        for (std::size_t i = 0; i < IndexesSetAside::minimum_rows_set_aside + 4; ++i)
            items.push_back(import_request(library.source("clip" + std::to_string(i) + ".wav"), "音效", "copy"));
        const auto before = library.ids();
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Stops at a named step, unlike stopped_after_step, because the number of steps before
            // it depends on how many files are imported.
            set_change_step_hook_for_test([step](std::string_view reached) {
                if (reached == step) ::_exit(42);
            });
            const auto shell = platform::headless::HeadlessShell::create(1);
            (void)run_local_import(items, "", std::nullopt, *shell);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Without this the test could pass on an import that was never interrupted, or that never
        // set its indexes aside.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << "the import never reached the step";
        expect_consistent(library, before, Ids::more, false, step);

        // A database made from nothing serves as the reference, so the expected indexes need not
        // be listed here.
        ScratchDir fresh_dir;
        auto fresh = open_resource_database(fresh_dir / "library");
        ASSERT_TRUE(fresh) << fresh.error();
        // Indexes SQLite makes by itself have a null sql, and joining text with null gives null,
        // which would hide their names; ifnull keeps them in the comparison.
        const std::string indexes = "SELECT name || ' ' || ifnull(sql, '') FROM sqlite_schema WHERE type = 'index' "
                                    "ORDER BY name";
        for (const auto& dir : {library.sandbox().active_dir(), library.sandbox().shared_dir()}) {
            auto db = open_resource_database(dir);
            ASSERT_TRUE(db) << db.error();
            EXPECT_EQ(test::query_column(db->get(), indexes), test::query_column(fresh->get(), indexes)) << dir;
            // Equal definitions do not show that an index is filled. The integrity check also
            // compares index entries with table rows, so one that lacks rows is reported.
            EXPECT_EQ(test::query_value(db->get(), "PRAGMA integrity_check"), "ok") << dir;
        }
    }
}

TEST(KilledChange, AJournalOfALiveProcessIsLeftAlone) {
    SmallLibrary library;
    library.models_in("A", {"one"});
    // begin asks for proof that the lock is held. The inner block below ends the journal before
    // this lock is released.
    auto held = resource_library_lock().lock();
    ASSERT_TRUE(held);
    const auto context = base::current_library_context();
    {
        auto journal = ChangeJournal::begin(LibraryLockHeld(*held), context, "test");
        ASSERT_TRUE(journal) << journal.error();
        JournalGroup group;
        // The move is only written down, never carried out: one.zip stays where it is. A
        // resolution that took the journal for a left one would act on this group and remove the
        // journal file.
        group.moves.push_back(JournalMove{library.tag("A") / "one.zip", library.tag("A") / "moved.zip", false});
        group.records = std::vector<LocalResourceFile>{};
        ASSERT_TRUE(journal->add(group));
        // This process is alive: neither the preparation nor another resolution touches it.
        resolve_left_journals(context);
        EXPECT_TRUE(fs::exists(journal->path()));
        // finish is what removes the file, so its presence just before shows that the resolution
        // passed it by.
        journal->finish();
        EXPECT_FALSE(fs::exists(journal->path()));
    }
}

TEST(TempSweep, RemovesOnlyThisProgramsStaleNames) {
    ScratchDir dir;
    // The id of a child that has ended and been waited for stands for a process that is gone; an
    // invented number might belong to a running one.
    const pid_t dead = [] {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        ::waitpid(child, nullptr, 0);
        return child;
    }();
    const std::string me = std::to_string(::getpid());
    const std::string gone = std::to_string(dead);
    // Each name starts with a dot and carries the dead process's id in one of the shapes the sweep
    // knows.
    const std::vector<std::string> stale{".settings.json." + gone + ".3.tmp", ".library-" + gone + "-0.tmp",
                                         ".vantorel-download-" + gone + "-17-0.part", ".Oak-" + gone + "-9-0.part"};
    // Each is kept for its own reason: the id of this living process, no id at all, no leading
    // dot, or text after the marker's ending.
    const std::vector<std::string> kept{".settings.json." + me + ".3.tmp", ".library-" + me + "-0.tmp",
                                        ".vantorel-download-" + me + "-17-0.part", "notes.tmp", ".hidden",
                                        "a." + gone + ".1.tmp", ".x.vantorel-download-not"};
    for (const auto& name : stale) ScratchDir::write_at(dir.root() / "sub" / name, "x");
    for (const auto& name : kept) ScratchDir::write_at(dir.root() / "sub" / name, "x");
    // A marker older than this process goes; a fresh one stays.
    const auto old_marker = ScratchDir::write_at(dir.root() / ".model.zip.vantorel-download", "");
    // Markers carry no process id, so age decides. A year back is surely before this process
    // started.
    fs::last_write_time(old_marker, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
    const auto new_marker = ScratchDir::write_at(dir.root() / ".other.zip.vantorel-download", "");
    const auto old_reserve = ScratchDir::write_at(dir.root() / ".Oak.vantorel-reserve", "");
    fs::last_write_time(old_reserve, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
    // The inner folder makes the migration folder non-empty, so the sweep has to remove it with
    // its contents.
    fs::create_directories(dir.root() / (".migration-" + gone + "-5") / "inner");

    // The first call leaves the names in sub alone; the second call, with true, finds exactly
    // those four. Reversing the calls would change both counts.
    EXPECT_EQ(sweep_own_temp_files(dir.root(), false), 3u);  // the old markers and the migration folder
    EXPECT_EQ(sweep_own_temp_files(dir.root(), true), stale.size());
    for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir.root() / "sub" / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir.root() / "sub" / name)) << name;
    EXPECT_FALSE(fs::exists(old_marker));
    EXPECT_TRUE(fs::exists(new_marker));
}

TEST(TempSweep, TheFirstPreparationOfALibrarySweepsIt) {
    SmallLibrary library;
    const pid_t dead = [] {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        ::waitpid(child, nullptr, 0);
        return child;
    }();
    // Placed down in a tag folder, not in the library's root, so the sweep made by the first
    // preparation has to go down the tree to find it.
    const auto stray =
        ScratchDir::write_at(library.tag("A") / (".vantorel-download-" + std::to_string(dead) + "-1-0.part"), "x");
    // Without this the open below might count as a later use of a library already prepared, and
    // nothing would be swept.
    forget_prepared_database(library.sandbox().active_dir());
    ASSERT_TRUE(open_resource_database(library.sandbox().active_dir()));
    EXPECT_FALSE(fs::exists(stray));
}

// ---------------------------------------------------------------------------------------------
// Real processes.

struct Child {
    pid_t pid = -1;
};

// Starts the program with the command name and its arguments as one JSON text, and returns without
// waiting. The caller must pass the result to wait_for or reap it itself.
Child start_invoke(const std::string& command, const nlohmann::json& args) {
    const std::string program = std::string(VANTOREL_BIN_DIR) + "/vantorel-invoke";
    const std::string text = args.dump();
    // The array must end with a null pointer, and it only points into program, command and text,
    // so all three have to live until the spawn has returned.
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(command.c_str()),
                            const_cast<char*>(text.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both output streams are discarded, so the program's answers do not mix with the test log;
    // callers learn the outcome from the exit status and the library.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Child child;
    const int spawned = posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) ADD_FAILURE() << "cannot start " << program;
    return child;
}

// Returns the raw wait status, which callers decode with WIFEXITED and WEXITSTATUS.
int wait_for(const Child& child) {
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    return status;
}

// Like KilledCommand, but for a separate program. args is a function of the library because the
// import has to name paths inside a sandbox that is new for each run.
struct InvokedCommand {
    const char* name;
    std::function<void(SmallLibrary&)> setup;
    std::string command;
    std::function<nlohmann::json(const SmallLibrary&)> args;
    Ids ids;
};

std::vector<InvokedCommand> invoked_commands() {
    const auto models = [](SmallLibrary& library) { library.models_in("A", {"one", "two", "three"}); };
    const auto constant = [](nlohmann::json value) {
        // Captured by copy, since the JSON passed in is gone by the time the returned function is
        // called.
        return [value](const SmallLibrary&) { return value; };
    };
    return {
        {"rename", models, "rename_local_resource", constant({{"resourceId", "one"}, {"title", "Elm"}}), Ids::same},
        {"batch", models, "rename_local_resources_batch",
         constant({{"resourceIds", {"one", "two", "three"}}, {"prefix", "场景"}}), Ids::same},
        {"move", models, "move_local_resources_to_subcategory",
         constant({{"resourceIds", {"one", "two", "three"}}, {"subcategory", "B"}, {"section", "单体"}}), Ids::same},
        {"tag rename", models, "rename_local_resource_subcategory",
         constant({{"category", "模型"}, {"oldName", "A"}, {"newName", "C"}, {"section", "单体"}}), Ids::same},
        {"delete", models, "delete_local_resource_file", constant({{"resourceId", "one"}}), Ids::fewer},
        {"import by move",
         [](SmallLibrary& library) {
             for (int i = 0; i < 6; ++i) library.source("s" + std::to_string(i) + ".wav");
         },
         "import_local_items",
         [](const SmallLibrary& library) {
             nlohmann::json items = nlohmann::json::array();
             // Six files, s0.wav to s5.wav, all with the title "s", so the library also has to
             // keep apart items that ask for the same name.
             for (int i = 0; i < 6; ++i)
                 items.push_back({{"path", (library.sources() / ("s" + std::to_string(i) + ".wav")).string()},
                                  {"title", "s"},
                                  {"category", "音效"},
                                  {"subcategory", ""},
                                  {"assetType", ""},
                                  {"importMode", "move"},
                                  {"datablock", ""}});
             return nlohmann::json{{"items", items}, {"runId", ""}, {"context", nullptr}};
         },
         Ids::more},
    };
}

// SIGKILL at random moments of a whole run, measured first without a kill.
TEST(KilledProcess, RandomKillsOfTheInvokeProgramLeaveTheLibraryConsistent) {
    // A fixed seed repeats the sequence of random numbers, but not the exact moments, as those
    // also depend on the measured duration.
    std::mt19937 random(20261219);
    for (const auto& command : invoked_commands()) {
        SCOPED_TRACE(command.name);
        std::chrono::microseconds whole{0};
        {
            // The measured run has its own library and must succeed. Its time covers starting the
            // program as well as the command, so a later kill may fall before the library is even
            // opened.
            SmallLibrary library;
            command.setup(library);
            const auto begun = std::chrono::steady_clock::now();
            const int status = wait_for(start_invoke(command.command, command.args(library)));
            whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begun);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        for (int run = 0; run < 12; ++run) {
            SmallLibrary library;
            command.setup(library);
            const auto before = library.ids();
            const auto child = start_invoke(command.command, command.args(library));
            // If the whole run took 200000 microseconds, the kill falls anywhere from 0 to 200000
            // after the start.
            std::uniform_int_distribution<long long> delay(0, whole.count());
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(delay(random));
            // Waiting for the moment, not sleeping a fixed time: the child may end before it.
            bool reaped = false;
            while (!reaped && std::chrono::steady_clock::now() < deadline) {
                int status = 0;
                // With WNOHANG waitpid returns at once: 0 while the child runs, its id once it has
                // ended and been reaped.
                reaped = ::waitpid(child.pid, &status, WNOHANG) == child.pid;
            }
            // Once reaped, the id is no longer the child's to signal.
            if (!reaped) {
                ::kill(child.pid, SIGKILL);
                ::waitpid(child.pid, nullptr, 0);
            }
            // Whether the child was killed or finished first does not matter, as the invariants
            // hold for both. Of the twelve runs, six recover through the lock and six through
            // preparation.
            expect_consistent(library, before, command.ids, run % 2 == 1, "run " + std::to_string(run));
        }
    }
}

// Two processes change one resource at once: the end is one of the serial outcomes.
TEST(TwoProcesses, RenamesAndARenameWithADeleteSerialise) {
    // Which process gets the lock first is up to the system, so the race is repeated on fresh
    // libraries.
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(run);
        {
            SmallLibrary library;
            library.models_in("A", {"one"});
            const auto first = start_invoke("rename_local_resource", {{"resourceId", "one"}, {"title", "Elm"}});
            const auto second = start_invoke("rename_local_resource", {{"resourceId", "one"}, {"title", "Ash"}});
            // Both renames succeed: the one that comes second still finds the resource by its id,
            // whatever title the first has given it.
            EXPECT_EQ(WEXITSTATUS(wait_for(first)), 0);
            EXPECT_EQ(WEXITSTATUS(wait_for(second)), 0);
            expect_consistent(library, {"one"}, Ids::same, false, "two renames");
            const auto records = library.records();
            ASSERT_EQ(records.size(), 1u);
            EXPECT_TRUE(records[0].title == "Elm" || records[0].title == "Ash") << records[0].title;
            // Title, file and picture must come from the same rename; Elm.zip with Ash.jpg would
            // mean the two had mixed.
            EXPECT_EQ(fs::path(records[0].file_path), library.tag("A") / (records[0].title + ".zip"));
            EXPECT_EQ(fs::path(records[0].preview_path), library.tag("A") / (records[0].title + ".jpg"));
        }
        {
            SmallLibrary library;
            library.models_in("A", {"one"});
            const auto rename = start_invoke("rename_local_resource", {{"resourceId", "one"}, {"title", "Elm"}});
            const auto remove = start_invoke("delete_local_resource_file", {{"resourceId", "one"}});
            // The exit codes are not checked here, because a rename that comes after the delete
            // finds no resource and may fail.
            wait_for(rename);
            wait_for(remove);
            expect_consistent(library, {"one"}, Ids::fewer, false, "rename and delete");
            // In either order the resource ends up deleted, so neither a record nor a file under
            // the old or new name may remain.
            EXPECT_TRUE(library.records().empty());
            // is_empty throws when the folder is missing, so this also requires the tag folder
            // itself to outlive its last model.
            EXPECT_TRUE(fs::is_empty(library.tag("A")));
        }
    }
}

}  // namespace
}  // namespace vantorel::library
