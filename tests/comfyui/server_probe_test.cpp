/*
 * Checks, over real loopback sockets, how the program recognises a ComfyUI on a local port, reads
 * a reply up to a size limit, sets up its local client and tells whether a port can be bound. In
 * most tests a fake server is switched to one kind of reply, the code under test talks to it, and
 * the result is compared. Where a dead address is needed, a free port is picked and left without a
 * listener. The port test works with raw sockets, because the order in which the two ends close
 * decides what it sees.
 */
#include "comfyui/server_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "comfyui/comfyui_sandbox.hpp"
#include "comfyui/local_client.hpp"
#include "fakes/fake_comfyui_server.hpp"

namespace {

using namespace vantorel::comfyui;
using vantorel::test::FakeComfyUiServer;
using vantorel::test::LocalHttpServer;
using vantorel::test::StatsMode;
using namespace std::chrono_literals;

// ------------------------------------------------------------------------------------------------
// The API probe against the fake server.

TEST(ProbeComfyUiApi, WhatCountsAsComfyUi) {
    // One server serves the whole table; only its reply mode changes between probes.
    FakeComfyUiServer server;
    struct Case {
        const char* name;
        StatsMode mode;
        bool comfyui;
    };
    // Either of the two parts is enough, but an array or an empty object is not. The size limit is
    // inclusive: exactly 1 MiB still counts and one byte more does not.
    const Case cases[] = {
        {"system and devices", StatsMode::both, true},
        {"system only", StatsMode::system_only, true},
        {"devices only", StatsMode::devices_only, true},
        {"an array", StatsMode::array, false},
        {"an empty object", StatsMode::empty_object, false},
        {"status 500", StatsMode::server_error, false},
        {"a body of exactly 1 MiB", StatsMode::exact_limit, true},
        {"one byte more", StatsMode::over_limit, false},
        {"a declared 2 MiB", StatsMode::declares_2mib, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.routes().set_mode(c.mode);
        EXPECT_EQ(probe_comfyui_api(server.port()), c.comfyui);
    }
}

TEST(ProbeComfyUiApi, ASlowServerARedirectAndAClosedPortAreNoApi) {
    {
        // The inner block ends this server before the redirect cases begin.
        FakeComfyUiServer slow(StatsMode::slow);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(probe_comfyui_api(slow.port()));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // the 0.9 s limit, not the server's delay
    }

    FakeComfyUiServer good;
    auto redirecting = std::make_unique<httplib::Server>();
    const std::string target = good.url("/system_stats");
    // The handler keeps a reference to `target`, so the string has to outlive the server. It does,
    // being declared before `redirect` and therefore destroyed after it.
    redirecting->Get("/system_stats", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(target); });
    LocalHttpServer redirect(std::move(redirecting));
    EXPECT_FALSE(probe_comfyui_api(static_cast<std::uint16_t>(redirect.port())));
    // The redirect's target passes the probe when asked directly, so the false above comes from
    // the redirect itself and not from a bad target.
    EXPECT_TRUE(probe_comfyui_api(good.port()));

    EXPECT_FALSE(probe_comfyui_api(vantorel::test::free_local_port()));
}

// ------------------------------------------------------------------------------------------------
// The limited reader.

TEST(ReadComfyUiResponseLimited, TheLimitAndTheFailures) {
    FakeComfyUiServer server;
    // A generous time-out: a reader that waited for a declared body would run into it.
    auto client = build_comfyui_local_client(10s);
    ASSERT_TRUE(client) << client.error();
    // The result has two layers: the outer one tells whether a reply came at all, the inner `body`
    // whether it could be read. The mode is set before the request goes out, so each call gets the
    // reply it asks for.
    const auto read = [&](StatsMode mode) {
        server.routes().set_mode(mode);
        vantorel::base::HttpRequest request;
        request.url = server.url("/system_stats");
        return read_comfyui_response_limited(**client, request, comfyui_response_limit);
    };

    const auto exact = read(StatsMode::exact_limit);
    // Both layers must hold a value before the body's size is read below.
    ASSERT_TRUE(exact && exact->body);
    EXPECT_EQ(exact->body->size(), comfyui_response_limit);

    const auto over = read(StatsMode::over_limit);
    ASSERT_TRUE(over);
    // An oversized body spoils only the inner layer; the status from the head is still there.
    EXPECT_EQ(over->status, 200);
    EXPECT_EQ(over->body.error(), "ComfyUI 本地响应过大。");

    const auto started = std::chrono::steady_clock::now();
    const auto declared = read(StatsMode::declares_2mib);
    ASSERT_TRUE(declared);
    EXPECT_EQ(declared->body.error(), "ComfyUI 本地响应过大。");
    // The bound lies under the client's 10 s time-out, so a reader that waited for the declared 2
    // MiB would miss it. The refusal has to come early.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    const auto failed = read(StatsMode::server_error);
    // A status of 500 is no failure to the reader: status and body both arrive, and judging them
    // is left to the caller.
    ASSERT_TRUE(failed && failed->body);
    EXPECT_EQ(failed->status, 500);

    // A body cut short after its head is the body's failure; no reply at all is the client's.
    auto cut = std::make_unique<httplib::Server>();
    cut->Get("/cut", [](const httplib::Request&, httplib::Response& res) {
        // The head promises 100 bytes, the provider writes 10 and returns false, which makes
        // httplib give up the connection. The client is left 90 bytes short.
        res.set_content_provider(100, "application/json", [](std::size_t, std::size_t, httplib::DataSink& sink) {
            sink.write("{\"system\":", 10);
            return false;
        });
    });
    LocalHttpServer cut_server(std::move(cut));
    vantorel::base::HttpRequest request;
    request.url = cut_server.url("/cut");
    const auto short_body = read_comfyui_response_limited(**client, request, comfyui_response_limit);
    ASSERT_TRUE(short_body);
    EXPECT_TRUE(short_body->body.error().starts_with("读取 ComfyUI 本地响应失败：")) << short_body->body.error();

    request.url = "http://127.0.0.1:" + std::to_string(vantorel::test::free_local_port()) + "/system_stats";
    const auto refused = read_comfyui_response_limited(**client, request, comfyui_response_limit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, vantorel::base::HttpErrorKind::connect);
}

TEST(ComfyUiLocalClient, HasItsFixedSettings) {
    // The 4 s passed in become the limit for the whole request, while the connect limit is 500 ms.
    const auto settings = comfyui_local_client_settings(4s);
    EXPECT_EQ(settings.timeout, 4s);
    EXPECT_EQ(settings.timeout_scope, vantorel::base::TimeoutScope::whole_request);
    EXPECT_EQ(settings.connect_timeout, std::chrono::milliseconds(500));
    EXPECT_TRUE(settings.no_proxy);
    EXPECT_EQ(settings.max_redirects, 0);
    EXPECT_EQ(comfyui_server_url(8188), "http://127.0.0.1:8188");

    // A proxy in the environment is never used for the local server.
    FakeComfyUiServer server;
    vantorel::test::ScopedEnv env;
    // Nothing listens at this address, so a probe sent through the proxy would fail.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(vantorel::test::free_local_port());
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env.set(name, nowhere);
    for (const char* name : {"no_proxy", "NO_PROXY"}) env.unset(name);
    EXPECT_TRUE(probe_comfyui_api(server.port()));

    // A zero time-out makes the build itself fail, which is how the error text is reached.
    const auto unbuildable = build_comfyui_local_client(0ms);
    ASSERT_FALSE(unbuildable);
    EXPECT_TRUE(unbuildable.error().starts_with("无法创建 ComfyUI 本地连接：")) << unbuildable.error();
}

// ------------------------------------------------------------------------------------------------
// The port test.

TEST(IsLocalPortAvailable, ALiveListenerHoldsThePortItsTimeWaitConnectionsDoNot) {
    {
        vantorel::test::PlainListener listener;
        ASSERT_TRUE(listener.valid());
        EXPECT_FALSE(is_local_port_available(listener.port()));
    }

    // A server that closed its side of a connection first leaves it in TIME_WAIT on its port.
    vantorel::test::PlainListener listener(0, true);
    ASSERT_TRUE(listener.valid());
    const std::uint16_t port = listener.port();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The kernel completes the handshake from the listener's backlog, so connect returns
        // although accept has not been called yet.
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_FALSE(is_local_port_available(port));
        // The listener's accepted side closes first, then the client.
        const int accepted = ::accept(listener.fd(), nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        ::close(accepted);
        char byte;
        // A read of 0 bytes means the server side's close has reached the client. Only then may
        // the client close, otherwise TIME_WAIT could end up on the client's own port instead of
        // the tested one.
        EXPECT_EQ(::read(client, &byte, 1), 0);  // the close has arrived
        ::close(client);
    }
    // With the listener gone, a bind that fails below can no longer be blamed on a live socket.
    listener.close();

    // The port is held by TIME_WAIT for a bind without address reuse...
    const int plain = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_NE(::bind(plain, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // errno is checked before the close below, which could overwrite it.
    EXPECT_EQ(errno, EADDRINUSE);
    ::close(plain);
    // ...but a new listener could take it.
    EXPECT_TRUE(is_local_port_available(port));
}

}  // namespace
