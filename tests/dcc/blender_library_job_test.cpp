// The Blender asset-library job runner with the fake Blender, found through the Blender
// detection, and the asset scan with its index on top of it.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file_operations.hpp"
#include "base/folder_layout.hpp"
#include "base/library_json_write.hpp"
#include "dcc/blender_asset_scan.hpp"
#include "dcc/blender_installations.hpp"
#include "dcc/blender_library_job.hpp"
#include "dcc/dcc_states.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/config_sandbox.hpp"
#include "support/eventually.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::dcc;
namespace fs = std::filesystem;
using nlohmann::json;
using test::ScratchDir;

// Whether the process is gone or only waits to be reaped by someone else; polled for a while
// because a killed process that is not our child is reaped by the system in its own time.
bool process_ended(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + vantorel::test::patience;
    while (std::chrono::steady_clock::now() < deadline) {
        // Signal 0 delivers nothing and only asks whether the pid can be signalled, so a non-zero
        // answer normally means the process is gone.
        if (::kill(pid, 0) != 0) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The second field of the stat line is the command name in parentheses, which may itself
        // hold spaces or parentheses, so the last ')' is the anchor. In "12 (a) b) Z 1" the state
        // letter stands two characters after it. If the process vanished since the signal check,
        // the text is empty, nothing matches and the next pass decides.
        const auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
        std::this_thread::yield();
    }
    return false;
}

// Sets name and kind and leaves the other members at their defaults. The scans below compare whole
// assets with it, so it also states that a result without catalog, tags or preview yields those
// defaults.
BlenderLibraryAsset asset(std::string name, std::string kind) {
    BlenderLibraryAsset made;
    made.name = std::move(name);
    made.kind = std::move(kind);
    return made;
}

std::vector<fs::path> entries_of(const fs::path& folder) {
    std::vector<fs::path> found;
    // With the error code overload a missing or unreadable folder gives an empty list instead of
    // an exception, so an empty answer does not prove that the folder exists.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) found.push_back(entry.path());
    return found;
}

// Puts the fake program where the Blender detection looks, steers it through environment variables
// and gives each test its own base folder. The detection places, the installation cache and the
// job seams are process-wide, so they are set up per test and put back afterwards.
class BlenderLibraryJob : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path program = dir_ / "Blender 3.4" / "blender";
        fs::create_directories(program.parent_path());
        fs::copy_file(VANTOREL_FAKE_BLENDER, program);
        // The program must already be in place here, because this call runs the detection and
        // keeps what it finds.
        use_blender_in(program.parent_path().string());
        env().set("FAKE_BLENDER_RECORD", record_.string());
        env().unset("FAKE_BLENDER_SCENARIO");
        // Values inherited from the surrounding environment would change what the fake prints or
        // how it exits, so each run starts from its plain behaviour unless a test sets them again.
        for (const char* name : {"FAKE_BLENDER_STDOUT", "FAKE_BLENDER_STDERR", "FAKE_BLENDER_EXIT"}) env().unset(name);
        env().set("FAKE_BLENDER_RESULT", R"({"done":true})");
    }
    void TearDown() override {
        // Tests install seams whose callbacks capture their locals by reference. Once the test
        // body has returned those references dangle, so the seams must be gone before another test
        // runs a job.
        set_blender_library_job_seams_for_test(std::nullopt);
        set_blender_search_places(std::nullopt);
        (void)cached_blender_installations(true);  // forgets this test's installations
    }

    // The places are replaced before the cache is refreshed; the other way round the cache would
    // still hold what the previous places led to. A folder without a program leaves no launchable
    // Blender, which FailuresBeforeTheStart uses.
    void use_blender_in(const std::string& search_path) {
        BlenderSearchPlaces places;
        places.program_search_path = search_path;
        set_blender_search_places(places);
        (void)cached_blender_installations(true);
    }

    // Each call makes its own cancel flag, whose value is fixed before the job begins, so a
    // cancelled run is one that was cancelled from the outset. The run id is the constant "run-7",
    // which the progress test expects back.
    std::expected<json, std::string> run(json job = {{"libraryAction", "scan"}}, platform::AppHandle* app = nullptr,
                                         bool cancelled = false) {
        return run_blender_library_job(base_, std::move(job), std::make_shared<std::atomic<bool>>(cancelled), app,
                                       "run-7");
    }

    // Counts the starts of Blender from here on.
    std::shared_ptr<std::atomic<int>> count_starts(BlenderLibraryJobSeams seams = {}) {
        // The counter is shared between the caller and the installed callback, so it stays valid
        // whichever of them is dropped first. A new call replaces the seams installed earlier,
        // including any `started` callback passed in, and counts from zero.
        auto starts = std::make_shared<std::atomic<int>>(0);
        seams.started = [starts](int) { ++*starts; };
        set_blender_library_job_seams_for_test(seams);
        return starts;
    }

    test::ScopedEnv& env() { return sandbox_.env(); }
    fs::path job_root() const { return base_ / "temp" / "blender-library"; }

    // Members are built in this order and destroyed in reverse: the sandbox outlives the scratch
    // folder, and base_ and record_ must follow dir_ because their initialisers use it.
    test::ConfigSandbox sandbox_;
    ScratchDir dir_;
    // Only a path at first. The fixture does not create the folder, so a test can tell from its
    // absence that a job wrote nothing.
    fs::path base_ = dir_ / "base";
    fs::path record_ = dir_ / "record";
};

TEST_F(BlenderLibraryJob, StartsBlenderWithTheJobFilesAndAnswersTheResult) {
    // The resultPath given here must lose against the runner's own, which the comparison of
    // job.json below checks.
    const json job = {{"libraryAction", "scan"}, {"source", "/x/a.blend"}, {"resultPath", "caller's"}};
    const auto answer = run(job);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, json({{"done", true}}));

    const json args = json::parse(ScratchDir::read(record_ / "args.json"));
    // The count is asserted first because args[6], the script path, is read next and is used to
    // learn the name of the job folder.
    ASSERT_EQ(args.size(), 9u);
    const fs::path folder = fs::path(args[6].get<std::string>()).parent_path();
    // Blender stops reading options at "--", so the job file path after it is left to the script.
    // The exit code option turns an uncaught Python exception into exit code 1, the case the
    // failure messages below depend on.
    EXPECT_EQ(args, json({"--background", "--factory-startup", "--disable-autoexec", "--python-exit-code", "1",
                          "--python", (folder / "library.py").string(), "--", (folder / "job.json").string()}));
    EXPECT_EQ(folder.parent_path(), job_root());
    // The name is the Unix time in seconds and a counter, as in "1700000000-12".
    EXPECT_TRUE(std::regex_match(folder.filename().string(), std::regex(R"(\d+-\d+)")));

    // Read from the fake's record, since the runner has already removed the job folder by the time
    // it answers.
    const std::string job_text = ScratchDir::read(record_ / "job.json");
    // The json type keeps its keys sorted, so the text comparison does not depend on the order in
    // which the two paths are added.
    json expected = job;
    expected["resultPath"] = (folder / "result.json").string();
    expected["progressPath"] = (folder / "progress.json").string();
    EXPECT_EQ(job_text, expected.dump());  // compact
    EXPECT_EQ(ScratchDir::read(record_ / "library.py"), std::string(blender_library_job_script));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(entries_of(job_root()).empty());
}

TEST_F(BlenderLibraryJob, TwoJobsInOneSecondUseTwoFolders) {
    std::vector<std::string> folders;
    auto seams = BlenderLibraryJobSeams{};
    // Lists the job root while a job is under way. The first folder is gone again when the second
    // job starts, so each start adds one name and two names are expected in total.
    seams.started = [&](int) {
        for (const auto& entry : entries_of(job_root())) folders.push_back(entry.filename().string());
    };
    set_blender_library_job_seams_for_test(seams);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(run().has_value());
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_NE(folders[0], folders[1]);
}

// In both cases Blender is really started, as the non-zero pid shows: even a flag set beforehand
// is noticed only after the start. The hanging fake would not end by itself, so its end proves the
// kill.
TEST_F(BlenderLibraryJob, StopsTheTreeOnCancellationAndAfterTheTimeLimit) {
    env().set("FAKE_BLENDER_SCENARIO", "hang");
    struct Case {
        const char* name;
        bool cancelled;
        // Without a value the runner's own limit stays in force, so the cancellation case cannot
        // be mistaken for a timeout.
        std::optional<std::chrono::steady_clock::duration> limit;
        const char* expected;
    };
    const Case cases[] = {
        {"cancel flag already set", true, std::nullopt, "操作已取消。"},
        {"past the time limit", false, std::chrono::steady_clock::duration::zero(), "处理时间较长，已停止本次操作。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(record_);
        pid_t started = 0;
        BlenderLibraryJobSeams seams;
        seams.time_limit = c.limit;
        seams.started = [&](int pid) { started = pid; };
        set_blender_library_job_seams_for_test(seams);
        const auto answer = run({{"libraryAction", "scan"}}, nullptr, c.cancelled);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), c.expected);
        ASSERT_NE(started, 0);
        EXPECT_TRUE(process_ended(started));
        EXPECT_TRUE(entries_of(job_root()).empty());
        // Cancellation and timeout are not script failures, so they leave no error file behind.
        EXPECT_FALSE(fs::exists(base_ / "profiles" / "blender-library-last-error.txt"));
    }
}

TEST_F(BlenderLibraryJob, AJobEndingExactlyAtTheLimitIsStillWatched) {
    // The clock stands still: every pass sees exactly the limit (zero) gone by.
    BlenderLibraryJobSeams seams;
    seams.time_limit = std::chrono::steady_clock::duration::zero();
    const auto frozen = std::chrono::steady_clock::now();
    // Start and current time are equal, so the elapsed time is 0 against a limit of 0. The job
    // succeeds only if the limit must be exceeded, not merely reached.
    seams.clock = [frozen] { return frozen; };
    set_blender_library_job_seams_for_test(seams);
    const auto answer = run();
    ASSERT_TRUE(answer.has_value()) << answer.error();
}

TEST_F(BlenderLibraryJob, AFailingProcessQueryStopsTheTree) {
    env().set("FAKE_BLENDER_SCENARIO", "hang");
    pid_t started = 0;
    BlenderLibraryJobSeams seams;
    seams.started = [&](int pid) { started = pid; };
    // Replaces the query for the exit status with one that fails each time. The runner must then
    // give up, kill the process it can no longer watch and hand this text on unchanged.
    seams.try_wait = [](const platform::TrackedProcess&) -> std::expected<std::optional<int>, std::string> {
        return std::unexpected(std::string("No child processes"));
    };
    set_blender_library_job_seams_for_test(seams);
    const auto answer = run();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "No child processes");
    ASSERT_NE(started, 0);
    EXPECT_TRUE(process_ended(started));
    EXPECT_TRUE(entries_of(job_root()).empty());
}

TEST_F(BlenderLibraryJob, FailedRunsAnswerTheirMessages) {
    struct Case {
        const char* name;
        const char* exit_code;
        const char* out;
        const char* err;
        // No value unsets the variable, so the fake leaves no result; an empty or broken text
        // would be a different case.
        std::optional<const char*> result;
        std::string expected;
        bool error_file;
    };
    // From the marker line only the text after the marker is kept, without its line ending, so
    // "VANTOREL_RENDER_ERROR: x\r\n" becomes "x". With exit code 0 and no result, the trimmed
    // stderr is appended to the message instead. The error file is expected only where the exit
    // code is 1.
    const Case cases[] = {
        {"script error with its marker", "1", "loading\n", "Traceback\nVANTOREL_RENDER_ERROR: x\r\n", std::nullopt,
         "处理 Blender 资产失败：x", true},
        {"exit 1 without a marker", "1", "o", "e", std::nullopt,
         "处理 Blender 资产失败：请确认文件完整且 Blender 版本兼容。", true},
        {"exit 0 without a result", "0", "", "Error: cannot read file\n", std::nullopt,
         "Blender 没有生成处理结果。Error: cannot read file", false},
        {"a result that is not JSON", "0", "", "", "{not json", "无法读取 Blender 处理结果。", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Otherwise the error file of an earlier case would still be there and the cases that
        // expect none would fail.
        fs::remove_all(base_ / "profiles");
        env().set("FAKE_BLENDER_EXIT", c.exit_code);
        env().set("FAKE_BLENDER_STDOUT", c.out);
        env().set("FAKE_BLENDER_STDERR", c.err);
        if (c.result) env().set("FAKE_BLENDER_RESULT", *c.result);
        else env().unset("FAKE_BLENDER_RESULT");
        const auto answer = run();
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), c.expected);
        const fs::path error_file = base_ / "profiles" / "blender-library-last-error.txt";
        EXPECT_EQ(fs::exists(error_file), c.error_file);
        if (c.error_file) {
            // Both streams are stored untrimmed with one line break between them: "o" and "e" give
            // "o\ne", while "loading\n" is followed by an empty line.
            EXPECT_EQ(ScratchDir::read(error_file), std::string(c.out) + "\n" + c.err);
        }
        EXPECT_TRUE(entries_of(job_root()).empty());
    }
}

// The steps build on each other. The first must run while base_ does not exist yet, and the last
// removes base_ to put a plain file in the way.
TEST_F(BlenderLibraryJob, FailuresBeforeTheStart) {
    // No launchable Blender: its message, nothing written.
    use_blender_in((dir_ / "nowhere").string());
    auto answer = run();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "没有检测到可启动的 Blender，请先在设置中检测 Blender。");
    EXPECT_FALSE(fs::exists(base_));

    // An executable that cannot start (its version folder names it): the folder is removed.
    const fs::path broken = dir_ / "Blender 3.5" / "blender";
    ScratchDir::write_at(broken, "not a program");
    fs::create_directories(broken.parent_path() / "3.5");
    // The execute permission lets the detection take the file for a program, so that the failure
    // comes from starting it and not from finding nothing.
    fs::permissions(broken, fs::perms::owner_all);
    use_blender_in(broken.parent_path().string());
    answer = run();
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().starts_with("无法启动 Blender：")) << answer.error();
    EXPECT_TRUE(entries_of(job_root()).empty());

    // A file where the job folder's parent belongs: the system's text, nothing started.
    use_blender_in((dir_ / "Blender 3.4").string());
    const auto starts = count_starts();
    fs::remove_all(base_);
    ScratchDir::write_at(base_ / "temp" / "blender-library", "a file");
    answer = run();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Not a directory");
    EXPECT_EQ(*starts, 0);
}

TEST_F(BlenderLibraryJob, AJobFileThatCannotBeWrittenKeepsTheFolder) {
    // A folder where job.json belongs makes the atomic write's rename fail.
    const auto starts = count_starts();
    // Taking a number here reveals the one the job will draw, as long as nothing else draws from
    // the counter in between: if this is 41, the job folder ends in "-42".
    const auto next = base::LibraryTempCounter::next();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // The folder of the next job: this second (or the next one) and the counter after `next`.
    for (auto s : {seconds, seconds + 1})
        fs::create_directories(job_root() / (std::to_string(s) + "-" + std::to_string(next + 1)) / "job.json");
    const auto answer = run();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Is a directory");
    EXPECT_EQ(*starts, 0);
    // Two folders may have been prepared and the job used just one of them, so a single folder
    // with library.py is enough. It also shows that the script is written before job.json.
    bool kept = false;
    for (const auto& folder : entries_of(job_root())) kept = kept || fs::exists(folder / "library.py");
    EXPECT_TRUE(kept);
}

TEST_F(BlenderLibraryJob, ProgressRelaySendsEachNewObjectOnce) {
    BlenderLibraryProgressRelay relay("run-7");
    // A text is compared with the latest one only, so {"a":1} is sent again at the end. Missing
    // and cut-off texts send nothing. A null becomes an object holding just the run id; [1] sends
    // nothing but still counts as the latest, so the null after it is new again.
    const std::optional<std::string> texts[] = {
        R"({"a":1})", R"({"a":1})", std::nullopt, R"({"a":)", R"({"b":2})", "null", "[1]", "null", R"({"a":1})"};
    std::vector<std::string> sent;
    for (const auto& text : texts)
        if (auto payload = relay.next(text)) sent.push_back(*payload);
    EXPECT_EQ(sent, (std::vector<std::string>{R"({"a":1,"runId":"run-7"})", R"({"b":2,"runId":"run-7"})",
                                              R"({"runId":"run-7"})", R"({"runId":"run-7"})",
                                              R"({"a":1,"runId":"run-7"})"}));
    // A runId of the job's own is replaced.
    EXPECT_EQ(BlenderLibraryProgressRelay("r").next(R"({"runId":"x"})"), R"({"runId":"r"})");
}

TEST_F(BlenderLibraryJob, ProgressReachesTheApplicationWithItsRunId) {
    env().set("FAKE_BLENDER_SCENARIO", "progress");
    auto shell = platform::headless::HeadlessShell::create(0);
    shell->set_event_listener([](const platform::headless::EmittedEvent& event) {
        // The payload itself names the file to create. Without a "go" member at() throws, so the
        // listener also checks that the script's own members arrive.
        const json payload = json::parse(event.payload);
        std::ofstream(payload.at("go").get<std::string>()) << "go";
    });
    const auto answer = run({{"libraryAction", "scan"}}, shell.get());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const auto events = shell->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "blender-library-progress");
    const json payload = json::parse(events[0].payload);
    EXPECT_EQ(payload.at("runId"), "run-7");
    EXPECT_EQ(payload.at("step"), 1);
}

// The resourceId is the position in the list written as a string, and each item repeats the
// source. An empty list must give an empty JSON array, not null.
TEST(BlenderLibraryItems, ScannedAssetsBecomeReorganizeItems) {
    const std::vector<BlenderLibraryAsset> assets = {asset("Brick", "materials"), asset("Crate", "objects")};
    EXPECT_EQ(scanned_assets_to_job_items(assets, "/lib/a.blend"),
              json::parse(R"([{"resourceId":"0","source":"/lib/a.blend","name":"Brick","kind":"materials"},
                              {"resourceId":"1","source":"/lib/a.blend","name":"Crate","kind":"objects"}])"));
    EXPECT_EQ(scanned_assets_to_job_items({}, "/lib/a.blend"), json::array());
}

// The workspace folder is resolved through symbolic links, while the file path is compared as it
// is spelled. A folder that does not exist yet contains nothing.
TEST(BlenderAssetsFolder, InsideIsDecidedOnTheCanonicalFolder) {
    ScratchDir dir;
    EXPECT_EQ(blender_assets_dir("/ws"), fs::path("/ws/Library/.blender-assets"));
    EXPECT_FALSE(is_inside_blender_assets_folder(dir / "ws/Library/.blender-assets/a.blend", dir / "ws"));
    fs::create_directories(dir / "ws/Library/.blender-assets");
    fs::create_directory_symlink(dir / "ws", dir / "link");
    EXPECT_TRUE(is_inside_blender_assets_folder(dir / "ws/Library/.blender-assets/a.blend", dir / "link"));
    // The same file as above, but spelled through the link: the folder resolves to the real path,
    // which this spelling does not begin with.
    EXPECT_FALSE(is_inside_blender_assets_folder(dir / "link/Library/.blender-assets/a.blend", dir / "link"));
    // Whole path components are compared, so a sibling folder whose name merely begins the same is
    // outside.
    EXPECT_FALSE(is_inside_blender_assets_folder(dir / "ws/Library/.blender-assets-2/a.blend", dir / "ws"));
    EXPECT_FALSE(is_inside_blender_assets_folder(std::nullopt, dir / "ws"));
}

// ---- the scan over the fake Blender ----------------------------------------------------------

class BlenderAssetScanIndex : public BlenderLibraryJob {
protected:
    void SetUp() override {
        // Runs first because it sets a default result, which the next line replaces with a scan
        // result.
        BlenderLibraryJob::SetUp();
        env().set("FAKE_BLENDER_RESULT", R"({"version":"3.4.1","assets":[{"name":"Brick","kind":"materials"}]})");
    }
    fs::path index_file(const std::string& type) {
        auto folder = blender_asset_index_dir(base::active_workspace_dir(), blend_);
        return *folder / (type + ".json");
    }
    fs::path blend_ = dir_.write("lib/a.blend", "BLENDER");
};

// Several files in one Blender run: the indexed file is answered at once, each other one as the
// run reports it scanned, while Blender still runs (the fake goes on to the next file only once
// the previous one has been answered).
TEST_F(BlenderAssetScanIndex, SeveralFilesAreAnsweredOneByOneDuringTheirRun) {
    ASSERT_TRUE(scan_blend_library_assets(blend_, "model").has_value());  // a.blend now has its index
    const auto b = dir_.write("lib/b.blend", "BLENDER");
    const auto c = dir_.write("lib/c.blend", "BLENDER");
    const auto d = dir_.write("lib/d.blend", "BLENDER");
    env().unset("FAKE_BLENDER_RESULT");
    env().set("FAKE_BLENDER_SCENARIO", "scanMany");
    // Counting begins after the scan that built the index of a.blend, so the one start expected
    // below belongs to the shared run.
    const auto starts = count_starts();
    std::vector<std::size_t> answered;
    const auto scans = scan_blend_library_assets_together(
        {{blend_, "model"}, {b, "model"}, {c, "model"}, {d, "model"}}, [&](std::size_t request) {
            answered.push_back(request);
            if (request == 0) return;  // from the index, before Blender starts
            const auto job = json::parse(ScratchDir::read(record_ / "job.json"));
            // The fake waits in its job folder, which is found through progressPath; the file go-1
            // lets it move on from the first scanned file to the next.
            const fs::path folder = fs::path(job.at("progressPath").get<std::string>()).parent_path();
            std::ofstream(folder / ("go-" + std::to_string(request))) << "go";
        });
    EXPECT_EQ(*starts, 1);
    EXPECT_EQ(answered, (std::vector<std::size_t>{0, 1, 2, 3}));
    ASSERT_EQ(scans.size(), 4u);
    EXPECT_EQ(scans[0]->assets, (std::vector<BlenderLibraryAsset>{asset("Brick", "materials")}));
    for (std::size_t i = 1; i < 4; ++i) {
        ASSERT_TRUE(scans[i].has_value()) << scans[i].error();
        // The fake names each object after its file, so request 1 gives "b". Results handed to the
        // wrong request would show here.
        EXPECT_EQ(scans[i]->assets, (std::vector<BlenderLibraryAsset>{asset(std::string(1, char('a' + i)), "objects")}));
    }

    // A failed run answers each file it was to scan once, after the indexed ones.
    env().set("FAKE_BLENDER_SCENARIO", "output");
    env().set("FAKE_BLENDER_EXIT", "1");
    const auto e = dir_.write("lib/e.blend", "BLENDER");
    const auto f = dir_.write("lib/f.blend", "BLENDER");
    answered.clear();
    const auto failed = scan_blend_library_assets_together({{e, "model"}, {b, "model"}, {f, "model"}},
                                                           [&](std::size_t request) { answered.push_back(request); });
    // b.blend was indexed by the run above and is answered first as request 1; e and f follow as 0
    // and 2 when the run fails.
    EXPECT_EQ(answered, (std::vector<std::size_t>{1, 0, 2}));
    EXPECT_FALSE(failed[0].has_value());
    EXPECT_TRUE(failed[1].has_value());
    EXPECT_FALSE(failed[2].has_value());
}

TEST_F(BlenderAssetScanIndex, InvalidIndexFilesAreReplacedAndTheArrayFormReads) {
    struct Case {
        const char* name;
        const char* index;
        bool job_runs;
        std::string expected_name;
    };
    // An ordinary parse would accept the repeated name and keep the last one, but the index reader
    // rejects it and scans again. The array form holds the version and then each asset as name and
    // kind by position.
    const Case cases[] = {
        {"an asset without kind", R"({"version":"1","assets":[{"name":"Old"}]})", true, "Brick"},
        {"name given twice", R"({"version":"1","assets":[{"name":"Old","name":"Older","kind":"objects"}]})", true,
         "Brick"},
        {"the array form", R"(["1",[["Old","objects"]]])", false, "Old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir::write_at(index_file("material"), c.index);
        const auto starts = count_starts();
        const auto scan = scan_blend_library_assets(blend_, "material");
        ASSERT_TRUE(scan.has_value()) << scan.error();
        EXPECT_EQ(*starts, c.job_runs ? 1 : 0);
        ASSERT_EQ(scan->assets.size(), 1u);
        EXPECT_EQ(scan->assets[0].name, c.expected_name);
        if (c.job_runs) {
            // The replacement is written in the object form with every default spelled out,
            // although the job's result named only two members.
            EXPECT_EQ(ScratchDir::read(index_file("material")),
                      R"({"version":"3.4.1","assets":[{"name":"Brick","kind":"materials","catalog":"","catalogId":"","tags":[],"preview":"","dependencies":[]}]})");
        }
    }
}

TEST_F(BlenderAssetScanIndex, JobResultsAndFailures) {
    struct Case {
        const char* name;
        const char* result;
        std::optional<std::string> expected_error;
    };
    const Case cases[] = {
        {"extra members and no catalog, tags or preview",
         R"({"version":"3.4.1","extra":1,"assets":[{"name":"Brick","kind":"materials","more":[]}]})", std::nullopt},
        {"assets missing", R"({"version":"3.4.1"})", "无法读取资产列表。"},
        {"an asset without name", R"({"version":"3.4.1","assets":[{"kind":"materials"}]})", "无法读取资产列表。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A valid index left by an earlier case would answer the scan without running the job, and
        // the case's result would never be read.
        fs::remove_all(index_file("material").parent_path());
        env().set("FAKE_BLENDER_RESULT", c.result);
        const auto scan = scan_blend_library_assets(blend_, "material");
        if (c.expected_error) {
            ASSERT_FALSE(scan.has_value());
            EXPECT_EQ(scan.error(), *c.expected_error);
            // A result that cannot be read must not be stored, or later scans would meet it as an
            // index.
            EXPECT_FALSE(fs::exists(index_file("material")));
        } else {
            ASSERT_TRUE(scan.has_value()) << scan.error();
            EXPECT_EQ(scan->assets, (std::vector<BlenderLibraryAsset>{asset("Brick", "materials")}));
        }
    }

    // The job succeeds but the index file cannot be written: the write's error text.
    env().set("FAKE_BLENDER_RESULT", R"({"version":"3.4.1","assets":[]})");
    // A folder in the place of the index file cannot be read as an index, so the job runs, and it
    // also makes the final rename fail.
    fs::create_directories(index_file("model"));
    const auto blocked = scan_blend_library_assets(blend_, "model");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error(), "Is a directory");

    // A file that cannot be read: the fingerprint's error text.
    const auto missing = scan_blend_library_assets(dir_ / "lib/missing.blend", "material");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory");
}

// The child reports through its exit code: 0 only if the scan was refused with the expected
// message. It leaves by _Exit, which skips exit handlers and static destructors, so the child does
// not tidy up things it shares with the parent.
TEST_F(BlenderAssetScanIndex, APoisonedJobLockRefusesTheScan) {
    // Poisoned in a child process only: the process-wide lock stays usable for the other cases.
    EXPECT_EXIT(
        {
            blender_library_job_lock().poison_for_test();
            const auto scan = scan_blend_library_assets(blend_, "material");
            std::_Exit(!scan && scan.error() == "Blender 资产正在处理。" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
