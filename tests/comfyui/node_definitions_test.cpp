#include "comfyui/node_definitions.hpp"

#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "comfyui/comfyui_sandbox.hpp"
#include "comfyui/local_client.hpp"
#include "fakes/fake_comfyui_server.hpp"
#include "support/config_sandbox.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::comfyui;
using vantorel::test::FakeComfyUiServer;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* route = "GET /object_info";

ComfyUiInstallation installation_on(std::uint16_t port, const std::string& url_suffix = "") {
    ComfyUiInstallation installation;
    installation.valid = true;
    installation.port = port;
    installation.url = comfyui_server_url(port) + url_suffix;
    return installation;
}

// Node definitions with the shapes the later readers meet: a seed with its control flag, combos
// in both forms, a boolean and a dynamic combo; class "10" sorts before "9".
const json& fixture_map() {
    static const json map = json::parse(R"({
        "KSampler": {"input": {"required": {
            "seed": ["INT", {"control_after_generate": true, "min": 0, "max": 18446744073709551615}],
            "sampler_name": [["euler", "dpmpp_2m"], {}],
            "scheduler": ["COMBO", {"options": ["normal", "karras"]}],
            "add_noise": ["BOOLEAN", {"default": true}]}, "optional": {}},
            "input_order": {"required": ["seed", "sampler_name", "scheduler", "add_noise"]},
            "output": ["LATENT"]},
        "Dyn": {"input": {"required": {"mode": ["COMFY_DYNAMICCOMBO_V3",
            {"options": [{"key": "a", "inputs": {"required": {"x": ["INT", {}]}}}]}]}}, "output": []},
        "10": {"input": {"required": {}}}, "9": {"input": {"required": {}}}
    })");
    return map;
}

std::string outcome(const std::expected<json, std::string>& fetched) {
    return fetched ? "parsed" : fetched.error();
}

TEST(FetchComfyUiNodeDefinitions, TheFixtureMapIsAnsweredUnchangedWithOneRequestAndNoProxy) {
    vantorel::test::ScopedEnv env;
    // A proxy nobody listens on: the local client must not go through it.
    const std::string dead = "http://127.0.0.1:" + std::to_string(vantorel::test::free_local_port());
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env.set(name, dead);
    env.unset("no_proxy");
    env.unset("NO_PROXY");

    FakeComfyUiServer server;
    server.routes().set_answer(route, 200, fixture_map().dump());
    // Trailing slashes of the stored address are dropped before the path is added.
    const auto fetched = fetch_comfyui_node_definitions(installation_on(server.port(), "//"));
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(*fetched, fixture_map());
    EXPECT_EQ(fetched->begin().key(), "10");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/object_info");
}

TEST(FetchComfyUiNodeDefinitions, StatusesBodiesAndLimitsAsATable) {
    FakeComfyUiServer server;
    const std::string padded_object = [] {
        std::string body = R"({"a":1})";
        body.resize(node_definitions_response_limit, ' ');
        return body;
    }();
    struct Case {
        const char* name;
        void (*serve)(FakeComfyUiServer&, const std::string& padded);
        std::string answer;  // "parsed", the message, or its beginning when it ends in "："
    };
    const Case cases[] = {
        {"status 500", [](FakeComfyUiServer& s, const std::string&) { s.routes().set_answer(route, 500, "{}"); },
         "ComfyUI 节点参数定义返回 HTTP 500 Internal Server Error。"},
        {"status 404", [](FakeComfyUiServer& s, const std::string&) { s.routes().set_answer(route, 404, "{}"); },
         "ComfyUI 节点参数定义返回 HTTP 404 Not Found。"},
        {"a status without a phrase",
         [](FakeComfyUiServer& s, const std::string&) { s.routes().set_answer(route, 599, "{}"); },
         "ComfyUI 节点参数定义返回 HTTP 599 <unknown status code>。"},
        {"invalid JSON", [](FakeComfyUiServer& s, const std::string&) { s.routes().set_answer(route, 200, "{\"a\":"); },
         "ComfyUI 节点参数定义不是有效 JSON："},
        {"exactly 32 MiB without a declared length",
         [](FakeComfyUiServer& s, const std::string& padded) { s.routes().set_chunked_answer(route, padded); }, "parsed"},
        {"one byte more", [](FakeComfyUiServer& s, const std::string& padded) { s.routes().set_chunked_answer(route, padded + " "); },
         "ComfyUI 本地响应过大。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.serve(server, padded_object);
        const auto fetched = fetch_comfyui_node_definitions(installation_on(server.port()));
        if (c.answer.ends_with("：")) {
            ASSERT_FALSE(fetched);
            EXPECT_TRUE(fetched.error().starts_with(c.answer)) << fetched.error();
            EXPECT_GT(fetched.error().size(), c.answer.size());
        } else {
            EXPECT_EQ(outcome(fetched), c.answer);
        }
    }
    // A non-object answer is handed on as it is: the readers of the definitions judge it.
    server.routes().set_answer(route, 200, "[1,2]");
    EXPECT_EQ(fetch_comfyui_node_definitions(installation_on(server.port())), json::parse("[1,2]"));
}

TEST(FetchComfyUiNodeDefinitions, ADeclaredOversizeAndAClosedPortFailFast) {
    {
        FakeComfyUiServer server;
        server.routes().set_silent_answer(route, node_definitions_response_limit + 1);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(outcome(fetch_comfyui_node_definitions(installation_on(server.port()))), "ComfyUI 本地响应过大。");
        // Refused on the declared length, not after the 4 s time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    }
    const auto started = std::chrono::steady_clock::now();
    const auto closed = fetch_comfyui_node_definitions(installation_on(vantorel::test::free_local_port()));
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().starts_with("无法读取 ComfyUI 节点参数定义：")) << closed.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

}  // namespace
