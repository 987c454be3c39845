// The desktop side of the local Blender bridge against a scripted fake add-on on 127.0.0.1 (its
// port given through VANTOREL_BRIDGE_PORT): the health probe, the import, the presets reload,
// the render-state probe, and what keeps the session token from going anywhere else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/folder_layout.hpp"
#include "base/http_clients.hpp"
#include "dcc/blender_asset_command.hpp"
#include "dcc/blender_bridge_status.hpp"
#include "dcc/bridge_protocol.hpp"
#include "dcc/bridge_session.hpp"
#include "dcc/dcc_states.hpp"
#include "dcc/register_commands.hpp"
#include "platform/unique_fd.hpp"
#include "support/loopback_port.hpp"
#include "support/command_runner.hpp"
#include "support/config_sandbox.hpp"
#include "support/local_http_server.hpp"
#include "support/scratch_dir.hpp"
#include "update/native_core.hpp"
#include "update/runtime_integrity.hpp"
#include "update/test_signer.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Answer;
using test::ScratchDir;

const std::string not_connected = "Bridge 未连接";
const std::string bad_version = "Blender 插件版本信息无效，请更新插件后重试。";
const std::string addon_refused = "Blender 插件暂时无法通过校验，请更新或修复插件后重试。";
const std::string core_refused = "连接组件暂时无法通过校验，请修复组件后重试。";
const std::string import_not_connected =
    "未连接 Blender Bridge。请先打开 Blender，并在设置里为该 Blender 版本安装 Vantorel Bridge。";

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
};

struct Recorded {
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;
};

// The add-on's endpoint as a test scripts it: one reply for /health, one for /command, and every
// request kept.
class FakeBridge {
public:
    FakeBridge() {
        auto server = std::make_unique<httplib::Server>();
        server->Get("/health", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res, health_); });
        server->Post("/command", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res, command_); });
        server->set_keep_alive_max_count(1);
        server_.emplace(std::move(server));
    }
    ~FakeBridge() { slow_.open(); }

    int port() const { return server_->port(); }
    void health(Reply reply) { set(health_, std::move(reply)); }
    void command(Reply reply) { set(command_, std::move(reply)); }
    void health_ok(const std::string& version, nlohmann::json extra = nlohmann::json::object()) {
        extra["status"] = "ok";
        extra["blenderVersion"] = version;
        health({200, extra.dump()});
    }
    // Replies to /command wait until the test ends.
    void hold_commands() { hold_ = true; }
    std::vector<Recorded> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<Recorded> commands() const {
        std::vector<Recorded> found;
        for (const auto& r : requests())
            if (r.path == "/command") found.push_back(r);
        return found;
    }

private:
    void set(Reply& slot, Reply reply) {
        std::lock_guard lock(mutex_);
        slot = std::move(reply);
    }
    void answer(const httplib::Request& req, httplib::Response& res, const Reply& slot) {
        Reply reply;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back({req.method, req.path, req.headers, req.body});
            reply = slot;
        }
        if (hold_ && req.path == "/command") slow_.wait_for(10s);
        res.status = reply.status;
        res.set_content(reply.body, reply.content_type);
    }

    mutable std::mutex mutex_;
    Reply health_;
    Reply command_;
    std::vector<Recorded> requests_;
    std::atomic<bool> hold_{false};
    test::Gate slow_;
    std::optional<test::LocalHttpServer> server_;
};

// A library record whose file is a .blend in the sandbox; every look-up is counted.
class BridgeProtocol : public ::testing::Test {
protected:
    BridgeProtocol() : trust_(signer_.trust(test::catalogue_text({}), sandbox_.root() / "bin")) {
        sandbox_.env().unset("BLENDER_USER_SCRIPTS");
        sandbox_.env().unset("BLENDER_USER_CONFIG");
        sandbox_.env().set("VANTOREL_BRIDGE_PORT", std::to_string(bridge_.port()));
        EXPECT_TRUE(update::repair_shared_native_component());
        EXPECT_TRUE(dcc::init_bridge_session_token());
        EXPECT_TRUE(dcc::deploy_blender_bridge_addon("4.2"));
        ScratchDir::write_at(sandbox_.root() / "lib" / "chair.blend", "BLENDER-v304");
        dcc::set_bridge_resource_lookup([this](std::string_view id) -> std::expected<LocalResourceFile, std::string> {
            ++lookups_;
            LocalResourceFile record;
            record.resource_id = std::string(id);
            BlenderLibraryAsset asset;
            asset.kind = "objects";
            record.blender_asset = asset;
            return record;
        });
    }
    ~BridgeProtocol() override { dcc::set_bridge_resource_lookup(nullptr); }

    std::string token() const { return *dcc::bridge_session_token().get(); }
    nlohmann::json asset() const {
        return {{"resourceId", "chair"}, {"title", "椅子"}, {"category", "模型"}, {"fileType", "blend"},
                {"assetType", "model"}, {"filePath", (sandbox_.root() / "lib" / "chair.blend").string()},
                {"assetDirectory", (sandbox_.root() / "lib").string()}, {"datablock", "Chair"}};
    }
    Answer call(const std::string& command, nlohmann::json args = nlohmann::json::object()) const { return runner_.call(command, std::move(args)); }
    Answer import() const { return call("import_resource_to_blender", {{"asset", asset()}}); }

    test::ConfigSandbox sandbox_;
    test::TestSigner signer_;
    update::ScopedRuntimeIntegrityTrust trust_;
    FakeBridge bridge_;
    std::atomic<int> lookups_{0};
    test::CommandRunner runner_{dcc::register_commands};
};

TEST_F(BridgeProtocol, HealthAnswersEachRowOfItsFailureTable) {
    struct Case {
        const char* name;
        Reply reply;
        std::string answer;
    };
    const Case cases[] = {
        {"upper-case OK", {200, R"({"status":"OK","blenderVersion":"4.2"})"}, not_connected},
        {"503 with JSON", {503, R"({"status":"ok","blenderVersion":"4.2"})"}, not_connected},
        {"array", {200, R"([1,2])"}, not_connected},
        {"major only", {200, R"({"status":"ok","blenderVersion":"4"})"}, bad_version},
        {"above 100", {200, R"({"status":"ok","blenderVersion":"101.0"})"}, bad_version},
        {"not a number", {200, R"({"status":"ok","blenderVersion":"4.x"})"}, bad_version},
        {"minus", {200, R"({"status":"ok","blenderVersion":"-4.2"})"}, bad_version},
        {"beyond 32 bits", {200, R"({"status":"ok","blenderVersion":"4294967296.2"})"}, bad_version},
        {"no version", {200, R"({"status":"ok"})"}, bad_version},
        {"version not text", {200, R"({"status":"ok","blenderVersion":4.2})"}, bad_version},
        {"no deployed add-on", {200, R"({"status":"ok","blenderVersion":"4.3"})"}, addon_refused},
    };
    for (const auto& c : cases) {
        bridge_.health(c.reply);
        EXPECT_EQ(call("bridge_health"), Answer::failure(c.answer)) << c.name;
    }

    bridge_.health({503, "<html>busy</html>", "text/html"});
    const auto html = call("bridge_health");
    EXPECT_FALSE(html.ok);
    EXPECT_TRUE(html.text.starts_with("Bridge 状态响应无效：") && html.text.size() > 30) << html.text;

    // Leading zeros and a "+" name the folder 4.2; further pieces and keys pass unchanged.
    for (const char* version : {"4.02.1", "+4.2", "4.2.x.y"}) {
        const nlohmann::json extra = {{"rendering", false}, {"addonPresetsRevision", 7}, {"build", {{"hash", "abc"}}}};
        bridge_.health_ok(version, extra);
        const auto answer = call("bridge_health");
        ASSERT_TRUE(answer.ok) << version << ": " << answer.text;
        nlohmann::json expected = extra;
        expected["status"] = "ok";
        expected["blenderVersion"] = version;
        EXPECT_EQ(nlohmann::json::parse(answer.text), expected) << version;
    }

    // A deployment changed by hand fails both integrity checks.
    ScratchDir::write_at(dcc::blender_bridge_addon_dir("4.2") / "__init__.py", "edited by hand\n");
    bridge_.health_ok("4.2");
    EXPECT_EQ(call("bridge_health"), Answer::failure(addon_refused));

    // The shared native core gates the token before anything is sent.
    const auto sent = bridge_.requests().size();
    fs::remove(update::shared_native_core_path(base::manager_root_directory()));
    EXPECT_EQ(call("bridge_health"), Answer::failure(core_refused));
    EXPECT_EQ(call("notify_blender_addon_presets"), Answer::failure(core_refused));
    EXPECT_EQ(bridge_.requests().size(), sent);

    // Every request carried the token header, and nothing else holds the token.
    for (const auto& request : bridge_.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.path, "/health");
        EXPECT_EQ(request.headers.count("x-vantorel-bridge-token"), 1u);
        EXPECT_EQ(request.headers.find("x-vantorel-bridge-token")->second, token());
        for (const auto& [name, value] : request.headers)
            if (name != "x-vantorel-bridge-token") {
                EXPECT_EQ(value.find(token()), std::string::npos) << name;
            }
    }
}

TEST_F(BridgeProtocol, WithoutListenerEveryCommandSaysNotConnected) {
    sandbox_.env().set("VANTOREL_BRIDGE_PORT", std::to_string(test::free_local_port()));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call("bridge_health"), Answer::failure(not_connected));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

    // The import stops at its health check: the asset is never prepared.
    EXPECT_EQ(import(), Answer::failure(not_connected));
    EXPECT_EQ(lookups_.load(), 0);

    const auto reload = call("notify_blender_addon_presets");
    EXPECT_FALSE(reload.ok);
    EXPECT_TRUE(reload.text.starts_with("通知 Blender 刷新预设失败：") && reload.text.size() > 40) << reload.text;
    EXPECT_EQ(dcc::probe_bridge_rendering(), dcc::BridgeRenderState::unknown);
}

TEST_F(BridgeProtocol, ImportSendsThePreparedAssetAndReadsTheReply) {
    bridge_.health_ok("4.2");
    bridge_.command({200, R"({"status":"ok","imported":["Chair"]})"});
    EXPECT_EQ(import(), Answer::success(R"({"imported":["Chair"],"status":"ok"})"));
    EXPECT_EQ(lookups_.load(), 1);

    const auto sent = bridge_.commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].headers.find("x-vantorel-bridge-token")->second, token());
    EXPECT_EQ(sent[0].headers.find("Content-Type")->second, "application/json");
    const nlohmann::json request = nlohmann::json::parse(sent[0].body);
    const std::string blend = fs::canonical(sandbox_.root() / "lib" / "chair.blend").string();
    nlohmann::json expected_asset = asset();
    expected_asset["datablockKind"] = "object";
    expected_asset["filePath"] = blend;
    EXPECT_EQ(request["cmd"], "import_asset");
    EXPECT_EQ(request["pathPolicy"],
              (nlohmann::json{{"primaryFile", blend}, {"allowedRoot", fs::canonical(sandbox_.root() / "lib").string()}}));
    for (const auto& [key, value] : expected_asset.items()) EXPECT_EQ(request["asset"][key], value) << key;
    EXPECT_EQ(request.size(), 3u);

    // Without a kind from the record, datablockKind is left out rather than sent empty.
    dcc::set_bridge_resource_lookup([](std::string_view id) -> std::expected<LocalResourceFile, std::string> {
        LocalResourceFile record;
        record.resource_id = std::string(id);
        return record;
    });
    ASSERT_TRUE(import().ok);
    EXPECT_FALSE(nlohmann::json::parse(bridge_.commands().back().body)["asset"].contains("datablockKind"));

    struct Case {
        const char* name;
        Reply reply;
        Answer answer;
    };
    const Case cases[] = {
        {"failed with empty message", {200, R"({"status":"failed","message":""})"}, Answer::failure("")},
        {"failed with message", {200, R"({"status":"error","message":"文件中没有对象：Chair"})"},
         Answer::failure("文件中没有对象：Chair")},
        {"failed without message", {200, R"({"status":"failed"})"}, Answer::failure("Bridge 导入失败")},
        {"500 with ok", {500, R"({"status":"ok"})"}, Answer::failure("Bridge 导入失败")},
        {"500 with message", {500, R"({"status":"ok","message":"崩溃"})"}, Answer::failure("崩溃")},
        {"message not text", {200, R"({"status":"no","message":3})"}, Answer::failure("Bridge 导入失败")},
        {"array", {200, R"(["ok"])"}, Answer::failure("Bridge 导入失败")},
    };
    for (const auto& c : cases) {
        bridge_.command(c.reply);
        EXPECT_EQ(import(), c.answer) << c.name;
    }
    bridge_.command({200, "<html>", "text/html"});
    const auto html = import();
    EXPECT_FALSE(html.ok);
    EXPECT_TRUE(html.text.starts_with("Bridge 响应无效：") && html.text.size() > 25) << html.text;
}

TEST_F(BridgeProtocol, ImportRefusesBadArgumentsAndSlowReplies) {
    bridge_.health_ok("4.2");
    const auto unmapped = call("import_resource_to_blender", {{"asset", {{"resourceId", 5}}}});
    EXPECT_FALSE(unmapped.ok);
    EXPECT_NE(unmapped.text.find("asset"), std::string::npos) << unmapped.text;
    EXPECT_TRUE(bridge_.requests().empty());

    // A reply slower than the command client's time-out counts as no connection.
    auto settings = base::bridge_command_http_client_settings();
    settings.timeout = 300ms;
    auto client = base::HttpClient::build(settings);
    ASSERT_TRUE(client);
    dcc::ScopedBridgeCommandClient short_limit(*client);
    bridge_.hold_commands();
    EXPECT_EQ(import(), Answer::failure(import_not_connected));
}

TEST_F(BridgeProtocol, ReloadAnswersByStatusOnly) {
    bridge_.command({200, "not even JSON", "text/plain"});
    EXPECT_EQ(call("notify_blender_addon_presets"), Answer::success("null"));
    bridge_.command({404, "{}"});
    EXPECT_EQ(call("notify_blender_addon_presets"), Answer::failure("Blender 没有接受预设刷新请求"));
    const auto sent = bridge_.commands();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(sent[0].body), (nlohmann::json{{"cmd", "reload_addon_presets"}}));
    // No health probe first.
    EXPECT_EQ(bridge_.requests().size(), 2u);
}

TEST_F(BridgeProtocol, RenderStateReadsOnlyABooleanRendering) {
    using dcc::BridgeRenderState;
    struct Case {
        Reply reply;
        BridgeRenderState state;
    };
    const Case cases[] = {
        {{200, R"({"rendering":true})"}, BridgeRenderState::rendering},
        {{200, R"({"status":"ok","rendering":false})"}, BridgeRenderState::not_rendering},
        {{200, R"({"rendering":"yes"})"}, BridgeRenderState::unknown},
        {{200, R"({"status":"ok"})"}, BridgeRenderState::unknown},
        {{200, R"([true])"}, BridgeRenderState::unknown},
        {{200, "rendering", "text/plain"}, BridgeRenderState::unknown},
        {{500, R"({"rendering":true})"}, BridgeRenderState::rendering},
    };
    for (const auto& c : cases) {
        bridge_.health(c.reply);
        EXPECT_EQ(dcc::probe_bridge_rendering(), c.state) << c.reply.body;
    }
    EXPECT_EQ(bridge_.requests().back().headers.find("x-vantorel-bridge-token")->second, token());
}

TEST_F(BridgeProtocol, TheTokenReachesNeitherAProxyNorTheDiagnostics) {
    FakeBridge proxy;
    proxy.health({200, R"({"status":"ok","blenderVersion":"4.2","rendering":true})"});
    proxy.command({200, R"({"status":"ok"})"});
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) sandbox_.env().set(name, proxy_url);
    for (const char* name : {"no_proxy", "NO_PROXY"}) sandbox_.env().unset(name);
    bridge_.health_ok("4.2", {{"rendering", true}});
    bridge_.command({200, R"({"status":"ok"})"});

    ::testing::internal::CaptureStderr();
    const auto health = call("bridge_health");
    const auto imported = import();
    const auto reload = call("notify_blender_addon_presets");
    const auto rendering = dcc::probe_bridge_rendering();
    sandbox_.env().set("VANTOREL_BRIDGE_PORT", std::to_string(test::free_local_port()));
    const auto failed = call("notify_blender_addon_presets");
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(health.ok) << health.text;
    EXPECT_TRUE(imported.ok) << imported.text;
    EXPECT_TRUE(reload.ok) << reload.text;
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(rendering, dcc::BridgeRenderState::rendering);
    EXPECT_TRUE(proxy.requests().empty());
    EXPECT_EQ(bridge_.requests().size(), 5u);
    for (const auto& text : {diagnostics, health.text, imported.text, failed.text})
        EXPECT_EQ(text.find(token()), std::string::npos) << text;
}

// A listener whose sockets belong to another user: the request is dropped before anything is
// sent and counts as no connection. Creating sockets as another user needs root.
TEST_F(BridgeProtocol, APeerOfAnotherUserNeverSeesTheToken) {
    if (::getuid() != 0) GTEST_SKIP() << "sockets of another user can only be made as root";
    std::atomic<int> port{0};
    std::atomic<long> received{-1};
    test::Gate listening;
    test::Gate finished;
    std::thread foreign([&] {
        // The file-system uid names the owner of the sockets this thread creates.
        ::setfsuid(65534);
        platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener.valid() && ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener.get(), 4) == 0 &&
            ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        listening.open();
        pollfd ready{listener.get(), POLLIN, 0};
        if (port != 0 && ::poll(&ready, 1, 5000) == 1) {
            platform::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            char buffer[4096];
            pollfd data{connection.get(), POLLIN, 0};
            long total = 0;
            while (::poll(&data, 1, 1000) == 1) {
                const ssize_t got = ::read(connection.get(), buffer, sizeof buffer);
                if (got <= 0) break;
                total += got;
            }
            received = total;
        }
        finished.open();
    });
    ASSERT_TRUE(listening.wait_for(5s));
    ASSERT_NE(port.load(), 0);
    sandbox_.env().set("VANTOREL_BRIDGE_PORT", std::to_string(port.load()));
    EXPECT_EQ(call("bridge_health"), Answer::failure(not_connected));
    EXPECT_TRUE(finished.wait_for(10s));
    foreign.join();
    EXPECT_EQ(received.load(), 0);
}

TEST(BridgePort, OverrideIsADecimalPortElseTheDefault) {
    test::ScopedEnv env;
    const std::pair<const char*, int> cases[] = {{"40123", 40123}, {"1", 1},       {"65535", 65535}, {"0", 17378},
                                                 {"65536", 17378}, {"+80", 17378}, {" 80", 17378},   {"80x", 17378},
                                                 {"", 17378}};
    for (const auto& [text, port] : cases) {
        env.set("VANTOREL_BRIDGE_PORT", text);
        EXPECT_EQ(dcc::bridge_port(), port) << text;
    }
    env.unset("VANTOREL_BRIDGE_PORT");
    EXPECT_EQ(dcc::bridge_url("/health"), "http://127.0.0.1:17378/health");
}

}  // namespace
}  // namespace vantorel
