// The add-on's server in Debian's Blender 3.4, spoken to through build/bin/vantorel-invoke: a
// private Xvfb (Blender serves the bridge only with a user interface), HOME and the XDG folders in
// the sandbox, the bridge port on a free port through VANTOREL_BRIDGE_PORT. Blender and the X
// server are stopped with their process groups on every path.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/display/display_session.hpp"
#include "platform/unique_fd.hpp"
#include "support/loopback_port.hpp"
#include "support/config_sandbox.hpp"
#include "support/eventually.hpp"
#include "support/invoke_program.hpp"
#include "support/local_http_server.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScratchDir;

nlohmann::json invoke(const std::vector<std::string>& args) {
    const auto run = test::run_invoke_program(args);
    EXPECT_EQ(run.status, 0) << args[0] << ": " << run.out;
    try {
        return nlohmann::json::parse(run.out);
    } catch (const nlohmann::json::exception&) {
        ADD_FAILURE() << args[0] << " printed " << run.out;
        return nlohmann::json();
    }
}

// Answers of the bridge commands that say the request changed nothing in Blender: the health
// check found no bridge within its 2 s, or Blender's main thread did not take the import in time
// (while Blender is still starting, say).
bool not_begun(const nlohmann::json& answer) {
    return answer == "Bridge 未连接" || answer == "Blender 忙碌，导入请求超时";
}

// The answer of a command that answers an object. Any other answer (a failure answers its
// message as a string) fails the test with the answer printed, and gives an empty object, so
// that reading its fields finds nothing instead of throwing.
// A command that Blender did not begin (see not_begun) is sent again: a loaded machine waits
// longer instead of failing.
nlohmann::json invoke_object(const std::vector<std::string>& args) {
    const auto until = std::chrono::steady_clock::now() + test::patience;
    nlohmann::json answer = invoke(args);
    while (not_begun(answer) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(250ms);
        answer = invoke(args);
    }
    if (answer.is_object()) return answer;
    ADD_FAILURE() << args[0] << " answered " << answer.dump() << " instead of an object";
    return nlohmann::json::object();
}

// A Blender script run in the background with the add-on deployed: the add-on is enabled yet the
// bridge port stays free; then it saves a file holding the single object "VantorelCrate".
constexpr const char* background_script = R"(
import addon_utils, bpy, os, socket, sys
print("VANTOREL addon", addon_utils.check("vantorel_bridge")[1])
probe = socket.socket()
try:
    probe.bind(("127.0.0.1", int(os.environ["VANTOREL_BRIDGE_PORT"])))
    print("VANTOREL port free")
except OSError as error:
    print("VANTOREL port taken", error)
probe.close()
bpy.ops.wm.read_factory_settings(use_empty=True)
crate = bpy.data.objects.new("VantorelCrate", bpy.data.meshes.new("CrateMesh"))
bpy.context.scene.collection.objects.link(crate)
bpy.ops.wm.save_as_mainfile(filepath=sys.argv[-1])
)";

// The hand-over of an import to Blender's main thread, in the add-on as Blender loaded it. A job
// that the main thread has not begun when the wait runs out is given up for good, and the request
// answers "busy" (so sending it again imports once); a job the main thread has begun answers with
// its own reply, however long it takes.
constexpr const char* hand_over_script = R"(
import queue, sys, threading, time
bridge = sys.modules["vantorel_bridge"]
bridge._MAIN_THREAD_WAIT = 0.2
ran = []
print("VANTOREL busy", bridge._on_main_thread(lambda: ran.append(1) or {"status": "ok"}).get("message"))
bridge._run_queued_jobs()
print("VANTOREL ran after busy", len(ran))

class TakenAtOnce(queue.Queue):
    # The main thread takes each job as it is queued and finishes it after the wait has run out.
    def put(self, job):
        print("VANTOREL taken", job.start())
        def finish():
            time.sleep(0.6)
            job.reply = job.work()
            job.done.set()
        threading.Thread(target=finish).start()

bridge._State.jobs = TakenAtOnce()
late = bridge._on_main_thread(lambda: {"status": "ok", "imported": ["Late"]})
print("VANTOREL late", late.get("status"), late.get("imported"))
)";

class RealBlenderBridgeServer : public ::testing::Test {
protected:
    RealBlenderBridgeServer() {
        sandbox_.env().unset("BLENDER_USER_SCRIPTS");
        sandbox_.env().unset("BLENDER_USER_CONFIG");
        sandbox_.env().set("VANTOREL_BRIDGE_PORT", std::to_string(port_));
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) sandbox_.env().unset(name);
    }

    fs::path library() const { return sandbox_.root() / "lib"; }

    // Waits (Blender's first start included) for the bridge to answer its health.
    std::optional<nlohmann::json> wait_for_bridge() const {
        const auto deadline = std::chrono::steady_clock::now() + test::patience;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto run = test::run_invoke_program({"bridge_health"});
            if (run.status == 0 && run.out.starts_with("{")) return nlohmann::json::parse(run.out);
            if (blender_ && !blender_->running()) return std::nullopt;
            std::this_thread::sleep_for(250ms);
        }
        return std::nullopt;
    }

    // A raw command with this run's token, as the add-on reads it from the private file.
    std::pair<int, nlohmann::json> raw_command(const std::string& body) const {
        const std::optional<std::string> token = ScratchDir::read(sandbox_.config_dir() / "bridge" / "session-token.dpapi");
        httplib::Client client("127.0.0.1", port_);
        client.set_connection_timeout(5);
        client.set_read_timeout(15);
        const auto result =
            client.Post("/command", httplib::Headers{{"x-vantorel-bridge-token", token.value_or("")}}, body, "application/json");
        if (!result) return {-1, nlohmann::json()};
        return {result->status, nlohmann::json::parse(result->body, nullptr, false)};
    }

    int raw_health_status(const std::optional<std::string>& token) const {
        httplib::Client client("127.0.0.1", port_);
        client.set_connection_timeout(5);
        client.set_read_timeout(5);
        httplib::Headers headers;
        if (token) headers.emplace("x-vantorel-bridge-token", *token);
        const auto result = client.Get("/health", headers);
        return result ? result->status : -1;
    }

    test::ConfigSandbox sandbox_;
    int port_ = test::free_local_port();
    std::unique_ptr<test::Process> x_server_;
    std::unique_ptr<test::Process> blender_;
};

TEST_F(RealBlenderBridgeServer, ServesHealthImportAndPresetsWhileBlenderRuns) {
    ASSERT_EQ(invoke({"repair_shared_native_component", "{}"}), nlohmann::json());
    // Debian's Blender is found with its real version, and its row is the one the bridge installs
    // into: the per-user folder of 3.4. No version is named after a folder ("bin").
    const nlohmann::json detected = invoke({"detect_blender_installs", R"({"refresh":true})"});
    ASSERT_TRUE(detected.is_array()) << detected.dump();
    const auto debian = std::ranges::find_if(detected, [](const nlohmann::json& row) { return row["executable"] == "/usr/bin/blender"; });
    ASSERT_NE(debian, detected.end()) << detected.dump();
    EXPECT_EQ((*debian)["version"], "3.4");
    EXPECT_EQ((*debian)["extensionsDirectory"], (sandbox_.root() / "config/blender/3.4/extensions/user_default").string());
    const nlohmann::json installed = invoke_object({"install_vantorel_bridge", R"({"blenderVersion":"3.4"})"});
    ASSERT_EQ(installed.value("integrityOk", false), true) << installed.dump();
    EXPECT_EQ(installed["installDirectory"], (sandbox_.root() / "config/blender/3.4/scripts/addons/vantorel_bridge").string());
    const nlohmann::json statuses = invoke({"list_bridge_status", "{}"});
    ASSERT_TRUE(statuses.is_array()) << statuses.dump();
    EXPECT_TRUE(std::ranges::any_of(statuses, [](const nlohmann::json& row) { return row["blenderVersion"] == "3.4" && row["installed"] == true; }))
        << statuses.dump();
    EXPECT_EQ((detected.dump() + statuses.dump()).find("\"bin\""), std::string::npos);

    // In the background the add-on loads but never takes the port.
    fs::create_directories(library());
    ScratchDir::write_at(sandbox_.root() / "make_crate.py", background_script);
    {
        const fs::path log = sandbox_.root() / "background.log";
        test::Process background({"blender", "--background", "--python", (sandbox_.root() / "make_crate.py").string(),
                                  "--", (library() / "crate.blend").string()},
                                 {}, log);
        ASSERT_EQ(background.wait(test::patience), 0) << ScratchDir::read(log);
        const std::string output = ScratchDir::read(log);
        EXPECT_NE(output.find("VANTOREL addon True"), std::string::npos) << output;
        EXPECT_NE(output.find("VANTOREL port free"), std::string::npos) << output;
    }
    ASSERT_TRUE(fs::is_regular_file(library() / "crate.blend"));

    // With a user interface on a private X server, the add-on serves the bridge port.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    x_server_ = std::make_unique<test::Process>(
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24",
                                 "-nolisten", "tcp", "-noreset"},
        std::vector<int>{fds[1]}, sandbox_.root() / "xvfb.log");
    ::close(fds[1]);
    const auto display = test::read_line(fds[0], test::patience);
    ::close(fds[0]);
    ASSERT_TRUE(display && !display->empty()) << ScratchDir::read(sandbox_.root() / "xvfb.log");
    sandbox_.env().set("DISPLAY", ":" + *display);
    const fs::path blender_log = sandbox_.root() / "blender.log";
    blender_ = std::make_unique<test::Process>(std::vector<std::string>{"blender"}, std::vector<int>{}, blender_log);

    const auto health = wait_for_bridge();
    ASSERT_TRUE(health) << ScratchDir::read(blender_log);
    EXPECT_EQ(health->value("status", ""), "ok") << health->dump();
    EXPECT_TRUE(health->value("blenderVersion", "").starts_with("3.4")) << health->dump();
    EXPECT_EQ(health->value("rendering", nlohmann::json()), false) << health->dump();

    // Without the token, or with a wrong one, the add-on refuses.
    EXPECT_EQ(raw_health_status(std::nullopt), 401);
    EXPECT_EQ(raw_health_status(std::string(64, 'a')), 401);

    const nlohmann::json asset = {{"resourceId", "crate"}, {"title", "木箱"}, {"category", "模型"}, {"fileType", "blend"},
                        {"assetType", "model"}, {"filePath", (library() / "crate.blend").string()},
                        {"assetDirectory", library().string()}};
    const nlohmann::json imported = invoke_object({"import_resource_to_blender", nlohmann::json{{"asset", asset}}.dump()});
    EXPECT_EQ(imported.value("status", ""), "ok") << imported.dump();
    EXPECT_EQ(imported.value("imported", nlohmann::json()), nlohmann::json::array({"VantorelCrate"})) << imported.dump();

    // The add-on checks the path policy on disk itself, and the size and form of the request.
    ScratchDir::write_at(sandbox_.root() / "outside.blend", "not in the library");
    const nlohmann::json escaping = {{"cmd", "import_asset"},
                           {"asset", asset},
                           {"pathPolicy", {{"primaryFile", (library() / ".." / "outside.blend").string()},
                                           {"allowedRoot", library().string()}}}};
    const auto [escaped_status, escaped] = raw_command(escaping.dump());
    EXPECT_EQ(escaped_status, 403);
    ASSERT_TRUE(escaped.is_object()) << escaped.dump();
    EXPECT_EQ(escaped.value("status", ""), "error") << escaped.dump();
    EXPECT_EQ(raw_command(std::string(1024 * 1024 + 1, ' ')).first, 413);
    EXPECT_EQ(raw_command("[1]").first, 400);

    // The presets file of the library the data-root pointer names, read again on request.
    const fs::path data_root = sandbox_.root() / "root" / "vantorel";
    ScratchDir::write_at(data_root / "blender" / "profiles" / "blender-addon-presets.json",
                         R"({"version":2,"revision":9,"presets":[]})");
    ScratchDir::write_at(sandbox_.config_dir() / "data-root.txt", data_root.string());
    EXPECT_EQ(invoke({"notify_blender_addon_presets", "{}"}), nlohmann::json());
    EXPECT_EQ(invoke_object({"bridge_health", "{}"}).value("addonPresetsRevision", nlohmann::json()), 9);

    blender_.reset();
    x_server_.reset();
}

TEST_F(RealBlenderBridgeServer, AnImportIsGivenUpOnlyWhileTheMainThreadHasNotBegunIt) {
    ASSERT_EQ(invoke({"repair_shared_native_component", "{}"}), nlohmann::json());
    ASSERT_EQ(invoke_object({"install_vantorel_bridge", R"({"blenderVersion":"3.4"})"}).value("integrityOk", false), true);
    ScratchDir::write_at(sandbox_.root() / "hand_over.py", hand_over_script);
    const fs::path log = sandbox_.root() / "hand_over.log";
    test::Process blender({"blender", "--background", "--python", (sandbox_.root() / "hand_over.py").string()}, {}, log);
    ASSERT_EQ(blender.wait(test::patience), 0) << ScratchDir::read(log);
    const std::string output = ScratchDir::read(log);
    EXPECT_NE(output.find("VANTOREL busy Blender 忙碌，导入请求超时"), std::string::npos) << output;
    EXPECT_NE(output.find("VANTOREL ran after busy 0"), std::string::npos) << output;
    EXPECT_NE(output.find("VANTOREL taken True"), std::string::npos) << output;
    EXPECT_NE(output.find("VANTOREL late ok ['Late']"), std::string::npos) << output;
}

}  // namespace
}  // namespace vantorel
