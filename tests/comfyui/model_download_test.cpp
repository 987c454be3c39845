#include "comfyui/model_download.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/vendor_site.hpp"
#include "comfyui/download_agent.hpp"
#include "comfyui/model_urls.hpp"
#include "fakes/fake_github.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::comfyui;
using test::FakeGithub;
using test::GithubReply;

constexpr const char* private_host = "模型下载地址指向本机、内网或保留地址。";
constexpr const char* resolved_private = "模型下载主机解析到了本机、内网或保留地址。";

platform::Url url_of(const std::string& text) {
    auto url = platform::parse_url(text);
    EXPECT_TRUE(url) << text;
    return url.value_or(platform::Url{});
}

std::string read_response(ModelDownloadResponse& response) {
    std::string body;
    char buffer[7];  // small, so a body arrives in many pieces
    for (;;) {
        auto n = response.read(buffer, sizeof buffer);
        EXPECT_TRUE(n) << (n ? "" : n.error().message);
        if (!n || *n == 0) return body;
        body.append(buffer, *n);
    }
}

std::string message_of(const std::expected<ModelDownloadResponse, std::string>& result) {
    return result ? "ok" : result.error();
}

// The fake hosts with their seams, and a count of the resolver's calls.
struct Publisher {
    explicit Publisher(const std::filesystem::path& folder) : hosts(folder) {
        auto seams = hosts.seams();
        auto inner = seams.resolve;
        seams.resolve = [this, inner](const std::string& host, std::uint16_t port) {
            ++resolved;
            return inner(host, port);
        };
        scope.emplace(std::move(seams));
    }
    std::expected<ModelDownloadResponse, std::string> fetch(const std::string& text,
                                                            const std::optional<ModelDownloadCredentials>& credentials = {}) {
        return request_model_download(url_of(text), credentials);
    }

    FakeGithub hosts;
    std::atomic<int> resolved{0};
    std::optional<ScopedPinnedAgentSeams> scope;
};

TEST(ValidateModelDownloadUrl, OtherIpv4NotationsAndTheStoredText) {
    for (const char* local : {"https://0x7f.1/a", "https://0177.0.0.1/a", "https://0xA.1.2.3/a"})
        EXPECT_EQ(validate_model_download_url(local).error(), private_host) << local;
    EXPECT_EQ(validate_model_download_url("HTTPS://Models.EXAMPLE.com:443/A/b?v=1")->href(),
              "https://models.example.com/A/b?v=1");
    EXPECT_EQ(validate_model_download_url("https://0x8.010.8.8/a")->href(), "https://8.8.8.8/a");
}

TEST(PinnedModelDownloadAgent, ChecksEveryResolvedAddressBeforeConnecting) {
    test::ScratchDir dir;
    FakeGithub hosts(dir.root());
    using Answer = std::expected<std::vector<IpAddress>, std::string>;
    const IpAddress public_v4 = platform::Url::Ipv4{0x08080808};
    const IpAddress mapped_private = platform::Url::Ipv6{{0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0001}};  // ::ffff:10.0.0.1
    struct Case {
        Answer answer;
        std::string expected;
    };
    const std::vector<Case> cases{
        {std::vector<IpAddress>{public_v4, platform::Url::Ipv4{0xC0A80001}}, resolved_private},
        {std::vector<IpAddress>{mapped_private}, resolved_private},
        {std::vector<IpAddress>{platform::Url::Ipv4{0x7f000001}}, resolved_private},
        {std::vector<IpAddress>{}, "模型下载主机没有可用地址。"},
        {std::unexpected(std::string("Name or service not known")), "无法解析模型下载主机：Name or service not known"},
    };
    for (const Case& c : cases) {
        // Only the resolver is replaced: the public-address test is the production one.
        auto seams = hosts.seams();
        seams.is_public = nullptr;
        seams.resolve = [&c](const std::string&, std::uint16_t) { return c.answer; };
        ScopedPinnedAgentSeams scope(seams);
        const auto agent = build_pinned_model_download_agent(url_of("https://models.test/a"));
        ASSERT_FALSE(agent) << c.expected;
        EXPECT_EQ(agent.error(), c.expected);
        EXPECT_EQ(message_of(request_model_download(url_of("https://models.test/a"))), c.expected);
    }
    EXPECT_TRUE(hosts.requests().empty());
}

TEST(RequestModelDownload, FollowsEightRedirectsWithANewClientPerHop) {
    test::ScratchDir dir;
    Publisher p(dir.root());
    const int statuses[] = {301, 302, 303, 307, 308, 301, 302, 303};
    for (int i = 0; i < 8; ++i) {
        // Even hops give absolute addresses on the other host, odd hops relative ones.
        const std::string next = i % 2 == 0 ? "https://cdn.test/hop" + std::to_string(i + 1) : "hop" + std::to_string(i + 1);
        const std::string host = i == 0 ? "models.test" : "cdn.test";
        p.hosts.set(host + "/hop" + std::to_string(i), GithubReply::redirect(next, statuses[i]));
    }
    p.hosts.set("cdn.test/hop8", GithubReply::of("model bytes"));
    auto response = p.fetch("https://models.test/hop0");
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->final_url().href(), "https://cdn.test/hop8");
    EXPECT_EQ(response->declared_length(), 11u);
    EXPECT_EQ(read_response(*response), "model bytes");
    EXPECT_EQ(p.resolved.load(), 9);
    EXPECT_EQ(p.hosts.requests().size(), 9u);

    // One more redirect: the ninth redirect answer fails, after nine requests.
    p.hosts.set("cdn.test/hop8", GithubReply::redirect("/hop9"));
    p.hosts.set("cdn.test/hop9", GithubReply::of("never"));
    p.resolved = 0;
    EXPECT_EQ(message_of(p.fetch("https://models.test/hop0")), "模型下载重定向次数过多。");
    EXPECT_EQ(p.resolved.load(), 9);
    EXPECT_EQ(p.hosts.requests().size(), 18u);
}

TEST(RequestModelDownload, ChecksEveryRedirectTarget) {
    test::ScratchDir dir;
    Publisher p(dir.root());
    p.hosts.set("cdn.test/dir/file", GithubReply::of("relative ok"));
    p.hosts.set("cdn.test/tabbed", GithubReply::of("tab ok"));
    struct Case {
        GithubReply reply;
        std::string expected;
    };
    GithubReply no_location = GithubReply::status_only(302);
    const std::vector<Case> cases{
        {no_location, "模型下载重定向缺少 Location。"},
        {GithubReply::redirect("https://cdn.test/caf\xc3\xa9"), "模型下载重定向地址不是有效文本。"},
        {GithubReply::redirect("https://cdn.test/a\x7f"), "模型下载重定向地址不是有效文本。"},
        {GithubReply::redirect("https://[::1"), "模型下载重定向地址无效：invalid URL"},
        {GithubReply::redirect("http://cdn.test/x"), "模型自动下载只接受 HTTPS 直链。"},
        {GithubReply::redirect("https://10.1.2.3/x"), private_host},
        {GithubReply::redirect("https://cdn.test/x?token=x"), "模型下载地址包含凭证或访问令牌，不能自动使用。"},
        {GithubReply::redirect("https://intranet/x"), "模型下载地址不是可公开解析的互联网主机。"},
        {GithubReply::redirect("https://cdn.test/\ttabbed"), "ok"},
    };
    for (const Case& c : cases) {
        p.hosts.set("models.test/start", c.reply);
        EXPECT_EQ(message_of(p.fetch("https://models.test/start")), c.expected);
    }
    // A relative Location is read against the current address, not the first one.
    p.hosts.set("models.test/start", GithubReply::redirect("https://cdn.test/dir/sub/x"));
    p.hosts.set("cdn.test/dir/sub/x", GithubReply::redirect("../file", 307));
    auto response = p.fetch("https://models.test/start");
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->final_url().href(), "https://cdn.test/dir/file");
    EXPECT_EQ(read_response(*response), "relative ok");
}

TEST(RequestModelDownload, SendsCredentialsOnlyToTheVendorLinkOnTheFirstHop) {
    test::ScratchDir dir;
    Publisher p(dir.root());
    base::ScopedVendorWebHost vendor("www.vendor.test");
    const ModelDownloadCredentials credentials{"tok-123", "device-9"};
    for (const char* path : {"/api/v1/resources/42/download", "/api/v1/resources/42/download/",
                             "/api/v1/resources/42/download?mode=x", "/api/v1/resources/42/download/more",
                             "/api/v1/resources//download"})
        p.hosts.set(std::string("www.vendor.test") + path, GithubReply::redirect("https://cdn.test/file"));
    p.hosts.set("models.test/api/v1/resources/42/download", GithubReply::redirect("https://cdn.test/file"));
    p.hosts.set("cdn.test/file", GithubReply::of("payload"));

    struct Case {
        std::string address;
        std::optional<ModelDownloadCredentials> credentials;
        bool carries;
    };
    const std::vector<Case> cases{
        {"https://www.vendor.test/api/v1/resources/42/download", credentials, true},
        {"https://WWW.VENDOR.TEST:443/api/v1/resources/42/download", credentials, true},
        {"https://www.vendor.test/api/v1/resources/42/download/", credentials, false},
        {"https://www.vendor.test/api/v1/resources/42/download?mode=x", credentials, false},
        {"https://www.vendor.test/api/v1/resources/42/download/more", credentials, false},
        {"https://www.vendor.test/api/v1/resources//download", credentials, false},
        {"https://models.test/api/v1/resources/42/download", credentials, false},
        {"https://www.vendor.test/api/v1/resources/42/download", std::nullopt, false},
    };
    for (const Case& c : cases) {
        const std::size_t before = p.hosts.requests().size();
        auto response = p.fetch(c.address, c.credentials);
        ASSERT_TRUE(response) << c.address << ": " << response.error();
        const auto log = p.hosts.requests();
        ASSERT_EQ(log.size(), before + 2) << c.address;
        const auto& first = log[before].headers;
        const auto& second = log[before + 1].headers;
        EXPECT_EQ(first.contains("Authorization"), c.carries) << c.address;
        EXPECT_EQ(first.contains("x-vantorel-device-id"), c.carries) << c.address;
        if (c.carries) {
            EXPECT_EQ(first.at("Authorization"), "Bearer tok-123");
            EXPECT_EQ(first.at("x-vantorel-device-id"), "device-9");
        }
        EXPECT_FALSE(second.contains("Authorization")) << c.address;
        EXPECT_FALSE(second.contains("x-vantorel-device-id")) << c.address;
        EXPECT_EQ(second.at("User-Agent"), "Vantorel-ComfyUI-Dependency-Downloader/1");
    }
}

TEST(RequestModelDownload, RefusesErrorStatusesAndOversizedDeclarations) {
    test::ScratchDir dir;
    Publisher p(dir.root());
    p.hosts.set("models.test/404", GithubReply::status_only(404));
    p.hosts.set("models.test/418", GithubReply::status_only(418));
    p.hosts.set("models.test/599", GithubReply::status_only(599));
    p.hosts.set("models.test/over",
                GithubReply::shaped(GithubReply::Body::declared_then_close, "", model_download_size_ceiling + 1));
    p.hosts.set("models.test/ceiling",
                GithubReply::shaped(GithubReply::Body::declared_then_close, "", model_download_size_ceiling));
    p.hosts.set("uncovered.test/file", GithubReply::of("x"));
    EXPECT_EQ(message_of(p.fetch("https://models.test/404")), "模型下载服务器返回 404 Not Found。");
    EXPECT_EQ(message_of(p.fetch("https://models.test/418")), "模型下载服务器返回 418 I'm a teapot。");
    EXPECT_EQ(message_of(p.fetch("https://models.test/599")), "模型下载服务器返回 599 <unknown status code>。");
    EXPECT_EQ(message_of(p.fetch("https://models.test/over")), "模型文件超过 128 GiB 安全上限。");
    auto at_ceiling = p.fetch("https://models.test/ceiling");
    ASSERT_TRUE(at_ceiling) << at_ceiling.error();
    EXPECT_EQ(at_ceiling->declared_length(), model_download_size_ceiling);
    const auto refused = p.fetch("https://uncovered.test/file");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("下载模型失败：")) << refused.error();
}

TEST(RequestModelDownload, BodiesWithoutDeclaredLengthPassAndArriveWhole) {
    test::ScratchDir dir;
    Publisher p(dir.root());
    std::string body;
    for (int i = 0; i < 5000; ++i) body += static_cast<char>('a' + i % 26);
    p.hosts.set("models.test/unsized", GithubReply::shaped(GithubReply::Body::unsized, body));
    p.hosts.set("models.test/chunked", GithubReply::shaped(GithubReply::Body::chunked, body));
    p.hosts.set("models.test/sized", GithubReply::of(body));
    p.hosts.set("models.test/typed", GithubReply::of("<html></html>"));
    for (const char* path : {"unsized", "chunked", "sized"}) {
        auto response = p.fetch(std::string("https://models.test/") + path);
        ASSERT_TRUE(response) << path << ": " << response.error();
        EXPECT_EQ(response->declared_length().has_value(), std::string(path) == "sized") << path;
        EXPECT_EQ(read_response(*response), body) << path;
    }
    auto typed = p.fetch("https://models.test/typed");
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->header("content-type"), "application/octet-stream");
}

TEST(RequestModelDownload, StoppingOrDroppingTheResponseClosesTheConnection) {
    for (const bool drop : {false, true}) {
        test::ScratchDir dir;
        Publisher p(dir.root());
        p.hosts.set("models.test/held", GithubReply::shaped(GithubReply::Body::held, "first", 64ull << 30));
        std::optional<ModelDownloadResponse> response;
        {
            auto fetched = p.fetch("https://models.test/held");
            ASSERT_TRUE(fetched) << fetched.error();
            response.emplace(std::move(*fetched));
        }
        char buffer[64];
        const auto n = response->read(buffer, sizeof buffer);
        ASSERT_TRUE(n);
        EXPECT_EQ(std::string(buffer, *n), "first");
        if (drop) {
            response.reset();
        } else {
            response->stop();
            EXPECT_TRUE(response->stopped());
            const auto after = response->read(buffer, sizeof buffer);
            ASSERT_FALSE(after);
            EXPECT_EQ(after.error().kind, base::HttpErrorKind::aborted);
        }
        p.hosts.release_body();
        EXPECT_TRUE(p.hosts.wait_connection_closed(std::chrono::seconds(10))) << (drop ? "dropped" : "stopped");
    }
}

}  // namespace
