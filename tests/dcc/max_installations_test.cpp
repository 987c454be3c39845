/*
 * Checks how 3ds Max installations are found, cached and chosen, using program files in scratch
 * folders and a registry kept in a JSON file. Years read from names and paths decide which
 * candidates count; on that rest the scan, which lists one program per year, and the map from year
 * to script startup folders. The detection fixture redirects the environment before it reads the
 * search roots, so its setup order matters. The cache tests move a clock by hand and count scans,
 * and the selection tests take their list from a counting callback.
 */
#include "dcc/max_installations.hpp"

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/config_sandbox.hpp"
#include "support/scratch_dir.hpp"
#include "support/thread_race.hpp"

namespace {

namespace fs = std::filesystem;
using vantorel::MaxInstallation;
using vantorel::dcc::MaxSearchRoots;
using vantorel::dcc::MaxStartupDirs;
using vantorel::test::ConfigSandbox;
using vantorel::test::ScratchDir;
using namespace vantorel::dcc;

using Installations = std::vector<MaxInstallation>;

void touch(const fs::path& file) { ConfigSandbox::write(file, "MZ"); }

// Results are compared as text, so spelling counts: a path containing "/./" differs from the plain
// one even when both reach the same file.
std::string text(const fs::path& path) { return path.string(); }

// A window is four consecutive ASCII digits, accepted from 2000 to 2100 inclusive. In "19992000"
// the windows 1999, 9992, 9920 and 9200 are out of range, so the search goes on to 2000; in
// "20245" the first window wins although a digit follows.
TEST(MaxYear, OfANameIsTheFirstWindowInRange) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"3ds Max 2024", "2024"},   {"19992000", "2000"},      {"3ds Max 20245", "2024"},
        {"3ds Max 2101", std::nullopt}, {"2100", "2100"},       {"1999", std::nullopt},
        {"Max\uFF12\uFF10\uFF12\uFF14", std::nullopt},          {"202", std::nullopt},
        {"2024 - 64bit", "2024"},   {"", std::nullopt},
    };
    for (const auto& [name, year] : cases) EXPECT_EQ(find_year_in_name(name), year) << name;
}

// Components are tried from the end, so the nearest year wins. In /tools/2024/a/b/c/3dsmax.exe the
// five are the file name, c, b, a and 2024; one more folder puts 2024 out of reach. The component
// that is not UTF-8 is skipped whole, although it ends in 2024.
TEST(MaxYear, OfAPathComesFromItsLastFiveComponents) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"/opt/Autodesk/3ds Max 2024/3dsmax.exe", "2024"},
        {"/tools/2024/a/b/c/3dsmax.exe", "2024"},
        {"/tools/2024/a/b/c/d/3dsmax.exe", std::nullopt},  // sixth-last component
        {"/max/2023/2025.exe", "2025"},                      // the file name comes first
        {"/max/none/3dsmax.exe", std::nullopt},
        {"/max/2022/\xff\xfe 2024/3dsmax.exe", "2022"},      // not UTF-8: skipped
    };
    for (const auto& [path, year] : cases) EXPECT_EQ(max_path_year(path), year) << path;
}

TEST(MaxExecutableCandidate, AcceptsExisting3dsmaxExeWithAYearFirstOfAYearWins) {
    ScratchDir dir;
    const auto upper = dir.root() / "2022" / "3DSMAX.EXE";
    const auto other_name = dir.root() / "2021" / "3dsmax64.exe";
    // This lies just two components below the scratch root, so the search for a year continues
    // into the root's own path. The refusal holds as long as that path offers no year.
    const auto no_year = dir.root() / "max" / "3dsmax.exe";
    const auto deep = dir.root() / "2020" / "a" / "b" / "c" / "d" / "3dsmax.exe";
    const auto folder = dir.root() / "2019" / "3dsmax.exe";
    const auto first = dir.root() / "one 2024" / "3dsmax.exe";
    const auto second = dir.root() / "two 2024" / "3dsmax.exe";
    const auto link = dir.root() / "2018" / "3dsmax.exe";
    for (const auto& file : {upper, other_name, no_year, deep, first, second}) touch(file);
    fs::create_directories(folder);
    fs::create_directories(link.parent_path());
    // The year comes from the link's own path, not its target: 2018, although the file lies under
    // "one 2024".
    fs::create_symlink(first, link);

    Installations found;
    for (const auto& candidate : {upper, other_name, no_year, deep, folder, dir.root() / "2017" / "3dsmax.exe", first,
                                  second, link})
        add_max_executable_candidate(found, candidate);
    // The order is that of the calls, not of the years; "two 2024" is dropped because 2024 is
    // already listed.
    EXPECT_EQ(found, (Installations{{"2022", text(upper)}, {"2024", text(first)}, {"2018", text(link)}}));
}

// A private machine: ProgramFiles and LOCALAPPDATA point into a scratch tree, the registry store
// files are the test's, and one fixed root is injected.
class MaxDetection : public ::testing::Test {
protected:
    // The variables must be set before max_search_roots() reads them, and fixed_roots must be
    // replaced after it, because the assignment overwrites the whole structure. The second fixed
    // root does not exist, so the scans must also cope with a missing one.
    MaxDetection() {
        sandbox_.env().set("ProgramFiles", text(program_files()));
        sandbox_.env().set("LOCALAPPDATA", text(local_app_data()));
        roots_ = max_search_roots();
        roots_.fixed_roots = {app_root(), dir_.root() / "missing-root"};
    }

    fs::path program_files() const { return dir_.root() / "Program Files"; }
    fs::path autodesk() const { return program_files() / "Autodesk"; }
    fs::path local_app_data() const { return dir_.root() / "Local"; }
    fs::path per_user() const { return local_app_data() / "Autodesk" / "3dsMax"; }
    fs::path app_root() const { return dir_.root() / "APP"; }

    fs::path install(const fs::path& folder, const char* name = "3dsmax.exe") {
        touch(folder / name);
        return folder / name;
    }

    void write_machine_registry(const std::string& json) { ConfigSandbox::write(sandbox_.machine_registry(), json); }

    // Builds the path without creating it. The tests here do not create scripts/startup either, so
    // the map lists the folder whether or not it exists.
    static fs::path startup(const fs::path& folder) { return folder / "scripts" / "startup"; }

    ConfigSandbox sandbox_;
    ScratchDir dir_;
    MaxSearchRoots roots_;
};

TEST_F(MaxDetection, NothingInstalledGivesNothing) {
    EXPECT_EQ(scan_max_installations(roots_), Installations{});
    EXPECT_EQ(detect_max_startup_dirs(roots_), MaxStartupDirs{});
    sandbox_.env().unset("ProgramFiles");
    sandbox_.env().unset("LOCALAPPDATA");
    EXPECT_EQ(max_search_roots().program_files, std::nullopt);
    EXPECT_EQ(max_search_roots().local_app_data, std::nullopt);
    EXPECT_TRUE(max_search_roots().fixed_roots.empty());
}

// The scan keeps one program per year, so the copy under the fixed root gives way. The map holds a
// list per year and has room for both folders.
TEST_F(MaxDetection, ProgramFilesCopyWinsWhileTheMapListsBothFoldersProgramFilesFirst) {
    const auto program = install(autodesk() / "3ds Max 2024");
    install(app_root() / "3ds Max 2024");
    EXPECT_EQ(scan_max_installations(roots_), (Installations{{"2024", text(program)}}));
    EXPECT_EQ(detect_max_startup_dirs(roots_),
              (MaxStartupDirs{{"2024", {startup(autodesk() / "3ds Max 2024"), startup(app_root() / "3ds Max 2024")}}}));
}

TEST_F(MaxDetection, ProgramFilesTakesEveryFolderButTheMapOnlyThoseNamed3dsMax) {
    const auto unnamed = install(autodesk() / "Max Design 2019");
    const auto linked_target = install(dir_.root() / "elsewhere" / "3DS MAX 2020");
    fs::create_directories(autodesk());
    // The folder link is followed, but the results name the path through the link, not the one
    // under "elsewhere".
    fs::create_directory_symlink(linked_target.parent_path(), autodesk() / "3ds Max 2020");
    EXPECT_EQ(scan_max_installations(roots_),
              (Installations{{"2020", text(autodesk() / "3ds Max 2020" / "3dsmax.exe")}, {"2019", text(unnamed)}}));
    EXPECT_EQ(detect_max_startup_dirs(roots_), (MaxStartupDirs{{"2020", {startup(autodesk() / "3ds Max 2020")}}}));
}

TEST_F(MaxDetection, AppPathsTextWinsOverTheSameProgramUnderProgramFiles) {
    install(autodesk() / "3ds Max 2025");
    // The extra "/./" makes the registered text differ from the path found under Program Files, so
    // the result shows which source won.
    const std::string registered = text(autodesk()) + "/./3ds Max 2025/3dsmax.exe";
    // The empty name stands for the key's default value. In the raw string the doubled backslashes
    // reach the file unchanged, where JSON reads each pair as one.
    write_machine_registry(R"({"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\3dsmax.exe":{"":")" +
                           registered + R"("}})");
    EXPECT_EQ(scan_max_installations(roots_), (Installations{{"2025", registered}}));
    // The map compares folders by components: the same folder once.
    EXPECT_EQ(detect_max_startup_dirs(roots_), (MaxStartupDirs{{"2025", {startup(autodesk() / "3ds Max 2025")}}}));
}

// DisplayName decides whether an entry counts, regardless of case, while the year comes from the
// path: "3DS MAX" carries none. Entry C gives two installations, one from InstallLocation, a
// folder to which the program name is added, and one from DisplayIcon, the program itself.
TEST_F(MaxDetection, UninstallEntriesNaming3dsMaxGiveTheirCleanedPaths) {
    const auto icon = install(dir_.root() / "Max" / "2023");
    const auto location = install(dir_.root() / "Location 2022");
    const auto upper = install(dir_.root() / "Upper" / "2021", "3DSMAX.EXE");
    const auto other = install(dir_.root() / "Other" / "2020");
    const auto wide = install(dir_.root() / "Wide" / "2026", "3dsmax64.exe");
    const std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
    const std::string wow_key = "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
    nlohmann::ordered_json machine;
    machine[key + "A"] = {{"DisplayName", "Autodesk 3ds Max 2023"}, {"UninstallString", "x"},
                          {"DisplayIcon", "  \"\"" + text(icon) + "\",0 "}};
    // The icon is an existing 3dsmax.exe with a year in its path, so the display name alone keeps
    // this entry out.
    machine[key + "B"] = {{"DisplayName", "Autodesk Maya 2020"}, {"UninstallString", "x"}, {"DisplayIcon", text(other)}};
    machine[wow_key + "C"] = {{"DisplayName", "3DS MAX"}, {"UninstallString", "x"},
                              {"InstallLocation", " \"" + text(location.parent_path()) + "\" "},
                              {"DisplayIcon", text(upper)}};
    machine[key + "D"] = {{"DisplayName", "3ds Max 2026"}, {"UninstallString", "x"}, {"DisplayIcon", text(wide)}};
    write_machine_registry(machine.dump());
    EXPECT_EQ(scan_max_installations(roots_), (Installations{{"2023", text(icon)},
                                                             {"2022", text(location)},
                                                             {"2021", text(upper)}}));
}

TEST_F(MaxDetection, FixedRootsAreWalkedTwoFoldersDeepForProgramsAndFourForTheMap) {
    const auto shallow = install(app_root() / "Max" / "2024");
    install(app_root() / "Soft" / "Max" / "2023");
    install(app_root() / "a" / "b" / "c" / "2022");        // folder at depth 4: still in the map
    install(app_root() / "a" / "b" / "c" / "d" / "2021");  // depth 5: found by neither
    install(app_root(), "3DSMAX.EXE");  // the root's own program: no year in its path
    // Link/2024 and Loop/Max/2024 are within the map's four levels, yet neither gets an entry.
    // Loop leads back to its own root, so following it would meet the same folders again.
    fs::create_directory_symlink(app_root() / "Max", app_root() / "Link");
    fs::create_directory_symlink(app_root(), app_root() / "Loop");
    EXPECT_EQ(scan_max_installations(roots_), (Installations{{"2024", text(shallow)}}));
    EXPECT_EQ(detect_max_startup_dirs(roots_),
              (MaxStartupDirs{{"2022", {startup(app_root() / "a" / "b" / "c" / "2022")}},
                              {"2023", {startup(app_root() / "Soft" / "Max" / "2023")}},
                              {"2024", {startup(app_root() / "Max" / "2024")}}}));
}

// With nothing installed, a per-user folder is enough for a map entry. Once some installation is
// found, per-user years without one are dropped, as 2023 is in the next test.
TEST_F(MaxDetection, PerUserFolderWithoutInstallationCountsAndTheCommandListIsEmpty) {
    fs::create_directories(per_user() / "2022 - 64bit" / "ENU");
    EXPECT_EQ(detect_max_startup_dirs(roots_),
              (MaxStartupDirs{{"2022", {startup(per_user() / "2022 - 64bit" / "ENU")}}}));
    EXPECT_EQ(scan_max_installations(roots_), Installations{});
}

TEST_F(MaxDetection, PerUserFoldersOnlyOfInstalledYearsWithTheirLanguageFolder) {
    install(autodesk() / "3ds Max 2024");
    install(autodesk() / "3ds Max 2025");
    fs::create_directories(per_user() / "2023 - 64bit" / "ENU");
    fs::create_directories(per_user() / "2024 - 64bit" / "ENU");
    // ENU and CHS both exist under this year folder, and CHS alone is taken.
    fs::create_directories(per_user() / "2024 - 64bit" / "CHS");
    fs::create_directories(per_user() / "2024 - 32bit" / "JPN");  // several folders of a year all count
    // Neither Plugins nor the file "en" counts as a language folder. Without one, the map names
    // both CHS and ENU, though neither exists.
    fs::create_directories(per_user() / "2025 - 64bit" / "Plugins");
    touch(per_user() / "2025 - 64bit" / "en");
    touch(per_user() / "notes 2024.txt");
    EXPECT_EQ(detect_max_startup_dirs(roots_),
              (MaxStartupDirs{{"2024",
                               {startup(autodesk() / "3ds Max 2024"), startup(per_user() / "2024 - 32bit" / "JPN"),
                                startup(per_user() / "2024 - 64bit" / "CHS")}},
                              {"2025",
                               {startup(autodesk() / "3ds Max 2025"), startup(per_user() / "2025 - 64bit" / "CHS"),
                                startup(per_user() / "2025 - 64bit" / "ENU")}}}));
}

// Cache tests: a clock the test moves and a scan that counts its runs.
struct CacheRig {
    vantorel::Guarded<std::optional<MaxInstallationSnapshot>> cache;
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    // Atomic because concurrent callers could enter the scan hook from several threads.
    std::atomic<int> scans{0};
    Installations next;
    // The hooks capture this, so a rig must stay where it was built; the atomic member already
    // rules out copying and moving.
    MaxCacheHooks hooks{[this] { return now; },
                        [this] {
                            ++scans;
                            return next;
                        }};
    Installations call(bool refresh) { return cached_max_installations(refresh, cache, hooks); }
};

TEST(MaxInstallationCache, ServesTheListForThreeHundredSecondsWhileEveryProgramExists) {
    ScratchDir dir;
    const auto program = dir.root() / "2024" / "3dsmax.exe";
    touch(program);
    CacheRig rig;
    // The blanks must be trimmed before the existence check. Otherwise the program would seem
    // missing and the second call would scan again. The returned list keeps them.
    rig.next = {{"2024", "  " + text(program) + " "}};
    EXPECT_EQ(rig.call(false), rig.next);
    rig.now += std::chrono::seconds(299);
    EXPECT_EQ(rig.call(false), rig.next);
    EXPECT_EQ(rig.scans, 1);
    EXPECT_EQ(rig.call(true), rig.next);  // refresh scans; its time is the new scan time
    EXPECT_EQ(rig.scans, 2);
    // This is 598 seconds after the first scan but 299 after the refresh, so the list is still
    // valid; one more second makes 300, which is too old.
    rig.now += std::chrono::seconds(299);
    rig.call(false);
    EXPECT_EQ(rig.scans, 2);
    rig.now += std::chrono::seconds(1);
    rig.call(false);
    EXPECT_EQ(rig.scans, 3);

    // The clock stands still from here, so the missing program alone forces the fourth scan.
    fs::remove(program);
    rig.next = {};
    EXPECT_EQ(rig.call(false), Installations{});
    EXPECT_EQ(rig.scans, 4);
    rig.call(false);  // an empty list stays valid
    EXPECT_EQ(rig.scans, 4);
}

// One scan before the poisoning and one for each of the two calls after it make three. Those two
// return fresh lists without storing them, so the first snapshot survives.
TEST(MaxInstallationCache, PoisonedLockScansEveryCallAndLeavesTheCache) {
    CacheRig rig;
    rig.next = {{"2024", "/a/2024/3dsmax.exe"}};
    rig.call(false);
    rig.cache.poison_for_test();
    rig.next = {{"2025", "/b/2025/3dsmax.exe"}};
    EXPECT_EQ(rig.call(false), rig.next);
    EXPECT_EQ(rig.call(false), rig.next);
    EXPECT_EQ(rig.scans, 3);
    auto held = rig.cache.lock_ignoring_poison();
    ASSERT_TRUE(held->has_value());
    EXPECT_EQ((*held)->installations, (Installations{{"2024", "/a/2024/3dsmax.exe"}}));
}

// Callers arriving during the scan must wait for its result. The list is left empty because that
// stays valid; one naming a missing program would make later callers scan again.
TEST(MaxInstallationCache, ConcurrentCallersShareOneScan) {
    CacheRig rig;
    const auto results = vantorel::test::race8([&] { return rig.call(false); });
    vantorel::test::expect_all_same(results);
    EXPECT_EQ(rig.scans, 1);
}

class MaxSelection : public ::testing::Test {
protected:
    Installations cached(Installations list) {
        ++cached_calls_;
        return list;
    }
    ScratchDir dir_;
    int cached_calls_ = 0;
};

// A request is trimmed and judged by itself, so the callback is not called. The two refusals have
// different causes, a wrong program name and a missing file, but share one message.
TEST_F(MaxSelection, RequestedPathIsTakenAsItsOwnCandidate) {
    const auto program = dir_.root() / "3ds Max 2024" / "3dsmax.exe";
    touch(program);
    touch(dir_.root() / "2023" / "max.exe");
    const auto none = [&] { return cached({}); };
    EXPECT_EQ(select_3dsmax_installation("  " + text(program) + "\t", none), (MaxInstallation{"2024", text(program)}));
    EXPECT_EQ(cached_calls_, 0);
    EXPECT_EQ(select_3dsmax_installation(text(dir_.root() / "2023" / "max.exe"), none),
              std::unexpected(std::string("所选 3ds Max 版本已不可用，请重新选择。")));
    EXPECT_EQ(select_3dsmax_installation(text(dir_.root() / "2022" / "3dsmax.exe"), none),
              std::unexpected(std::string("所选 3ds Max 版本已不可用，请重新选择。")));
}

TEST_F(MaxSelection, WithoutARequestTheNewestCachedProgramThatExists) {
    const auto program = dir_.root() / "2024" / "3dsmax.exe";
    touch(program);
    // 2025 is newer but has no file, so 2024 is chosen. Its leading blank is ignored for the check
    // and kept in the answer.
    const Installations list{{"2025", text(dir_.root() / "2025" / "3dsmax.exe")}, {"2024", " " + text(program)}};
    const auto listed = [&] { return cached(list); };
    EXPECT_EQ(select_3dsmax_installation(std::nullopt, listed), list[1]);
    EXPECT_EQ(select_3dsmax_installation("   ", listed), list[1]);
    fs::remove(program);
    EXPECT_EQ(select_3dsmax_installation(std::nullopt, listed),
              std::unexpected(std::string("没有检测到可启动的 3ds Max。")));
    EXPECT_EQ(select_3dsmax_installation(std::nullopt, [&] { return cached({}); }),
              std::unexpected(std::string("没有检测到可启动的 3ds Max。")));
}

// Links and ".." are resolved before comparing, so two spellings of one file match. Equal text is
// not enough: a folder or a missing path does not even equal itself.
TEST(ExistingPathEquals, ComparesCanonicalFormsOfAnExistingFile) {
    ScratchDir dir;
    const auto file = dir.root() / "a" / "3dsmax.exe";
    touch(file);
    touch(dir.root() / "b" / "3dsmax.exe");
    fs::create_directory_symlink(dir.root() / "a", dir.root() / "link");
    const std::string f = text(file);
    const std::vector<std::tuple<std::string, std::string, bool>> cases{
        {f, f, true},
        {"  " + f + " ", f, true},
        {text(dir.root() / "link" / "3dsmax.exe"), text(dir.root() / "a" / ".." / "a" / "3dsmax.exe"), true},
        {f, text(dir.root() / "b" / "3dsmax.exe"), false},
        {text(dir.root() / "a"), text(dir.root() / "a"), false},  // a folder is no file
        {text(dir.root() / "none"), text(dir.root() / "none"), false},
        {f, "  ", false},
        {"", f, false},
    };
    for (const auto& [a, b, equal] : cases) EXPECT_EQ(existing_path_equals(a, b), equal) << a << " | " << b;
}

}  // namespace
