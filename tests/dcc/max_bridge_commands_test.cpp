// The 3ds Max bridge status, install, update and removal commands on a private machine: startup
// folders in a scratch tree, the test catalogue's key, and the fake 3ds Max as the running 3ds Max.
// Every suite here asks whether 3ds Max runs, so all are named Fake3dsMax* (one resource lock).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/folder_layout.hpp"
#include "base/max_tools_macro.hpp"
#include "base/process_query.hpp"
#include "dcc/max_bridge_copies.hpp"
#include "dcc/max_bridge_deployment.hpp"
#include "dcc/max_bridge_install.hpp"
#include "dcc/max_bridge_status.hpp"
#include "dcc/register_commands.hpp"
#include "platform/errno_text.hpp"
#include "platform/process_table.hpp"
#include "records/json_codec.hpp"
#include "support/command_runner.hpp"
#include "support/config_sandbox.hpp"
#include "support/fake_3dsmax.hpp"
#include "support/private_x_server.hpp"
#include "platform/gtk/x11_close_request.hpp"
#include "support/invoke_program.hpp"
#include "support/scratch_dir.hpp"
#include "update/runtime_integrity.hpp"
#include "update/test_signer.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using platform::Answer;
using test::FakeMaxRun;
using test::ScratchDir;

const std::string still_running = "3ds Max 仍在运行。请完成保存并关闭所有 Max 窗口后重试。";
const std::string choose_one = "请至少选择一个 3ds Max 版本。";

// Every file below a folder: bytes and modification time.
using Snapshot = std::map<std::string, std::pair<std::string, fs::file_time_type>>;

class Fake3dsMaxBridge : public ::testing::Test {
protected:
    Fake3dsMaxBridge() {
        fs::create_directories(sandbox_.config_dir());
        sandbox_.env().set("ProgramFiles", (dir_ / "Program Files").string());
        sandbox_.env().set("LOCALAPPDATA", (dir_ / "Local").string());
        trust_.emplace(signer_.trust(test::catalogue_text({}), dir_ / "bin"));
    }

    // The startup folder of a detected installation under the program folders (not created).
    fs::path program_startup(const std::string& version) const {
        const auto folder = dir_ / "Program Files" / "Autodesk" / ("3ds Max " + version);
        if (!fs::exists(folder / "3dsmax.exe")) ScratchDir::write_at(folder / "3dsmax.exe", "");
        return folder / "scripts" / "startup";
    }
    // The per-user startup folder below the language folder ENU (the language folder created).
    fs::path user_startup(const std::string& version) const {
        const auto language = dir_ / "Local" / "Autodesk" / "3dsMax" / (version + " - 64bit") / "ENU";
        fs::create_directories(language);
        return language / "scripts" / "startup";
    }

    std::unique_ptr<FakeMaxRun> run_max(const std::string& scenario = "alive=60000") const {
        return std::make_unique<FakeMaxRun>(test::install_fake_3dsmax(dir_ / "running 2024"), scenario);
    }
    static void end_max(FakeMaxRun& fake) {
        ASSERT_TRUE(platform::signal_process(fake.process(), SIGTERM));
        ASSERT_EQ(fake.wait(), 0);
    }

    Snapshot snapshot() const {
        Snapshot files;
        for (const auto* top : {"Program Files", "Local"}) {
            if (!fs::exists(dir_ / top)) continue;
            for (const auto& entry : fs::recursive_directory_iterator(dir_ / top))
                if (entry.is_regular_file())
                    files[entry.path().string()] = {ScratchDir::read(entry.path()), entry.last_write_time()};
        }
        return files;
    }

    Answer call(const std::string& command, nlohmann::json args = nlohmann::json::object()) const { return runner_.call(command, std::move(args)); }
    nlohmann::json value(const std::string& command, nlohmann::json args = nlohmann::json::object()) const {
        const auto answer = call(command, std::move(args));
        EXPECT_TRUE(answer.ok) << command << ": " << answer.text;
        return answer.ok ? nlohmann::json::parse(answer.text) : nlohmann::json();
    }

    static nlohmann::json as_json(const MaxBridgeStatus& status) { return nlohmann::json::parse(vantorel::json::to_compact(status)); }

    test::ConfigSandbox sandbox_;
    ScratchDir dir_;
    test::TestSigner signer_;
    std::optional<update::ScopedRuntimeIntegrityTrust> trust_;
    test::CommandRunner runner_{dcc::register_commands};
};

// ---------------------------------------------------------------------------------------------
// Status of one version and the listing.

TEST_F(Fake3dsMaxBridge, StatusOfOneVersionFromItsFolders) {
    const auto user = user_startup("2024");
    dcc::MaxStartupDirs dirs{{"2024", {user}}};
    EXPECT_EQ(as_json(dcc::collect_max_bridge_statuses("2024", true, dirs)),
              nlohmann::json::parse(R"({"version":"2024","installed":false,"installDirectory":")" + user.string() +
                          R"(","bridgeVersion":"","bundledVersion":"1.9.66","updated":false,"updateError":"",)"
                          R"("updateAvailable":false,"requiresMaxClose":false,"maxRunning":true,"integrityOk":false,)"
                          R"("integrityManifestPath":")" + (user / "vantorel-bridge-integrity.json").string() + R"("})"));
    // The keys in the record's order.
    std::vector<std::string> keys;
    const auto ordered = nlohmann::ordered_json::parse(vantorel::json::to_compact(dcc::collect_max_bridge_statuses("2024", false, dirs)));
    for (const auto& [key, unused] : ordered.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "installed", "installDirectory", "bridgeVersion", "bundledVersion",
                                              "updated", "updateError", "updateAvailable", "requiresMaxClose",
                                              "maxRunning", "integrityOk", "integrityManifestPath"}));
    // No folder at all: nothing to name.
    const auto none = dcc::collect_max_bridge_statuses("2019", false, dirs);
    EXPECT_EQ(none.install_directory, "");
    EXPECT_EQ(none.integrity_manifest_path, "");

    // A Program Files folder without a bridge ahead of a current per-user copy.
    const auto program = program_startup("2024");
    ASSERT_TRUE(dcc::deploy_max_bridge_components(user));
    dirs = dcc::detect_max_startup_dirs();
    ASSERT_EQ(dirs["2024"], (std::vector<fs::path>{program, user}));
    const auto status = dcc::collect_max_bridge_statuses("2024", true, dirs);
    EXPECT_TRUE(status.installed);
    EXPECT_EQ(status.bridge_version, "1.9.66");
    EXPECT_EQ(status.install_directory, program.string());
    EXPECT_EQ(status.integrity_manifest_path, (program / "vantorel-bridge-integrity.json").string());
    EXPECT_TRUE(status.integrity_ok);
    EXPECT_FALSE(status.update_available);
    EXPECT_FALSE(status.requires_max_close);

    // A version lower than this bridge's is not current: an update is offered, as a comparison of
    // the version numbers would say too.
    ScratchDir::write_at(user / "VantorelMaxBridge.version", "1.9.6");
    auto outdated = dcc::collect_max_bridge_statuses("2024", true, dirs);
    EXPECT_EQ(outdated.bridge_version, "1.9.6");
    EXPECT_TRUE(outdated.update_available);
    EXPECT_TRUE(outdated.requires_max_close);
    // An empty version file leaves the version to the script's marker line, which names this
    // bridge: still current, and no empty version either.
    ScratchDir::write_at(user / "VantorelMaxBridge.version", "");
    outdated = dcc::collect_max_bridge_statuses("2024", true, dirs);
    EXPECT_EQ(outdated.bridge_version, "1.9.66");
    EXPECT_FALSE(outdated.update_available);
    // A script without a marker beside an empty version file: no version, and not current.
    ScratchDir::write_at(user / "VantorelMaxBridge.mse", "-- a bridge without its version line\n");
    outdated = dcc::collect_max_bridge_statuses("2024", true, dirs);
    EXPECT_EQ(outdated.bridge_version, "");
    EXPECT_TRUE(outdated.update_available);
    EXPECT_FALSE(outdated.integrity_ok);
    EXPECT_FALSE(dcc::collect_max_bridge_statuses("2024", false, dirs).requires_max_close);
}

TEST_F(Fake3dsMaxBridge, ListingReportsWhileMaxRunsAndUpdatesOnceItIsClosed) {
    for (const auto* version : {"2023", "2025"}) program_startup(version);
    const auto user = user_startup("2024");
    program_startup("2024");
    test::write_known_max_bridge_copy(user);
    const auto before = snapshot();

    auto fake = run_max();
    const auto listed = value("list_max_bridge_status");
    EXPECT_EQ(snapshot(), before);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["version"], "2025");
    EXPECT_EQ(listed[2]["version"], "2023");
    EXPECT_EQ(listed[1]["version"], "2024");
    EXPECT_EQ(listed[1]["updateAvailable"], true);
    EXPECT_EQ(listed[1]["requiresMaxClose"], true);
    EXPECT_EQ(listed[1]["maxRunning"], true);
    EXPECT_EQ(listed[1]["updated"], false);
    EXPECT_EQ(listed[1]["integrityOk"], true);
    EXPECT_EQ(listed[0]["installed"], false);

    end_max(*fake);
    const auto updated = value("list_max_bridge_status");
    EXPECT_EQ(updated[1]["updated"], true);
    EXPECT_EQ(updated[1]["updateAvailable"], false);
    EXPECT_EQ(updated[1]["maxRunning"], false);
    EXPECT_EQ(updated[1]["bridgeVersion"], "1.9.66");
    EXPECT_EQ(updated[1]["updateError"], "");
    EXPECT_TRUE(dcc::max_bridge_deployment_is_current(user));
    EXPECT_EQ(updated[0]["updated"], false);
}

TEST_F(Fake3dsMaxBridge, ListingLeavesEditedCopiesAndReportsFailedUpdates) {
    const auto edited = user_startup("2024");
    test::write_known_max_bridge_copy(edited);
    ScratchDir::write_at(edited / "VantorelMaxBridge.mse", "-- changed by hand\n");
    const auto failing = user_startup("2025");
    test::write_known_max_bridge_copy(failing);
    const auto before = snapshot();

    dcc::ScopedMaxBridgeDeploymentHooks hooks({[](const fs::path&) -> std::optional<std::string> {
        return std::string("磁盘已满");
    }, {}});
    const auto listed = value("list_max_bridge_status");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1]["version"], "2024");
    EXPECT_EQ(listed[1]["updateAvailable"], true);
    EXPECT_EQ(listed[1]["integrityOk"], false);
    EXPECT_EQ(listed[1]["updated"], false);
    EXPECT_EQ(listed[1]["updateError"], "");
    EXPECT_EQ(listed[0]["version"], "2025");
    EXPECT_EQ(listed[0]["updated"], false);
    EXPECT_EQ(listed[0]["updateError"], "无法更新 3ds Max 2025 Bridge：" + (failing / "VantorelMaxBridge.mse").string() +
                                            " / " + (failing.parent_path().parent_path() / "usermacros/VantorelMaxTools.mcr").string() +
                                            "：磁盘已满");
    EXPECT_EQ(listed[0]["updateAvailable"], true);
    EXPECT_EQ(snapshot(), before);
}

// ---------------------------------------------------------------------------------------------
// The live status file.

TEST_F(Fake3dsMaxBridge, LiveStatusNeedsAFreshRunningRecordOfALive3dsMax) {
    const auto status_file = dcc::max_live_status_path();
    EXPECT_EQ(status_file, base::manager_root_directory() / "vantorel" / "max" / "bridge" / "status.json");
    const std::uint64_t now = 1'800'000'000;
    dcc::MaxBridgeCommandHooks clock;
    clock.unix_seconds = [now] { return now; };
    dcc::ScopedMaxBridgeCommandHooks hooks(clock);
    auto fake = run_max();
    const auto pid = std::to_string(fake->pid());
    const auto record = [&](std::string updated_at, std::string process_id) {
        return R"({"bridgeVersion":"1.9.66","processId":)" + process_id + R"(,"running":true,"rendering":true,)" +
               updated_at + R"("maxVersion":"2024","extra":[1]})";
    };
    const auto at = [&](std::int64_t offset) { return "\"updatedAt\":" + std::to_string(now + offset) + ","; };
    struct Case {
        std::string label;
        std::string text;
        bool live;
    };
    const std::vector<Case> cases{
        {"12 s old", record(at(-12), pid), true},
        {"13 s old", record(at(-13), pid), false},
        {"from the future", record(at(+100), pid), true},
        {"another program", record(at(-1), std::to_string(::getpid())), false},
        {"process id 0", record(at(-1), "0"), false},
        {"process id beyond 32 bits", record(at(-1), "4294967296"), false},
        {"no updatedAt", record("", pid), false},
        {"not running", R"({"processId":)" + pid + R"(,"running":false,"updatedAt":)" + std::to_string(now) + "}", false},
        {"repeated key", R"({"processId":)" + pid + R"(,"running":true,"running":true,"updatedAt":)" + std::to_string(now) + "}", false},
        {"wrong type", R"({"processId":")" + pid + R"(","running":true,"updatedAt":)" + std::to_string(now) + "}", false},
        {"not JSON", "running", false},
    };
    for (const auto& c : cases) {
        ScratchDir::write_at(status_file, c.text);
        EXPECT_EQ(dcc::read_live_max_bridge_status(true).has_value(), c.live) << c.label;
    }
    ScratchDir::write_at(status_file, record(at(-12), pid));
    const auto live = value("max_bridge_runtime_status");
    EXPECT_EQ(live, nlohmann::json::parse(R"({"bridgeVersion":"1.9.66","processId":)" + pid +
                                R"(,"running":true,"rendering":true,"updatedAt":)" + std::to_string(now - 12) +
                                R"(,"maxVersion":"2024"})"));
    // The caller's flag comes first: without a running 3ds Max the file is not consulted.
    EXPECT_FALSE(dcc::read_live_max_bridge_status(false));
    end_max(*fake);
    EXPECT_EQ(call("max_bridge_runtime_status"), Answer::success("null"));
}

TEST_F(Fake3dsMaxBridge, TheFakesLiveBridgeKeepsItsStatusFresh) {
    const auto status_file = dcc::max_live_status_path();
    fs::create_directories(status_file.parent_path());
    test::ScopedEnv env;
    env.set("FAKE_MAX_LIVE_STATUS", status_file.string());
    auto fake = run_max("alive=60000,maxVersion=2025,bridgeVersion=1.9.65");
    const auto live = value("max_bridge_runtime_status");
    EXPECT_EQ(live["processId"], fake->pid());
    EXPECT_EQ(live["maxVersion"], "2025");
    EXPECT_EQ(live["bridgeVersion"], "1.9.65");
    EXPECT_EQ(live["running"], true);
    end_max(*fake);
    // A fresh, valid file beside no running 3ds Max: nothing live.
    EXPECT_TRUE(nlohmann::json::parse(ScratchDir::read(status_file))["running"]);
    EXPECT_EQ(call("max_bridge_runtime_status"), Answer::success("null"));
}

// ---------------------------------------------------------------------------------------------
// Installing into one version.

TEST_F(Fake3dsMaxBridge, InstallLeavesACurrentCopyAndRefusesAnOutdatedOneWhileMaxRuns) {
    const auto program = program_startup("2024");
    const auto user = user_startup("2024");
    ASSERT_TRUE(dcc::deploy_max_bridge_components(user));
    auto fake = run_max();
    const auto before = snapshot();
    const auto current = value("install_vantorel_max_bridge", {{"version", " 2024 "}});
    EXPECT_EQ(current["installed"], true);
    EXPECT_EQ(current["maxRunning"], true);
    EXPECT_EQ(current["installDirectory"], program.string());
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(fs::exists(sandbox_.config_dir() / "data-root.txt"));

    test::write_known_max_bridge_copy(user);
    EXPECT_EQ(call("install_vantorel_max_bridge", {{"version", "2024"}}),
              Answer::failure("3ds Max 正在运行。请保存场景并关闭 Max，然后重试安装。"));

    // A version without any copy installs while 3ds Max runs; the pointer file comes first.
    const auto fresh = user_startup("2025");
    program_startup("2025");
    std::vector<fs::path> deployed;
    bool pointer_first = true;
    dcc::ScopedMaxBridgeDeploymentHooks hooks({[&](const fs::path& folder) -> std::optional<std::string> {
        pointer_first = pointer_first && fs::exists(sandbox_.config_dir() / "data-root.txt");
        deployed.push_back(folder);
        if (folder.string().find("Program Files") != std::string::npos) return std::string("权限不足");
        return std::nullopt;
    }, {}});
    const auto installed = value("install_vantorel_max_bridge", {{"version", "2025"}});
    EXPECT_EQ(installed["installed"], true);
    EXPECT_EQ(installed["integrityOk"], true);
    EXPECT_EQ(installed["maxRunning"], true);
    EXPECT_EQ(installed["updated"], false);
    EXPECT_EQ(deployed, (std::vector<fs::path>{program_startup("2025"), fresh}));
    EXPECT_TRUE(pointer_first);
    EXPECT_EQ(ScratchDir::read(sandbox_.config_dir() / "data-root.txt"), (base::manager_root_directory() / "vantorel").string());
    EXPECT_TRUE(dcc::max_bridge_deployment_is_current(fresh));
}

TEST_F(Fake3dsMaxBridge, InstallMessages) {
    const auto program = program_startup("2024");
    const auto user = user_startup("2024");
    dcc::ScopedMaxBridgeDeploymentHooks hooks({[](const fs::path&) -> std::optional<std::string> {
        return std::string("权限不足");
    }, {}});
    EXPECT_EQ(call("install_vantorel_max_bridge", {{"version", "2024"}}),
              Answer::failure("无法安装 3ds Max 2024 Bridge：" + program.string() + "：权限不足；" + user.string() + "：权限不足"));
    EXPECT_EQ(call("install_vantorel_max_bridge", {{"version", "2019"}}),
              Answer::failure("没有找到 3ds Max 2019 的用户脚本目录，请先启动一次 3ds Max。"));
    EXPECT_EQ(call("install_vantorel_max_bridge", {{"version", " \t"}}), Answer::failure("请选择 3ds Max 版本。"));
    EXPECT_FALSE(call("install_vantorel_max_bridge", nlohmann::json::object()).ok);

    // The pointer file's failure ends the install before any folder is touched.
    fs::remove_all(sandbox_.config_dir());
    ScratchDir::write_at(sandbox_.config_dir(), "a file where the folder belongs");
    const auto answer = call("install_vantorel_max_bridge", {{"version", "2024"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_FALSE(answer.text.starts_with("无法安装")) << answer.text;
}

TEST_F(Fake3dsMaxBridge, InstallAsTheFirstCommandOfANewProfileMakesTheSettingsFolder) {
    user_startup("2024");
    fs::remove_all(sandbox_.config_dir());
    dcc::ScopedMaxBridgeDeploymentHooks hooks({[](const fs::path&) -> std::optional<std::string> { return std::nullopt; }, {}});
    const auto installed = value("install_vantorel_max_bridge", {{"version", "2024"}});
    EXPECT_EQ(installed["installed"], true);
    EXPECT_EQ(ScratchDir::read(sandbox_.config_dir() / "data-root.txt"), (base::manager_root_directory() / "vantorel").string());
}

// ---------------------------------------------------------------------------------------------
// Installing several versions.

TEST_F(Fake3dsMaxBridge, RetryInstallsTheCleanedVersionsInAscendingOrder) {
    std::map<std::string, fs::path> users;
    for (const auto* version : {"2023", "2024", "2025"}) users[version] = user_startup(version);
    std::vector<fs::path> deployed;
    std::string failing;
    dcc::ScopedMaxBridgeDeploymentHooks hooks({[&](const fs::path& folder) -> std::optional<std::string> {
        deployed.push_back(folder);
        if (!failing.empty() && folder == users[failing]) return std::string("磁盘已满");
        return std::nullopt;
    }, {}});

    const auto answer = value("retry_max_bridge_updates", {{"versions", {"2025", " 2024", "2025", ""}}});
    EXPECT_EQ(deployed, (std::vector<fs::path>{users["2024"], users["2025"]}));
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[0]["version"], "2025");
    EXPECT_EQ(answer[1]["version"], "2024");
    EXPECT_EQ(answer[0]["installed"], true);
    EXPECT_EQ(answer[0]["maxRunning"], false);

    deployed.clear();
    for (const nlohmann::json& versions : {nlohmann::json::array(), nlohmann::json{"", " \t "}})
        EXPECT_EQ(call("retry_max_bridge_updates", {{"versions", versions}}), Answer::failure(choose_one));
    EXPECT_EQ(call("retry_max_bridge_updates", {{"versions", {"2024", "2019"}}}),
              Answer::failure("没有找到 3ds Max 2019 的用户脚本目录。"));
    EXPECT_TRUE(deployed.empty());

    // The first failing version ends the run; the one before it stays installed.
    fs::remove_all(users["2023"]);
    failing = "2024";
    EXPECT_EQ(call("retry_max_bridge_updates", {{"versions", {"2025", "2024", "2023"}}}),
              Answer::failure("无法安装 3ds Max 2024 Bridge：" + users["2024"].string() + "：磁盘已满"));
    EXPECT_EQ(deployed, (std::vector<fs::path>{users["2023"], users["2024"]}));
    EXPECT_TRUE(dcc::max_bridge_deployment_is_current(users["2023"]));

    // A running 3ds Max is refused before the versions are looked at.
    auto fake = run_max();
    deployed.clear();
    EXPECT_EQ(call("retry_max_bridge_updates", {{"versions", nlohmann::json::array()}}), Answer::failure(still_running));
    EXPECT_EQ(call("retry_max_bridge_updates", {{"versions", {"2024"}}}), Answer::failure(still_running));
    EXPECT_TRUE(deployed.empty());
}

// ---------------------------------------------------------------------------------------------
// Closing 3ds Max and installing.

// Counts the close requests, the running checks and the pauses of the wait.
struct CloseCounters {
    int close_requests = 0;
    std::vector<bool> checks;
    int pauses = 0;
    std::chrono::milliseconds pause_length{0};

    dcc::MaxBridgeCommandHooks hooks() {
        dcc::MaxBridgeCommandHooks hooks;
        hooks.max_running = [this] {
            checks.push_back(base::is_process_running_by_name("3dsmax.exe"));
            return checks.back();
        };
        hooks.request_close = [this] {
            ++close_requests;
            return platform::request_close_by_image_name("3dsmax.exe");
        };
        hooks.sleep = [this](std::chrono::milliseconds step) {
            EXPECT_EQ(step, std::chrono::milliseconds(500));
            ++pauses;
            std::this_thread::sleep_for(pause_length);
        };
        return hooks;
    }
};

TEST_F(Fake3dsMaxBridge, CloseAndInstallChecksTheRequestBeforeTouchingAnyProcess) {
    user_startup("2023");
    user_startup("2024");
    CloseCounters counters;
    dcc::ScopedMaxBridgeCommandHooks hooks(counters.hooks());
    {
        auto fake = run_max();
        EXPECT_EQ(call("close_max_and_install_bridge", {{"versions", nlohmann::json::array()}}), Answer::failure(choose_one));
        EXPECT_EQ(call("close_max_and_install_bridge", {{"versions", {"2024", "2019"}}}),
                  Answer::failure("没有找到 3ds Max 2019 的用户脚本目录。"));
        EXPECT_EQ(counters.close_requests, 0);
        EXPECT_TRUE(counters.checks.empty());
        EXPECT_TRUE(fake->process().alive());
        EXPECT_FALSE(call("close_max_and_install_bridge", {{"versions", "2024"}}).ok);
    }
    // Nothing runs: no close request and no wait.
    const auto answer = value("close_max_and_install_bridge", {{"versions", {"2024", "2024", "2023"}}});
    EXPECT_EQ(counters.close_requests, 0);
    EXPECT_EQ(counters.pauses, 0);
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[0]["version"], "2024");
    EXPECT_EQ(answer[1]["version"], "2023");
    EXPECT_EQ(answer[0]["installed"], true);
}

TEST_F(Fake3dsMaxBridge, CloseAndInstallStartsAtTheFirstCheckThatFindsMaxGone) {
    const auto user = user_startup("2024");
    test::write_known_max_bridge_copy(user);
    user_startup("2023");
    CloseCounters counters;
    counters.pause_length = std::chrono::milliseconds(50);
    dcc::ScopedMaxBridgeCommandHooks hooks(counters.hooks());
    // 3ds Max is asked the way its window's close button asks: WM_DELETE_WINDOW, no signal.
    test::PrivateXServer x_server;
    if (x_server.display().empty()) GTEST_SKIP() << "Xvfb could not be started";
    platform::gtk::install_window_close_requester();
    const auto requests = x_server.record_fake_max_window();
    auto fake = run_max("alive=60000,term=3000");

    const auto answer = value("close_max_and_install_bridge", {{"versions", {"2024", "2023"}}});
    EXPECT_EQ(counters.close_requests, 1);
    EXPECT_EQ(fake->wait(), 0);
    EXPECT_EQ(ScratchDir::read(requests), "WM_DELETE_WINDOW\n");
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[0]["version"], "2024");
    for (const auto& status : answer) {
        EXPECT_EQ(status["maxRunning"], false);
        EXPECT_EQ(status["requiresMaxClose"], false);
        EXPECT_EQ(status["installed"], true);
    }
    EXPECT_TRUE(dcc::max_bridge_deployment_is_current(user));
    // Checks: the one before the request, the wait's (running until the last) and the install's.
    ASSERT_GE(counters.checks.size(), 4u);
    EXPECT_LT(counters.pauses, dcc::max_close_wait_rounds);
    EXPECT_EQ(counters.checks.size(), static_cast<std::size_t>(counters.pauses) + 3);
    EXPECT_FALSE(counters.checks[counters.checks.size() - 2]);
    EXPECT_FALSE(counters.checks.back());
    for (std::size_t i = 0; i + 2 < counters.checks.size(); ++i) EXPECT_TRUE(counters.checks[i]) << i;
}

TEST_F(Fake3dsMaxBridge, CloseAndInstallGivesUpAfterNinetyRoundsWithoutWriting) {
    const auto user = user_startup("2024");
    test::write_known_max_bridge_copy(user);
    const auto before = snapshot();
    CloseCounters counters;
    dcc::ScopedMaxBridgeCommandHooks hooks(counters.hooks());
    test::PrivateXServer x_server;
    if (x_server.display().empty()) GTEST_SKIP() << "Xvfb could not be started";
    platform::gtk::install_window_close_requester();
    const auto requests = x_server.record_fake_max_window();
    auto fake = run_max("alive=60000,term=ignore");
    EXPECT_EQ(call("close_max_and_install_bridge", {{"versions", {"2024"}}}), Answer::failure(still_running));
    EXPECT_EQ(ScratchDir::read(requests), "WM_DELETE_WINDOW\n");  // asked once, never signalled
    EXPECT_EQ(counters.close_requests, 1);
    EXPECT_EQ(counters.pauses, 90);
    EXPECT_EQ(counters.checks.size(), 92u);  // before, 90 rounds, the install's refusal
    EXPECT_TRUE(fake->process().alive());
    EXPECT_EQ(snapshot(), before);
}

// ---------------------------------------------------------------------------------------------
// Bringing a connected 3ds Max's bridge up to date.

TEST_F(Fake3dsMaxBridge, SyncUpdatesOfficialCopiesEvenWhileMaxRuns) {
    const auto official = user_startup("2024");
    test::write_known_max_bridge_copy(official);
    const auto foreign = user_startup("2025");
    test::write_known_max_bridge_copy(foreign);
    ScratchDir::write_at(foreign / "VantorelMaterialCore.dll", "my own core");
    user_startup("2023");
    auto fake = run_max();

    EXPECT_EQ(call("sync_connected_max_bridge", {{"version", "  "}}), Answer::failure("没有识别到正在运行的 3ds Max 版本。"));
    EXPECT_EQ(call("sync_connected_max_bridge", {{"version", "2023"}}), Answer::failure("3ds Max 2023 尚未安装 Vantorel Manager。"));

    const auto synced = value("sync_connected_max_bridge", {{"version", " 2024"}});
    EXPECT_EQ(synced["updated"], true);
    EXPECT_EQ(synced["maxRunning"], true);
    EXPECT_EQ(synced["updateAvailable"], false);
    EXPECT_TRUE(dcc::max_bridge_deployment_is_current(official));

    const auto kept = value("sync_connected_max_bridge", {{"version", "2025"}});
    EXPECT_EQ(kept["updated"], false);
    EXPECT_EQ(kept["updateAvailable"], true);
    EXPECT_EQ(kept["requiresMaxClose"], true);
    EXPECT_EQ(ScratchDir::read(foreign / "VantorelMaterialCore.dll"), "my own core");
}

// ---------------------------------------------------------------------------------------------
// Removal.

TEST_F(Fake3dsMaxBridge, UninstallDeletesTheNinePathsOfEveryFolder) {
    const auto program = program_startup("2024");
    const auto user = user_startup("2024");
    for (const auto& folder : {program, user}) {
        ASSERT_TRUE(dcc::deploy_max_bridge_components(folder));
        ScratchDir::write_at(folder / "VantorelMaxBridge.ms", "-- legacy");
        ScratchDir::write_at(folder / "VantorelMaterialConversionRules.ms", "-- legacy rules");
    }
    ScratchDir::write_at(user / "vantorel-runtime-origin.json", "{}");
    ScratchDir::write_at(user / "vantorel-runtime-origin.sig", "sig");
    ScratchDir::write_at(user / ".vantorel-component-backups" / "1" / "a.backup", "old");
    const auto status_file = dcc::max_live_status_path();
    ScratchDir::write_at(status_file, "{}");

    {
        auto fake = run_max();
        EXPECT_EQ(call("uninstall_vantorel_max_bridge", {{"version", "2024"}}),
                  Answer::failure("3ds Max 正在运行。请先保存并关闭 Max，再卸载 Bridge插件。"));
        EXPECT_TRUE(dcc::find_max_bridge_script(user));
    }
    std::vector<fs::path> asked;
    dcc::ScopedMaxBridgeDeploymentHooks hooks({{}, [&](const fs::path& path) {
        asked.push_back(path);
        return 0;
    }});
    const auto removed = value("uninstall_vantorel_max_bridge", {{"version", " 2024 "}});
    std::vector<fs::path> expected;
    for (const auto& folder : {program, user})
        for (const auto* name : {"VantorelMaxBridge.mse", "VantorelMaxBridge.ms", "VantorelMaterialConversionRules.mse",
                                 "VantorelMaterialConversionRules.ms", "VantorelMaterialCore.dll",
                                 "VantorelMaterialCoreNative.dll", "VantorelMaxBridge.version",
                                 "vantorel-bridge-integrity.json", ""})
            expected.push_back(*name ? folder / name : base::max_tools_macro_path(folder));
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(removed["installed"], false);
    EXPECT_EQ(removed["maxRunning"], false);
    EXPECT_EQ(removed["installDirectory"], program.string());
    for (const auto& path : expected) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::exists(user / "vantorel-runtime-origin.json"));
    EXPECT_TRUE(fs::exists(user / "vantorel-runtime-origin.sig"));
    EXPECT_TRUE(fs::exists(user / ".vantorel-component-backups" / "1" / "a.backup"));
    EXPECT_TRUE(fs::exists(status_file));

    EXPECT_EQ(call("uninstall_vantorel_max_bridge", {{"version", "2024"}}),
              Answer::failure("3ds Max 2024 未找到可卸载的 Vantorel Bridge文件。"));
    EXPECT_EQ(call("uninstall_vantorel_max_bridge", {{"version", "2019"}}),
              Answer::failure("没有找到 3ds Max 2019 的 Bridge安装目录。"));
    EXPECT_EQ(call("uninstall_vantorel_max_bridge", {{"version", ""}}), Answer::failure("请选择 3ds Max 版本。"));
}

TEST_F(Fake3dsMaxBridge, UninstallOfALeftoverMacroAndOfALockedFile) {
    const auto program = program_startup("2024");
    const auto user = user_startup("2024");
    const auto macro = base::max_tools_macro_path(user);
    ScratchDir::write_at(macro, "macro");
    const auto alone = value("uninstall_vantorel_max_bridge", {{"version", "2024"}});
    EXPECT_EQ(alone["installed"], false);
    EXPECT_FALSE(fs::exists(macro));

    for (const auto& folder : {program, user}) ASSERT_TRUE(dcc::deploy_max_bridge_components(folder));
    const auto locked_one = user / "VantorelMaterialCore.dll";
    const auto locked_two = user / "VantorelMaxBridge.version";
    const auto locked_three = program / "VantorelMaxBridge.mse";
    dcc::ScopedMaxBridgeDeploymentHooks hooks({{}, [&](const fs::path& path) {
        return path == locked_one || path == locked_two || path == locked_three ? EBUSY : 0;
    }});
    const auto busy = platform::errno_text(EBUSY);
    EXPECT_EQ(call("uninstall_vantorel_max_bridge", {{"version", "2024"}}),
              Answer::failure("卸载 3ds Max 2024 Bridge插件失败：删除 " + locked_three.string() + " 失败：" + busy + "；删除 " +
                              locked_one.string() + " 失败：" + busy + "；删除 " + locked_two.string() + " 失败：" + busy));
    EXPECT_TRUE(fs::exists(locked_one));
    EXPECT_FALSE(fs::exists(user / "VantorelMaxBridge.mse"));
    EXPECT_FALSE(fs::exists(user / "VantorelMaterialCoreNative.dll"));
    EXPECT_FALSE(fs::exists(base::max_tools_macro_path(user)));
    EXPECT_FALSE(fs::exists(program / "vantorel-bridge-integrity.json"));
}

// ---------------------------------------------------------------------------------------------
// Failed blocking tasks.

TEST_F(Fake3dsMaxBridge, AFailedTaskAnswersEmptyNullOrTheInstallMessage) {
    user_startup("2024");
    dcc::MaxBridgeCommandHooks failing;
    failing.max_running = []() -> bool { throw std::runtime_error("进程列表不可读"); };
    failing.detect_startup_dirs = []() -> dcc::MaxStartupDirs { throw std::runtime_error("目录不可读"); };
    dcc::ScopedMaxBridgeCommandHooks hooks(failing);
    EXPECT_EQ(call("list_max_bridge_status"), Answer::success("[]"));
    EXPECT_EQ(call("max_bridge_runtime_status"), Answer::success("null"));
    EXPECT_EQ(call("close_max_and_install_bridge", {{"versions", {"2024"}}}),
              Answer::failure("Vantorel Manager 安装任务异常结束：目录不可读"));
}

// ---------------------------------------------------------------------------------------------
// The same commands through build/bin/vantorel-invoke.

TEST_F(Fake3dsMaxBridge, CommandsAnswerThroughTheInvokeProgram) {
    const auto user = user_startup("2024");
    const auto invoke = [](const std::vector<std::string>& args) {
        auto ran = test::run_invoke_program(args);
        EXPECT_EQ(ran.status, 0) << ran.out;
        return std::pair{ran.status, ran.out};
    };
    auto ran = invoke({"install_vantorel_max_bridge", R"({"version":" 2024 "})"});
    EXPECT_EQ(nlohmann::json::parse(ran.second)["installed"], true);
    EXPECT_TRUE(dcc::max_bridge_deployment_is_current(user));

    ran = invoke({"list_max_bridge_status"});
    ASSERT_EQ(nlohmann::json::parse(ran.second).size(), 1u) << ran.second;
    EXPECT_EQ(nlohmann::json::parse(ran.second)[0]["bridgeVersion"], "1.9.66");

    ran = invoke({"max_bridge_runtime_status"});
    EXPECT_EQ(ran.second, "null\n");

    {
        auto fake = run_max();
        ran = invoke({"retry_max_bridge_updates", R"({"versions":["2024"]})"});
        EXPECT_EQ(ran.second, nlohmann::json(still_running).dump() + "\n");
    }
    ran = invoke({"uninstall_vantorel_max_bridge", R"({"version":"2024"})"});
    EXPECT_EQ(nlohmann::json::parse(ran.second)["installed"], false);
    ran = invoke({"sync_connected_max_bridge", R"({"version":"2024"})"});
    EXPECT_EQ(ran.second, nlohmann::json("3ds Max 2024 尚未安装 Vantorel Manager。").dump() + "\n");
}

}  // namespace
}  // namespace vantorel
