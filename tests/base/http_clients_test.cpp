#include "base/http_clients.hpp"

#include <atomic>
#include <chrono>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/config_sandbox.hpp"
#include "support/local_http_server.hpp"
#include "support/scratch_dir.hpp"
#include "support/thread_race.hpp"

namespace {

using namespace vantorel::base;
using vantorel::test::Gate;
using vantorel::test::LocalHttpServer;
using vantorel::test::expect_all_same;
using vantorel::test::race8;
using vantorel::test::ScratchDir;
using vantorel::test::TestCertificate;
using namespace std::chrono_literals;

HttpClientHandle build(const HttpClientSettings& settings) {
    auto client = HttpClient::build(settings);
    EXPECT_TRUE(client) << client.error();
    return client ? *client : nullptr;
}

HttpClientSettings with_timeout(HttpClientSettings settings, std::chrono::milliseconds timeout) {
    settings.timeout = timeout;
    return settings;
}

HttpRequest get(const std::string& url, std::vector<HttpHeader> headers = {}) {
    HttpRequest request;
    request.url = url;
    request.headers = std::move(headers);
    return request;
}

// ------------------------------------------------------------------------------------------------
// The five clients as the program builds them.

TEST(HttpClients, TheProcessWideClientsHaveTheirFixedSettings) {
    struct Case {
        const char* name;
        HttpClientResult (*getter)();
        std::chrono::milliseconds timeout;
        TimeoutScope scope;
        long max_redirects;
    };
    const Case cases[] = {
        {"web api", web_api_http_client, 30000ms, TimeoutScope::each_wait, 0},
        {"download", shared_download_http_client, 30000ms, TimeoutScope::each_wait, 5},
        {"bridge command", bridge_command_http_client, 15000ms, TimeoutScope::whole_request, 0},
        {"bridge health", bridge_health_http_client, 2000ms, TimeoutScope::whole_request, 0},
        {"render probe", bridge_render_probe_http_client, 650ms, TimeoutScope::whole_request, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto first = c.getter();
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ((*first)->settings().timeout, c.timeout);
        EXPECT_EQ((*first)->settings().timeout_scope, c.scope);
        EXPECT_EQ((*first)->settings().max_redirects, c.max_redirects);
        EXPECT_TRUE((*first)->settings().ca_file.empty());
        // A shared handle of the one client, not a copy.
        const auto second = c.getter();
        ASSERT_TRUE(second);
        EXPECT_EQ(first->get(), second->get());
    }
    EXPECT_EQ((*shared_download_http_client())->settings().redirect_protocols, "https");
}

TEST(HttpClients, AFailedBuildIsKeptAsTextAndNeverRetried) {
    HttpClientCell cell;
    std::atomic<int> builds{0};
    const auto failing = [&]() -> HttpClientResult {
        ++builds;
        return std::unexpected(std::string("无法创建 HTTP 客户端：测试"));
    };
    std::latch start(8);
    std::vector<std::string> texts(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            const auto got = cell.get(failing);
            texts[i] = got ? "a client" : got.error();
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& text : texts) EXPECT_EQ(text, "无法创建 HTTP 客户端：测试");
    const auto later = cell.get(failing);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), "无法创建 HTTP 客户端：测试");
    EXPECT_EQ(builds.load(), 1);
}

TEST(HttpClients, ABuilderThatThrowsIsKeptAsTextToo) {
    HttpClientCell cell;
    int builds = 0;
    const auto throwing = [&]() -> HttpClientResult {
        ++builds;
        throw std::runtime_error("no memory");
    };
    EXPECT_EQ(cell.get(throwing).error(), "无法创建 HTTP 客户端：no memory");
    EXPECT_EQ(cell.get(throwing).error(), "无法创建 HTTP 客户端：no memory");
    EXPECT_EQ(builds, 1);
}

TEST(HttpClients, SettingsThatCannotBeAppliedFailTheBuild) {
    auto settings = web_api_http_client_settings();
    settings.timeout = 0ms;
    EXPECT_FALSE(HttpClient::build(settings));
    settings = shared_download_http_client_settings();
    settings.redirect_protocols = "no-such-protocol";
    const auto client = HttpClient::build(settings);
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().starts_with("无法创建 HTTP 客户端：")) << client.error();
}

// ------------------------------------------------------------------------------------------------
// Redirects.

TEST(HttpClients, TheWebApiClientAnswersARedirectAsTheReply) {
    std::atomic<int> target_hits{0};
    auto server = std::make_unique<httplib::Server>();
    server->Get("/from", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/to", 302); });
    server->Get("/to", [&](const httplib::Request&, httplib::Response& res) {
        ++target_hits;
        res.set_content("followed", "text/plain");
    });
    LocalHttpServer local(std::move(server));

    const auto client = build(web_api_http_client_settings());
    const auto reply = client->send(get(local.url("/from")));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->head.status, 302);
    EXPECT_EQ(reply->head.header("location"), "/to");
    EXPECT_EQ(target_hits.load(), 0);
}

TEST(HttpClients, TheBridgeClientsFollowNoRedirectSoTheTokenStaysWithTheBridge) {
    std::atomic<int> elsewhere_hits{0};
    auto other = std::make_unique<httplib::Server>();
    other->Get(R"(.*)", [&](const httplib::Request&, httplib::Response& res) {
        ++elsewhere_hits;
        res.set_content("{}", "application/json");
    });
    LocalHttpServer elsewhere(std::move(other));

    std::atomic<int> bridge_tokens{0};
    auto bridge = std::make_unique<httplib::Server>();
    bridge->Get("/health", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("x-vantorel-bridge-token") == "secret") ++bridge_tokens;
        res.set_redirect(elsewhere.url("/steal"), 307);
    });
    LocalHttpServer local(std::move(bridge));

    const std::pair<const char*, HttpClientSettings> clients[] = {
        {"bridge command", bridge_command_http_client_settings()},
        {"bridge health", bridge_health_http_client_settings()},
        {"render probe", bridge_render_probe_http_client_settings()},
    };
    for (const auto& [name, settings] : clients) {
        SCOPED_TRACE(name);
        const auto client = build(settings);
        const auto reply = client->send(get(local.url("/health"), {{"x-vantorel-bridge-token", "secret"}}));
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(reply->head.status, 307);
    }
    EXPECT_EQ(bridge_tokens.load(), 3);
    EXPECT_EQ(elsewhere_hits.load(), 0);
}

class DownloadOverTls : public ::testing::Test {
protected:
    DownloadOverTls() : certificate_(scratch_ / "authority.pem") {}

    void SetUp() override {
        auto plain = std::make_unique<httplib::Server>();
        plain->Get("/plain", [this](const httplib::Request&, httplib::Response& res) {
            ++plain_hits_;
            res.set_content("plain", "text/plain");
        });
        plain_ = std::make_unique<LocalHttpServer>(std::move(plain));

        auto tls = certificate_.make_server();
        // /hop/N redirects to /hop/N-1; /hop/0 is the file.
        tls->Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            const int n = std::stoi(req.matches[1]);
            if (n == 0)
                res.set_content("the file", "application/octet-stream");
            else
                res.set_redirect("/hop/" + std::to_string(n - 1), 302);
        });
        tls->Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(plain_->url("/plain"), 302);
        });
        tls_ = std::make_unique<LocalHttpServer>(std::move(tls), true);
    }

    HttpClientHandle download_client() {
        auto settings = shared_download_http_client_settings();
        settings.ca_file = certificate_.pem_file().string();
        return build(settings);
    }

    ScratchDir scratch_;
    TestCertificate certificate_;
    std::atomic<int> plain_hits_{0};
    std::unique_ptr<LocalHttpServer> plain_;
    std::unique_ptr<LocalHttpServer> tls_;
};

TEST_F(DownloadOverTls, FiveRedirectsAreFollowedAndASixthFails) {
    const auto client = download_client();
    const auto five = client->send(get(tls_->url("/hop/5")));
    ASSERT_TRUE(five) << five.error().message;
    EXPECT_EQ(five->head.status, 200);
    EXPECT_EQ(five->body, "the file");

    const auto six = client->send(get(tls_->url("/hop/6")));
    ASSERT_FALSE(six);
    EXPECT_EQ(six.error().kind, HttpErrorKind::other);
}

TEST_F(DownloadOverTls, ARedirectToPlainHttpIsRefused) {
    const auto client = download_client();
    const auto reply = client->send(get(tls_->url("/to-http")));
    ASSERT_FALSE(reply);
    EXPECT_EQ(plain_hits_.load(), 0);
}

TEST_F(DownloadOverTls, AServerTheClientDoesNotTrustIsRefused) {
    const auto client = build(shared_download_http_client_settings());  // the system's trust store
    const auto reply = client->send(get(tls_->url("/hop/0")));
    ASSERT_FALSE(reply);
    EXPECT_FALSE(reply.error().message.empty());
}

// ------------------------------------------------------------------------------------------------
// Time-outs, on clients built from the real settings with short time-outs.

class SlowServer : public ::testing::Test {
protected:
    static constexpr auto spacing = 150ms;  // between two body pieces
    static constexpr int pieces = 10;       // so the whole body takes about 1.5 s

    void SetUp() override {
        auto server = std::make_unique<httplib::Server>();
        server->Get("/late", [this](const httplib::Request&, httplib::Response& res) {
            gate_.wait_for(10s);  // answers only when the test is over
            res.set_content("late", "text/plain");
        });
        server->Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [sent = 0](std::size_t, httplib::DataSink& sink) mutable {
                                                 if (sent == pieces) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 if (sent > 0) std::this_thread::sleep_for(spacing);
                                                 ++sent;
                                                 return sink.write("0123456789", 10);
                                             });
        });
        local_ = std::make_unique<LocalHttpServer>(std::move(server));
    }
    void TearDown() override {
        gate_.open();
        local_.reset();
    }

    Gate gate_;
    std::unique_ptr<LocalHttpServer> local_;
};

struct TimeoutCase {
    const char* name;
    HttpClientSettings (*settings)();
    bool whole_request;
};

const TimeoutCase timeout_cases[] = {
    {"web api", web_api_http_client_settings, false},
    {"download", shared_download_http_client_settings, false},
    {"bridge command", bridge_command_http_client_settings, true},
    {"bridge health", bridge_health_http_client_settings, true},
    {"render probe", bridge_render_probe_http_client_settings, true},
};

TEST_F(SlowServer, AReplySlowerThanTheTimeoutFails) {
    for (const auto& c : timeout_cases) {
        SCOPED_TRACE(c.name);
        const auto client = build(with_timeout(c.settings(), 300ms));
        const auto reply = client->send(get(local_->url("/late")));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind, HttpErrorKind::timeout) << reply.error().message;
    }
}

TEST_F(SlowServer, ABodyThatKeepsArrivingOutlastsAPerWaitTimeoutButNotAWholeRequestOne) {
    for (const auto& c : timeout_cases) {
        SCOPED_TRACE(c.name);
        // Each wait (150 ms) stays well below the time-out; the whole body takes about 1.5 s.
        const auto client = build(with_timeout(c.settings(), 700ms));
        std::size_t pieces_read = 0;
        std::size_t bytes = 0;
        const auto head = client->send_streaming(get(local_->url("/trickle")),
                                                 [&](const HttpResponseHead& h, std::string_view piece) {
                                                     EXPECT_EQ(h.status, 200);
                                                     ++pieces_read;
                                                     bytes += piece.size();
                                                     return true;
                                                 });
        if (c.whole_request) {
            ASSERT_FALSE(head);
            EXPECT_EQ(head.error().kind, HttpErrorKind::timeout) << head.error().message;
        } else {
            ASSERT_TRUE(head) << head.error().message;
            EXPECT_EQ(head->status, 200);
            EXPECT_EQ(bytes, static_cast<std::size_t>(pieces) * 10);
            EXPECT_GE(pieces_read, 1u);
        }
    }
}

TEST_F(SlowServer, ARequestCanAskForItsOwnTimeout) {
    const auto client = build(web_api_http_client_settings());  // 30 s
    auto request = get(local_->url("/late"));
    request.timeout = 300ms;
    const auto reply = client->send(request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpErrorKind::timeout);
}

TEST(HttpClients, NoListenerIsAConnectFailureAndAStoppedReaderAborts) {
    int port = 0;
    {
        LocalHttpServer gone(std::make_unique<httplib::Server>());
        port = gone.port();
    }
    const auto client = build(bridge_health_http_client_settings());
    const auto refused = client->send(get("http://127.0.0.1:" + std::to_string(port) + "/health"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::connect) << refused.error().message;

    auto server = std::make_unique<httplib::Server>();
    server->Get("/big", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(1 << 20, 'x'), "application/octet-stream");
    });
    LocalHttpServer local(std::move(server));
    const auto stopped = client->send_streaming(get(local.url("/big")),
                                                [](const HttpResponseHead&, std::string_view) { return false; });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, HttpErrorKind::aborted);
}

TEST(HttpClients, AHeadCheckSeesTheHeadAndStopsBeforeAnyBodyByte) {
    Gate release;
    auto server = std::make_unique<httplib::Server>();
    // Declares 2 MiB, then sends nothing until the test ends: a client that waited for the body
    // would run into its time-out instead of stopping at once.
    server->Get("/declared", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(2 << 20, "application/json", [&](std::size_t, std::size_t, httplib::DataSink&) {
            release.wait_for(10s);
            return false;
        });
    });
    server->Get("/small", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    LocalHttpServer local(std::move(server));
    // After the server: its pooled connection must close before the server waits for it.
    const auto client = build(with_timeout(bridge_health_http_client_settings(), 5000ms));

    std::optional<std::string> seen_length;
    long seen_status = 0;
    HttpRequest request = get(local.url("/declared"));
    request.on_head = [&](const HttpResponseHead& head) {
        seen_status = head.status;
        seen_length = head.header("content-length");
        return false;
    };
    bool body_read = false;
    const auto started = std::chrono::steady_clock::now();
    const auto stopped = client->send_streaming(request, [&](const HttpResponseHead&, std::string_view) {
        body_read = true;
        return true;
    });
    const auto took = std::chrono::steady_clock::now() - started;
    release.open();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, HttpErrorKind::aborted) << stopped.error().message;
    EXPECT_EQ(seen_status, 200);
    EXPECT_EQ(seen_length, std::to_string(2 << 20));
    EXPECT_FALSE(body_read);
    EXPECT_LT(took, 4s);

    // A head check that agrees lets the body through.
    HttpRequest fine = get(local.url("/small"));
    fine.on_head = [](const HttpResponseHead&) { return true; };
    const auto reply = client->send(fine);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, "ok");
}

TEST(HttpClients, ANoProxyClientIgnoresTheProxyOfTheEnvironment) {
    // A "proxy" that answers every request it is handed with its own text.
    auto proxy = std::make_unique<httplib::Server>();
    proxy->set_pre_routing_handler([](const httplib::Request&, httplib::Response& res) {
        res.set_content("proxy", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    LocalHttpServer proxy_local(std::move(proxy));
    auto target = std::make_unique<httplib::Server>();
    target->Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
    LocalHttpServer target_local(std::move(target));

    vantorel::test::ScopedEnv env;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env.set(name, proxy_local.origin());
    for (const char* name : {"no_proxy", "NO_PROXY"}) env.unset(name);

    auto settings = web_api_http_client_settings();
    const auto proxied = build(settings)->send(get(target_local.url("/x")));
    ASSERT_TRUE(proxied) << proxied.error().message;
    EXPECT_EQ(proxied->body, "proxy");  // the environment's proxy is used by default

    settings.no_proxy = true;
    const auto direct = build(settings)->send(get(target_local.url("/x")));
    ASSERT_TRUE(direct) << direct.error().message;
    EXPECT_EQ(direct->body, "direct");

    // The bridge clients, which carry the session token, never use one; their peer (this test's
    // server, run by this user) passes the owner check.
    for (const auto bridge : {bridge_command_http_client_settings, bridge_health_http_client_settings,
                              bridge_render_probe_http_client_settings}) {
        EXPECT_TRUE(bridge().no_proxy);
        EXPECT_TRUE(bridge().peer_same_user);
        const auto reply = build(bridge())->send(get(target_local.url("/x")));
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(reply->body, "direct");
    }
}

TEST(HttpClients, OneClientServesManyThreadsAtOnce) {
    auto server = std::make_unique<httplib::Server>();
    server->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.body + "|" + req.get_header_value("x-n"), "text/plain");
    });
    LocalHttpServer local(std::move(server));
    const auto client = build(web_api_http_client_settings());

    std::latch start(8);
    std::vector<std::string> bodies(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            HttpRequest request = get(local.url("/echo"), {{"x-n", std::to_string(i)}});
            request.method = "POST";
            request.body = "body" + std::to_string(i);
            start.arrive_and_wait();
            for (int round = 0; round < 5; ++round) {
                const auto reply = client->send(request);
                bodies[i] = reply ? reply->body : reply.error().message;
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(bodies[i], "body" + std::to_string(i) + "|" + std::to_string(i));
}

TEST(ProcessState, EightThreadsRacingTheDownloadClientGetOneObject) {
    expect_all_same(race8([] { return static_cast<const void*>(shared_download_http_client()->get()); }));
}

}  // namespace

namespace {

std::string read_stream(HttpStream& stream) {
    std::string body;
    char buffer[1000];
    for (;;) {
        auto n = stream.read(buffer, sizeof buffer);
        EXPECT_TRUE(n) << n.error().message;
        if (!n || *n == 0) return body;
        body.append(buffer, *n);
    }
}

}  // namespace

TEST(HttpStreams, TheHeadComesBeforeTheBodyIsReadAndPinsKeepTheHostName) {
    Gate release;
    std::string seen_host, seen_agent;
    auto server = std::make_unique<httplib::Server>();
    // Sends half its body, then waits for the test: `open` must answer with the head already.
    server->Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(8, "application/octet-stream", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset == 0) return sink.write("abcd", 4);
            release.wait_for(10s);
            return sink.write("efgh", 4);
        });
    });
    server->Get("/cut", [](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(3000, "text/plain", [](std::size_t, std::size_t, httplib::DataSink& sink) {
            sink.write(std::string(1000, 'c').data(), 1000);
            return false;
        });
    });
    server->Get("/who", [&](const httplib::Request& req, httplib::Response& res) {
        seen_host = req.get_header_value("Host");
        seen_agent = req.get_header_value("User-Agent");
        res.set_content(std::string(5000, 'w'), "text/plain");
    });
    LocalHttpServer local(std::move(server));
    HttpClientSettings settings = with_timeout(web_api_http_client_settings(), 5000ms);
    settings.user_agent = "Agent/1";
    const std::string port = std::to_string(local.port());
    settings.resolve = {"pinned.example:" + port + ":127.0.0.1"};
    const auto client = build(settings);

    auto slow = HttpStream::open(client, get(local.url("/slow")));
    ASSERT_TRUE(slow) << slow.error().message;
    EXPECT_EQ((*slow)->head().status, 200);
    EXPECT_EQ((*slow)->head().header("Content-Length"), "8");
    release.open();
    EXPECT_EQ(read_stream(**slow), "abcdefgh");

    auto pinned = HttpStream::open(client, get("http://pinned.example:" + port + "/who"));
    ASSERT_TRUE(pinned) << pinned.error().message;
    EXPECT_EQ(read_stream(**pinned), std::string(5000, 'w'));
    EXPECT_EQ(seen_host, "pinned.example:" + port);
    EXPECT_EQ(seen_agent, "Agent/1");

    auto cut = HttpStream::open(client, get(local.url("/cut")));
    ASSERT_TRUE(cut) << cut.error().message;
    std::string body;
    char buffer[4096];
    std::expected<std::size_t, HttpError> n;
    while ((n = (*cut)->read(buffer, sizeof buffer)) && *n > 0) body.append(buffer, *n);
    ASSERT_FALSE(n);
    EXPECT_EQ(body.size(), 1000u);

    // A stream dropped before its body was read leaves the client usable.
    {
        auto dropped = HttpStream::open(client, get(local.url("/who")));
        ASSERT_TRUE(dropped);
    }
    auto again = HttpStream::open(client, get(local.url("/who")));
    ASSERT_TRUE(again);
    EXPECT_EQ(read_stream(**again), std::string(5000, 'w'));
}

TEST_F(DownloadOverTls, AStreamOfAClientThatFollowsRedirectsHandsOutTheFinalHead) {
    const auto client = download_client();
    auto stream = HttpStream::open(client, get(tls_->url("/hop/3")));
    ASSERT_TRUE(stream) << stream.error().message;
    EXPECT_EQ((*stream)->head().status, 200);
    EXPECT_EQ(read_stream(**stream), "the file");
    EXPECT_FALSE(HttpStream::open(client, get(tls_->url("/hop/6"))));
}
