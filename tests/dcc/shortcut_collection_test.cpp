// Shortcut collection: the probe runner and its failure texts, the 3ds Max flow with the fake
// 3ds Max, the Blender flow with a scripted stand-in, the kept snapshots and the two commands.
// Suites that start the fake 3ds Max or ask whether 3ds Max runs are named Fake3dsMax*.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/folder_layout.hpp"
#include "base/process_query.hpp"
#include "dcc/register_commands.hpp"
#include "dcc/shortcut_collection.hpp"
#include "dcc/shortcut_snapshots.hpp"
#include "records/json_codec.hpp"
#include "support/command_runner.hpp"
#include "support/config_sandbox.hpp"
#include "support/eventually.hpp"
#include "support/fake_3dsmax.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel::dcc {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::ScratchDir;

// Both the runner test and the 3ds Max flow's table compare against this text, so a change of
// wording in the runner has to be made here as well.
const std::string timeout_message = "3ds Max 获取快捷键超时，请关闭启动弹窗后重试。";

// A clock that moves only when the runner sleeps: each poll advances it by the pause.
struct VirtualClock {
    // The counter is shared, not copied: the two functions handed to the runner and the test
    // itself hold the same one, so a test can read afterwards how much virtual time was spent.
    std::shared_ptr<std::atomic<std::int64_t>> elapsed_ms = std::make_shared<std::atomic<std::int64_t>>(0);
    // When set, no time passes until it holds (a child that must have got somewhere first).
    std::function<bool()> ready;
    // Builds the pair the runner needs, a reading of the time and a sleep. Both capture by value,
    // so the result may outlive this object, but `ready` is copied at this moment and has to be
    // set before the call.
    ProbeClock probe_clock() const {
        const auto start = std::chrono::steady_clock::time_point{};
        auto elapsed = elapsed_ms;
        return {[start, elapsed] { return start + std::chrono::milliseconds(elapsed->load()); },
                [elapsed, ready = ready](std::chrono::milliseconds pause) {
                    // This waits in real time. The counter stands still meanwhile, so a slow child
                    // can't use up the limit before it has reached the awaited state.
                    if (ready) test::eventually(ready);
                    elapsed->fetch_add(pause.count());
                    // A short real pause gives the child some processor time; without it a limit
                    // of minutes would be over almost at once. If the runner polled every 100 ms,
                    // 180 virtual seconds would be 1800 polls, or roughly two real seconds.
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }};
    }
};

// The launch asks for Discard, yet the first runner test expects both streams back in full, so the
// runner's capture doesn't depend on this field.
platform::ProcessLaunch sh(const std::string& script) {
    return {"/bin/sh", {"-c", script}, platform::ChildOutput::Discard, std::nullopt};
}

// A folder that was never made and one that was emptied both give the empty set, so a test can
// compare with it whether or not a probe ever started.
std::set<std::string> probe_folders(const fs::path& root, const std::string& workspace) {
    const auto folder = base::workspace_temp_dir_for(root, workspace) / "shortcut-probe";
    return fs::exists(folder) ? ScratchDir::names_in(folder) : std::set<std::string>{};
}

// ---- runner and failure text ---------------------------------------------------------------

TEST(ShortcutProbeRunner, DrainsLargeOutputsAndAnswersTheExitCode) {
    // Both amounts are far larger than a pipe holds, and the shell finishes standard output before
    // it starts on standard error. A runner that read only after the exit, or one stream after the
    // other in the wrong order, would leave the child blocked until the limit.
    const auto run = run_probe_process_with_timeout(
        sh("head -c 4000000 /dev/zero; head -c 3000000 /dev/zero >&2; exit 3"), 120, "Blender");
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_code, 3u);
    EXPECT_EQ(run->standard_output.size(), 4000000u);
    EXPECT_EQ(run->standard_error.size(), 3000000u);

    // A process ended by a signal has no exit code of its own, so the runner reports 128 plus the
    // signal number, here 128 + 9 = 137, as shells do.
    const auto killed = run_probe_process_with_timeout(sh("kill -9 $$"), 120, "Blender");
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->exit_code, 128u + SIGKILL);

    // The start itself fails here, so the result is an error and not an exit code. Its text joins
    // the label given as third argument with the system's reason.
    const auto missing = run_probe_process_with_timeout({"/no/such/blender", {}, platform::ChildOutput::Discard, std::nullopt},
                                                        120, "Blender");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "启动 Blender 失败：No such file or directory");
}

TEST(ShortcutProbeRunner, EndsOnlyTheStartedProcessAtTheLimit) {
    ScratchDir dir;
    const auto pid_file = dir / "child.pid";
    VirtualClock clock;
    // The limit comes only after the shell has written the grandchild's id.
    clock.ready = [&] { return fs::exists(pid_file) && !ScratchDir::read(pid_file).empty(); };
    // The id is written to a .part file and then renamed, so once pid_file exists its content is
    // complete. `wait` keeps the shell alive until the runner ends it. The sleep inherits the
    // output pipes, so a runner that read them to the end after the kill would hang for up to a
    // minute.
    const auto run = run_probe_process_with_timeout(
        sh("sleep 60 & echo $! > '" + pid_file.string() + ".part' && mv '" + pid_file.string() + ".part' '" +
           pid_file.string() + "'; wait"),
        180, "3ds Max", clock.probe_clock());
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), timeout_message);
    // The 180 second limit is counted in milliseconds. It may be overshot by the last poll's pause
    // but not by more than 400 ms, and the limit must not strike early.
    EXPECT_GE(clock.elapsed_ms->load(), 180'000);
    EXPECT_LT(clock.elapsed_ms->load(), 180'400);
    // The grandchild was left running (and holds the pipes); it is ended here.
    const pid_t child = std::stoi(ScratchDir::read(pid_file));
    // Checking the name along with the id keeps an unrelated process that was given the same id
    // from passing. A runner that signalled the whole process group would fail here.
    EXPECT_TRUE(base::is_process_running_with_name(child, "sleep"));
    ::kill(child, SIGKILL);
}

// Standard error comes first, standard output is used only when standard error is blank, and the
// exit status only when both are.
TEST(ShortcutProbeFailureMessage, TakesTheLastFiveLinesOrTheExitStatus) {
    struct Case {
        std::string out, err;
        std::uint32_t code;
        std::string expected;
    };
    // Eight lines keep the last five, l4 to l8, joined by spaces; the empty line between x and y
    // still counts, hence two spaces. The long case stops at 500 characters: 300 a, one space, 199
    // b. Small exit codes print in decimal, 0xc0000005 in hexadecimal, and a byte that is no valid
    // UTF-8 becomes the replacement character.
    const std::vector<Case> cases{
        {"ignored", "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\n", 1, "l4 l5 l6 l7 l8"},
        {"a\r\nb\r\n", " \n\t", 1, "a b"},
        {"", "x\n\ny\n", 2, "x  y"},
        {"", "", 1, "Blender 获取快捷键失败，退出状态：exit code: 1"},
        {"  \n", "", 0xc0000005u, "Blender 获取快捷键失败，退出状态：exit code: 0xc0000005"},
        {"", std::string(300, 'a') + "\n" + std::string(300, 'b'), 1, std::string(300, 'a') + " " + std::string(199, 'b')},
        {"", "坏\xff", 1, "坏\xef\xbf\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(probe_failure_message("Blender", c.code, c.out, c.err), c.expected) << c.err;
}

// ---- kept snapshots ------------------------------------------------------------------------

TEST(ShortcutSnapshotStore, SanitisesVersionsIntoFileNames) {
    // The version is trimmed before characters are replaced, so the outer spaces of " 4.2 LTS "
    // leave no underscores. Replacement goes by character, not by byte: three Chinese characters,
    // nine bytes in UTF-8, give three underscores. A blank version still needs a file name and
    // gets "unknown".
    const std::vector<std::pair<std::string, std::string>> cases{
        {"2024", "2024"}, {" 4.2 LTS ", "4.2_LTS"}, {"三个字", "___"}, {"  ", "unknown"}, {"a/b\\c:d-e_f", "a_b_c_d-e_f"}};
    for (const auto& [version, expected] : cases) EXPECT_EQ(sanitize_shortcut_version(version), expected) << version;
}

// The single item is fixed, so equal arguments give equal snapshots, and a test can rebuild the
// expected file bytes instead of keeping them.
ShortcutSnapshot snapshot_of(const std::string& workspace, const std::string& version, std::uint64_t fetched_at) {
    return {workspace, version, fetched_at, {ShortcutItem{"其他", "c", "a", "", "K", "x", "Blender", "builtin"}}};
}

TEST(ShortcutSnapshotStore, ListsThisWorkspacesSnapshotsNewestFirst) {
    ScratchDir dir;
    // Before anything is saved the store folder doesn't exist; that counts as an empty list and
    // not as an error.
    EXPECT_TRUE(list_workspace_shortcuts(dir.root(), "max").value().empty());
    // 2023 and 2024 share a time, so their order shows the tie rule, the higher version first.
    // 2025 is the highest version but the oldest of the three, so time must outweigh version.
    for (const auto& [version, at] : std::vector<std::pair<std::string, std::uint64_t>>{{"2023", 100}, {"2024", 100}, {"2025", 50}})
        ASSERT_TRUE(save_shortcut_snapshot(dir.root(), snapshot_of("max", version, at)));
    const auto store = shortcut_store_dir(dir.root(), "max");
    EXPECT_EQ(store, dir.root() / "vantorel" / "max" / "tools" / "shortcuts");
    // The upper-case extension and the padded, upper-case workspace are both accepted. Its time of
    // 10 puts it last.
    ScratchDir::write_at(store / "OLD.JSON", json::to_pretty(snapshot_of(" MAX ", "old", 10)));
    // This file and blender.json carry the latest time, 500, so either would head the list if it
    // slipped through. The first is dropped for its extension, the second for the workspace
    // written inside it.
    ScratchDir::write_at(store / "notes.txt", json::to_pretty(snapshot_of("max", "notes", 500)));
    ScratchDir::write_at(store / "blender.json", json::to_pretty(snapshot_of("blender", "4.2", 500)));
    // One unreadable file must be passed over without failing the whole listing.
    ScratchDir::write_at(store / "broken.json", "{\"workspace\": \"max\"");
    const auto listed = list_workspace_shortcuts(dir.root(), " Max ");
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> versions;
    for (const auto& snapshot : *listed) versions.push_back(snapshot.version);
    EXPECT_EQ(versions, (std::vector<std::string>{"2024", "2023", "2025", "old"}));
    EXPECT_EQ(ScratchDir::read(store / "2024.json"), serialize_shortcut_snapshot_pretty(snapshot_of("max", "2024", 100)));
    // Saving again replaces the file through a renamed sibling: nothing else is left behind.
    ASSERT_TRUE(save_shortcut_snapshot(dir.root(), snapshot_of("max", "2024", 300)));
    EXPECT_EQ(ScratchDir::read(store / "2024.json"), serialize_shortcut_snapshot_pretty(snapshot_of("max", "2024", 300)));
    // Files that the listing passes over must also survive a save; only the file of the saved
    // version is replaced.
    EXPECT_EQ(ScratchDir::names_in(store),
              (std::set<std::string>{"2023.json", "2024.json", "2025.json", "OLD.JSON", "notes.txt", "blender.json",
                                     "broken.json"}));
}

TEST(ShortcutSnapshotStore, ReplacesTheFileInsteadOfWritingIntoIt) {
    // A second name for the older file keeps its bytes: the new snapshot is a new file renamed
    // over the name, so a write that breaks off never leaves a torn snapshot under it.
    ScratchDir dir;
    ASSERT_TRUE(save_shortcut_snapshot(dir.root(), snapshot_of("max", "2024", 100)));
    const auto store = shortcut_store_dir(dir.root(), "max");
    fs::create_hard_link(store / "2024.json", dir / "older.json");
    ASSERT_TRUE(save_shortcut_snapshot(dir.root(), snapshot_of("max", "2024", 200)));
    EXPECT_EQ(ScratchDir::read(dir / "older.json"), serialize_shortcut_snapshot_pretty(snapshot_of("max", "2024", 100)));
    EXPECT_EQ(ScratchDir::read(store / "2024.json"), serialize_shortcut_snapshot_pretty(snapshot_of("max", "2024", 200)));
}

// ---- the 3ds Max flow with the fake 3ds Max --------------------------------------------------

TEST(MaxShortcutProbeScript, TakesItsPathsFromTheEnvironmentAndQuits) {
    const std::string_view script = max_shortcut_probe_script();
    // The script is checked as text, without running it. The last fragment also fixes an order:
    // quitting follows directly on the collecting call, so 3ds Max doesn't stay open after the
    // probe.
    for (const std::string_view part :
         {"fn vantorelClean value", "fn vantorelCollectShortcuts", "systemTools.getEnvVariable \"VANTOREL_SHORTCUT_OUTPUT\"",
          "systemTools.getEnvVariable \"VANTOREL_SHORTCUT_KEYBOARD\"", "actionMan.saveKeyboardFile keyboardPath",
          "createFile outputPath encoding:#utf8 writeBOM:false", "actionMan.numActionTables", ".numActionItems",
          "format \"%\\t%\\t%\\t%\\t%\\t%\\t%\\n\"", "(outputPath + \".error.txt\")", "getCurrentException()",
          "vantorelCollectShortcuts()\nquitMax #noPrompt\n"})
        EXPECT_NE(script.find(part), std::string_view::npos) << part;
}

// Runs the whole 3ds Max collection against a fake program in a scratch folder. Tests steer the
// fake through environment variables that the started process inherits, and read back what it was
// given from record.json. Two clocks are kept apart: a virtual one for the polling and the limit,
// and a settable wall clock for the snapshot's time and the probe folder's name.
class Fake3dsMaxShortcuts : public ::testing::Test {
protected:
    Fake3dsMaxShortcuts() {
        program_ = test::install_fake_3dsmax(dir_ / "Autodesk" / "3ds Max 2024");
        env_.set("FAKE_MAX_SCENARIO", "");
        env_.set("FAKE_MAX_PROBE", "kbdx");
        env_.set("FAKE_MAX_RECORD", (dir_ / "record.json").string());
        // The fake writes the values of these variables into its record, which lets a test see the
        // paths the collection passed on.
        env_.set("FAKE_MAX_RECORD_ENV", "VANTOREL_SHORTCUT_OUTPUT,VANTOREL_SHORTCUT_KEYBOARD");
        // Values left in the surrounding environment would otherwise replace the fake's default
        // probe output.
        env_.unset("FAKE_MAX_PROBE_ACTIONS");
        env_.unset("FAKE_MAX_PROBE_KEYBOARD");
    }

    // The 2025 entry stands first and points to no program, so a collection for 2024 succeeds only
    // if it picks by version. The wall clock function reads wall_seconds_ through `this` at the
    // time of the call, so a setup must not outlive the fixture.
    ShortcutCollectionSetup setup() {
        const auto program = program_;
        return {dir_ / "library",
                [] { return base::is_process_running_by_name("3dsmax.exe"); },
                [program] { return std::vector<MaxInstallation>{{"2025", "/missing/3dsmax.exe"}, {"2024", program.string()}}; },
                [] { return std::vector<BlenderInstallation>{}; },
                clock_.probe_clock(),
                [this] { return std::chrono::system_clock::time_point{} + std::chrono::seconds(wall_seconds_); }};
    }
    std::set<std::string> probes() const { return probe_folders(dir_ / "library", "max"); }

    ScratchDir dir_;
    ScopedEnv env_;
    fs::path program_;
    // Each setup() hands out the same counter, so virtual time runs on from one collection to the
    // next within a test, and a limit has to be measured from the start of its own run.
    VirtualClock clock_;
    // Seconds since the epoch. The snapshot stores this value as it is, while the probe folder's
    // name uses milliseconds, 1700000000000.
    std::int64_t wall_seconds_ = 1'700'000'000;
};

TEST_F(Fake3dsMaxShortcuts, CollectsKeepsTheSnapshotAndRemovesTheProbeFolder) {
    const auto first = collect_max_shortcuts("2024", setup());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->workspace, "max");
    EXPECT_EQ(first->version, "2024");
    EXPECT_EQ(first->fetched_at, 1'700'000'000u);
    ASSERT_EQ(first->items.size(), 1u);
    EXPECT_EQ(first->items[0].shortcut, "Ctrl+A");
    EXPECT_EQ(first->items[0].category, "选择");

    // The probe folder is already gone, so its name and paths are recovered from the arguments the
    // fake recorded.
    const auto record = nlohmann::json::parse(ScratchDir::read(dir_ / "record.json"));
    const fs::path script = record["arguments"][2].get<std::string>();
    EXPECT_EQ(record["arguments"][0], "-U");
    EXPECT_EQ(record["arguments"][1], "MAXScript");
    EXPECT_EQ(script.filename(), "shortcut_probe.ms");
    const std::string probe_name = script.parent_path().filename();
    // The name joins version, process id and milliseconds. Only the beginning is compared, which
    // leaves room for an ending after the time.
    EXPECT_TRUE(probe_name.starts_with("2024-" + std::to_string(::getpid()) + "-1700000000000")) << probe_name;
    // Both output files lie beside the script, so deleting that one folder removes everything the
    // probe wrote.
    EXPECT_EQ(record["environment"]["VANTOREL_SHORTCUT_OUTPUT"], (script.parent_path() / "actions.tsv").string());
    EXPECT_EQ(record["environment"]["VANTOREL_SHORTCUT_KEYBOARD"], (script.parent_path() / "shortcuts.kbdx").string());
    EXPECT_EQ(probes(), std::set<std::string>{});

    // Moving the wall clock makes the second snapshot differ from the first: 1'700'000'000 + 60.
    // The same version then has to replace 2024.json and not add a second file.
    wall_seconds_ += 60;
    env_.set("FAKE_MAX_PROBE", "hsx");
    const auto second = collect_max_shortcuts("2024", setup());
    ASSERT_TRUE(second) << second.error();
    const auto store = shortcut_store_dir(dir_ / "library", "max");
    EXPECT_EQ(ScratchDir::names_in(store), std::set<std::string>{"2024.json"});
    EXPECT_EQ(ScratchDir::read(store / "2024.json"), serialize_shortcut_snapshot_pretty(*second));
    EXPECT_EQ(second->fetched_at, 1'700'000'060u);
}

TEST_F(Fake3dsMaxShortcuts, JudgesTheRunAndKeepsOrDeletesTheProbeFolder) {
    struct Case {
        std::string probe, scenario, keyboard;
        std::string message;
        bool kept;
    };
    // The rows show the order of judgement. A reported error wins even when the exit code is 0,
    // and a blank one gives the general text, not exit code 4. Next come the exit status, the
    // command list, the keyboard file and its content. The folder stays only where the command
    // list can't be read or the keyboard file doesn't parse.
    const std::vector<Case> cases{
        {"error=Unknown property: \"numActionItems\"", "exit=0", "", "Unknown property: \"numActionItems\"", false},
        {"error=  ", "exit=4", "", "3ds Max 采集脚本执行失败。", false},
        {"none", "exit=3", "", "3ds Max 获取快捷键失败，退出状态：exit code: 3", false},
        {"none", "exit=0", "", "读取 3ds Max 命令信息失败：No such file or directory", true},
        {"actions", "exit=0", "", "3ds Max 没有生成键盘映射文件。", false},
        {"kbdx", "exit=0", "<map><other/></map>", "3ds Max 当前配置没有读取到可用快捷键。", false},
        {"kbdx", "exit=0", "<map>", "解析 3ds Max 键盘映射失败：", true},
        {"kbdx", "alive=60000", "", timeout_message, false},
    };
    for (const auto& c : cases) {
        env_.set("FAKE_MAX_PROBE", c.probe);
        env_.set("FAKE_MAX_SCENARIO", c.scenario);
        // An empty column means the variable is absent, not empty, so the fake falls back on its
        // own default.
        if (c.keyboard.empty()) env_.unset("FAKE_MAX_PROBE_KEYBOARD");
        else env_.set("FAKE_MAX_PROBE_KEYBOARD", c.keyboard);
        const auto result = collect_max_shortcuts("2024", setup());
        ASSERT_FALSE(result) << c.probe;
        // Only the beginning is compared, because the parse failure goes on with details from the
        // parser.
        EXPECT_TRUE(result.error().starts_with(c.message)) << c.probe << ": " << result.error();
        EXPECT_EQ(probes().size(), c.kept ? 1u : 0u) << c.probe;
        // A folder kept by one row would otherwise be counted in the next, giving 2 where 0 or 1
        // is expected.
        fs::remove_all(dir_ / "library");
    }
}

TEST_F(Fake3dsMaxShortcuts, RefusesWhile3dsMaxRunsAndUnknownVersions) {
    {
        // The inner scope ends this run before the 2019 check below, which needs to be refused for
        // its version and not for a running 3ds Max.
        test::FakeMaxRun running(program_, "alive=60000");
        EXPECT_EQ(collect_max_shortcuts("2024", setup()).error(), std::string(max_running_for_shortcuts_message));
    }
    EXPECT_EQ(collect_max_shortcuts("2019", setup()).error(), "没有找到可启动的 3ds Max 2019。");
    // Both refusals come before anything is written, so not even the library folder has been
    // created.
    EXPECT_FALSE(fs::exists(dir_ / "library"));
}

// ---- the Blender flow with a scripted stand-in -----------------------------------------------

class ShortcutBlenderCollection : public ::testing::Test {
protected:
    ShortcutBlenderCollection() {
        blender_ = dir_.write("Blender 4.2/blender",
                              "#!/bin/sh\n"
                              "printf '%s\\n' \"$@\" > \"$FAKE_SHORTCUT_ARGS\"\n"
                              "if [ -n \"$FAKE_SHORTCUT_SNAPSHOT\" ]; then printf '%s' \"$FAKE_SHORTCUT_SNAPSHOT\" > \"$5\"; fi\n"
                              "printf '%b' \"$FAKE_SHORTCUT_STDERR\" >&2\n"
                              "exit \"${FAKE_SHORTCUT_EXIT:-0}\"\n");
        fs::permissions(blender_, fs::perms::owner_all);
        env_.set("FAKE_SHORTCUT_ARGS", (dir_ / "args.txt").string());
        // With an empty value the script skips the write, which plays a probe that ends without
        // producing its file.
        env_.set("FAKE_SHORTCUT_SNAPSHOT", "");
        env_.set("FAKE_SHORTCUT_STDERR", "");
        env_.set("FAKE_SHORTCUT_EXIT", "0");
    }

    // An empty list stands for the default one, so a test that wants no usable program has to pass
    // entries without a path. In the default list a 4.2 with a blank path precedes the real one,
    // and the search has to pass over it.
    ShortcutCollectionSetup setup(std::vector<BlenderInstallation> installations = {}) {
        if (installations.empty())
            installations = {{"4.2", " ", ""}, {"4.2", blender_.string(), ""}, {"4.2 LTS", blender_.string(), ""},
                             {"三个字", blender_.string(), ""}};
        return {dir_ / "library",
                [] { return false; },
                [] { return std::vector<MaxInstallation>{}; },
                [installations] { return installations; },
                system_probe_clock(),
                [] { return std::chrono::system_clock::time_point{} + std::chrono::seconds(1'800'000'000); }};
    }
    std::set<std::string> probes() const { return probe_folders(dir_ / "library", "blender"); }

    // Workspace, version and time differ on purpose from what the tests request, and "extra" is an
    // unknown field. The argument is the inside of a single item, without its braces.
    static std::string snapshot_text(const std::string& item_fields) {
        return R"({"workspace": "max", "version": "4.2.0", "fetchedAt": 5, "extra": 1, "items": [{)" + item_fields + "}]}";
    }

    ScratchDir dir_;
    ScopedEnv env_;
    fs::path blender_;
};

const std::string full_item =
    R"("category": "视图", "context": "3D View", "action": "旋转", "description": "d", "shortcut": "R", "command": "transform.rotate", "source": "Blender", "sourceKind": "builtin")";

TEST_F(ShortcutBlenderCollection, KeepsTheProbesItemsUnderTheRequestedVersion) {
    env_.set("FAKE_SHORTCUT_SNAPSHOT", snapshot_text(full_item));
    const auto result = collect_blender_shortcuts("4.2", setup());
    ASSERT_TRUE(result) << result.error();
    // The probe claimed max, 4.2.0 and 5. The result shows blender, 4.2 and the wall clock's time,
    // so only the items come from the probe.
    EXPECT_EQ(result->workspace, "blender");
    EXPECT_EQ(result->version, "4.2");
    EXPECT_EQ(result->fetched_at, 1'800'000'000u);
    ASSERT_EQ(result->items.size(), 1u);
    EXPECT_EQ(result->items[0].command, "transform.rotate");
    const auto store = shortcut_store_dir(dir_ / "library", "blender");
    EXPECT_EQ(ScratchDir::read(store / "4.2.json"), serialize_shortcut_snapshot_pretty(*result));
    EXPECT_EQ(probes(), std::set<std::string>{});

    // One argument per line lets the searches below match whole arguments and their neighbours.
    // Blender leaves what follows -- to the script, so the output path has to come after it.
    const auto args = ScratchDir::read(dir_ / "args.txt");
    const auto first_line = args.substr(0, args.find('\n'));
    EXPECT_EQ(first_line, "--background");
    EXPECT_NE(args.find("\n--python\n"), std::string::npos);
    EXPECT_NE(args.find("/shortcut_probe.py\n--\n"), std::string::npos) << args;
    EXPECT_TRUE(args.ends_with("/shortcuts.json\n")) << args;

    // A missing description reads as empty; odd versions give sanitised file names.
    env_.set("FAKE_SHORTCUT_SNAPSHOT",
             snapshot_text(R"("category": "c", "context": "x", "action": "a", "shortcut": "K", "command": "c", "source": "s", "sourceKind": "plugin")"));
    ASSERT_TRUE(collect_blender_shortcuts("4.2 LTS", setup()));
    ASSERT_TRUE(collect_blender_shortcuts("三个字", setup()));
    EXPECT_EQ(ScratchDir::names_in(store), (std::set<std::string>{"4.2.json", "4.2_LTS.json", "___.json"}));
    // All three snapshots carry the same time, so the order falls to the version. The one for 4.2,
    // whose description is "d", must not come out first.
    EXPECT_EQ(list_workspace_shortcuts(dir_ / "library", "blender").value().at(0).items.at(0).description, "");
}

TEST_F(ShortcutBlenderCollection, ReportsFailuresAndKeepsOrDeletesTheProbeFolder) {
    struct Case {
        std::string snapshot, standard_error, exit;
        std::string message;
        bool kept;
    };
    // After a clean exit, a file that is absent or lacks a field keeps the folder, while a
    // readable one with no items doesn't. A failing exit deletes it and reports the last five
    // lines of standard error, here 4 to 8, or the exit status if there are none.
    const std::vector<Case> cases{
        {"", "", "0", "Blender 没有生成快捷键数据。", true},
        {snapshot_text(R"("category": "c", "context": "x", "action": "a", "command": "c", "source": "s", "sourceKind": "plugin")"),
         "", "0", "读取 ", true},
        {R"({"workspace": "blender", "version": "4.2", "fetchedAt": 1, "items": []})", "", "0",
         "Blender 当前配置没有读取到可用快捷键。", false},
        {"", "1\\n2\\n3\\n4\\n5\\n6\\n7\\n8\\n", "1", "4 5 6 7 8", false},
        {"", "", "1", "Blender 获取快捷键失败，退出状态：exit code: 1", false},
    };
    for (const auto& c : cases) {
        env_.set("FAKE_SHORTCUT_SNAPSHOT", c.snapshot);
        env_.set("FAKE_SHORTCUT_STDERR", c.standard_error);
        env_.set("FAKE_SHORTCUT_EXIT", c.exit);
        const auto result = collect_blender_shortcuts("4.2", setup());
        ASSERT_FALSE(result) << c.message;
        EXPECT_TRUE(result.error().starts_with(c.message)) << result.error();
        EXPECT_EQ(probes().size(), c.kept ? 1u : 0u) << c.message;
        // Removes a kept folder so that the next row counts from zero.
        fs::remove_all(dir_ / "library");
    }
    // The reader's message names the missing field and the file.
    env_.set("FAKE_SHORTCUT_SNAPSHOT", snapshot_text(R"("category": "c", "context": "x", "action": "a")"));
    // The last row left the exit code at 1, which would be reported before the file is read.
    env_.set("FAKE_SHORTCUT_EXIT", "0");
    const auto missing = collect_blender_shortcuts("4.2", setup());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("shortcuts.json 失败："), std::string::npos) << missing.error();
    EXPECT_NE(missing.error().find("shortcut"), std::string::npos) << missing.error();

    // A usable 4.3 is no substitute for the requested 4.2, whose entry has no path.
    EXPECT_EQ(collect_blender_shortcuts("4.2", setup({{"4.2", "", ""}, {"4.3", blender_.string(), ""}})).error(),
              "没有找到可启动的 Blender 4.2。");
}

TEST(RealBlenderShortcuts, CollectsTheBindingsOfDebiansBlender) {
    // The user's configuration is what the probe reads, so the home is a private one.
    test::ConfigSandbox sandbox;
    const ShortcutCollectionSetup setup{sandbox.root() / "library",
                                        [] { return false; },
                                        [] { return std::vector<MaxInstallation>{}; },
                                        [] { return std::vector<BlenderInstallation>{{"3.4", "/usr/bin/blender", ""}}; },
                                        system_probe_clock(),
                                        [] { return std::chrono::system_clock::now(); }};
    // There is no skip: this needs a working Blender at /usr/bin/blender and fails without one.
    const auto result = collect_blender_shortcuts("3.4", setup);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->version, "3.4");
    // A lower bound, since the exact number depends on the key bindings the installed Blender
    // brings along.
    EXPECT_GT(result->items.size(), 100u);
    EXPECT_TRUE(fs::exists(shortcut_store_dir(sandbox.root() / "library", "blender") / "3.4.json"));
    EXPECT_EQ(probe_folders(sandbox.root() / "library", "blender"), std::set<std::string>{});
}

// ---- the commands --------------------------------------------------------------------------

TEST(Fake3dsMaxShortcutCommands, ChooseTheProgramByWorkspaceAndListTheStore) {
    test::ConfigSandbox sandbox;
    // Both variables point to a folder that is not created, so a search through them finds no
    // installed program, and the messages below show which program was looked for.
    sandbox.env().set("ProgramFiles", (sandbox.root() / "none").string());
    sandbox.env().set("LOCALAPPDATA", (sandbox.root() / "none").string());
    const test::CommandRunner runner(register_commands);
    const auto root = base::manager_root_directory();

    // The workspace is trimmed and compared without regard to case, but as a whole word: "Max3"
    // isn't max. Whatever isn't max goes to Blender, even "maya". The version " 1999 " appears
    // trimmed in the message.
    const std::vector<std::pair<std::string, std::string>> chosen{
        {"MAX", "没有找到可启动的 3ds Max 1999。"},
        {" max ", "没有找到可启动的 3ds Max 1999。"},
        {"Max3", "没有找到可启动的 Blender 1999。"},
        {"maya", "没有找到可启动的 Blender 1999。"}};
    for (const auto& [workspace, message] : chosen)
        EXPECT_EQ(runner.call("collect_workspace_shortcuts", {{"workspace", workspace}, {"version", " 1999 "}}),
                  platform::Answer::failure(message))
            << workspace;
    // A version of spaces only is refused with its own text, before a program is looked for.
    EXPECT_EQ(runner.call("collect_workspace_shortcuts", {{"workspace", "max"}, {"version", "   "}}),
              platform::Answer::failure("请选择要获取快捷键的软件版本。"));
    EXPECT_FALSE(fs::exists(base::workspace_temp_dir_for(root, "max") / "shortcut-probe"));
    // Leaving the version out altogether fails too; only the failure is checked, not its text.
    EXPECT_FALSE(runner.call("collect_workspace_shortcuts", {{"workspace", "max"}}).ok);

    EXPECT_EQ(runner.call("list_workspace_shortcuts", {{"workspace", "max"}}), platform::Answer::success("[]"));
    // Saves one snapshot for each workspace, so the single entry answered for "MAX" shows that the
    // other stays out.
    ASSERT_TRUE(save_shortcut_snapshot(root, snapshot_of("max", "2024", 100)));
    ASSERT_TRUE(save_shortcut_snapshot(root, snapshot_of("blender", "4.2", 100)));
    const auto listed = runner.call("list_workspace_shortcuts", {{"workspace", "MAX"}});
    ASSERT_TRUE(listed.ok) << listed.text;
    const auto answer = nlohmann::json::parse(listed.text);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0]["version"], "2024");
    EXPECT_EQ(answer[0]["fetchedAt"], 100);
    EXPECT_EQ(answer[0]["items"][0]["sourceKind"], "builtin");
}

}  // namespace
}  // namespace vantorel::dcc
