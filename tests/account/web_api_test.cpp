// The web API client against the fake maker site: target confinement, methods, headers, sizes,
// reply handling and the capture of session tokens.
#include "account/web_api.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/account_states.hpp"
#include "account/session_tokens.hpp"
#include "base/base64_text.hpp"
#include "support/config_sandbox.hpp"
#include "support/fake_maker_site.hpp"
#include "support/scratch_dir.hpp"

namespace web_api_test {

namespace fs = std::filesystem;
namespace account = vantorel::account;
namespace base = vantorel::base;
using vantorel::test::ConfigSandbox;
using vantorel::test::FakeMakerSite;
using vantorel::test::ScratchDir;
using Reply = FakeMakerSite::Reply;

const std::string base_url = "https://www.vantorel.com/api/v1/";
const std::string access_token(40, 'a');
const std::string refresh_token(64, 'r');

class WebApi : public testing::Test {
protected:
    void SetUp() override { account::clear_access_token(); }
    void TearDown() override { account::clear_access_token(); }

    static std::string cached() { return account::cached_client_access_token(); }

    ConfigSandbox sandbox_;
    ScratchDir scratch_;
    FakeMakerSite site_{scratch_.root() / "ca.pem"};
    account::ScopedWebApiClient client_{site_.client()};
};

TEST(ApiTarget, PathsAreConfinedToTheApiBase) {
    struct Case {
        std::string path;
        std::string expected;  // the target's href, or the message
    };
    const std::vector<Case> cases = {
        {" /x ", base_url + "x"},
        {"/", base_url},
        {"/users?q=1#f", base_url + "users?q=1#f"},
        {"/a/../b", base_url + "b"},
        {"", "客户端请求路径无效。"},
        {"x", "客户端请求路径无效。"},
        {"//x", "客户端请求路径无效。"},
        {"/a\\b", "客户端请求路径无效。"},
        {std::string("/a\0", 3), "客户端请求路径无效。"},
        {"/" + std::string(4096, 'a'), "客户端请求路径无效。"},
        {"/../../x", "客户端请求目标无效。"},
        {"/%2e%2e/%2E%2E/x", "客户端请求目标无效。"},
        {"/https://other.test/x", "客户端请求目标无效。"},
        {"/https://www.vantorel.com:8443/api/v1/x", "客户端请求目标无效。"},
    };
    for (const auto& c : cases) {
        const auto target = account::resolve_api_target(c.path);
        EXPECT_EQ(target ? target->href() : target.error(), c.expected) << c.path;
    }
    // 4096 bytes in all is still a path.
    EXPECT_TRUE(account::resolve_api_target("/" + std::string(4095, 'a')));
}

TEST(ApiMethod, EachRequestKindHasItsList) {
    struct Case {
        std::string method;
        std::string json;  // the accepted name, or the message
        std::string raw;
    };
    const std::vector<Case> cases = {
        {" get ", "GET", "GET"},
        {"post", "POST", "POST"},
        {"PUT", "PUT", "客户端请求方法不受支持。"},
        {"Delete", "DELETE", "客户端请求方法不受支持。"},
        {"OPTIONS", "客户端请求方法不受支持。", "客户端请求方法不受支持。"},
        {"", "客户端请求方法无效。", "客户端请求方法无效。"},
        {"GE T", "客户端请求方法无效。", "客户端请求方法无效。"},
        {"GET\r\n", "GET", "GET"},  // trimmed white space
        {"G(T", "客户端请求方法无效。", "客户端请求方法无效。"},
    };
    for (const auto& c : cases) {
        const auto json = account::checked_api_method(c.method, account::ApiMethods::json);
        const auto raw = account::checked_api_method(c.method, account::ApiMethods::raw);
        EXPECT_EQ(json ? *json : json.error(), c.json) << c.method;
        EXPECT_EQ(raw ? *raw : raw.error(), c.raw) << c.method;
    }
}

TEST_F(WebApi, JsonRequestSendsItsHeadersAndTheBodyUnchanged) {
    const auto device = account::load_or_create_client_device_id();
    ASSERT_TRUE(device);

    // Without a session: no Authorization; an empty body sends none but keeps the Content-Type.
    auto reply = account::send_api_json_request("/items?page=2", "get", std::string());
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    auto seen = site_.last();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "GET");
    EXPECT_EQ(seen->target, "/api/v1/items?page=2");
    EXPECT_EQ(seen->header("Content-Type"), "application/json");
    EXPECT_FALSE(seen->header("Authorization"));
    EXPECT_EQ(seen->header("X-Vantorel-Device-Id"), *device);
    EXPECT_EQ(seen->body, "");
    EXPECT_EQ(reply->payload["target"], "/api/v1/items?page=2");

    // With a cached token: the bearer header; a body of exactly the limit arrives whole.
    **account::client_access_token_cache().lock() = access_token;
    const std::string body = "\"" + std::string(account::max_json_request_body - 2, 'b') + "\"";
    reply = account::send_api_json_request("/upload", "PUT", body);
    ASSERT_TRUE(reply) << reply.error();
    seen = site_.last();
    EXPECT_EQ(seen->method, "PUT");
    EXPECT_EQ(seen->header("Authorization"), "Bearer " + access_token);
    EXPECT_EQ(seen->body, body);

    // One byte more is refused before anything is sent.
    const auto sent = site_.requests().size();
    const auto refused = account::send_api_json_request("/upload", "POST", body + " ");
    EXPECT_EQ(refused.error(), "客户端请求内容过大。");
    EXPECT_EQ(site_.requests().size(), sent);

    // Path and method failures come before any request too.
    EXPECT_EQ(account::send_api_json_request("/../x", "GET", std::nullopt).error(), "客户端请求目标无效。");
    EXPECT_EQ(account::send_api_json_request("/x", "OPTIONS", std::nullopt).error(), "客户端请求方法不受支持。");
    EXPECT_EQ(site_.requests().size(), sent);
}

TEST_F(WebApi, JsonRepliesOfEveryKind) {
    struct Case {
        Reply reply;
        std::string expected;  // "status payload" or the message
    };
    const std::string html = "<html><body>error</body></html>";
    const std::vector<Case> cases = {
        {Reply(204, "", ""), "204 null"},
        {Reply(200, "application/json", " \n\t "), "200 null"},
        {Reply(500, "text/html", html), "接口返回格式异常，请稍后再试。"},
        {Reply(404, "text/html", html), "接口不存在，请确认网站已部署客户端 API。"},
        {Reply(404, "application/json", R"({"error":{"message":"no"}})"), R"(404 {"error":{"message":"no"}})"},
        {Reply(401, "application/json", R"({"data":{"accessToken":"x"}})"), R"(401 {"data":{"accessToken":"x"}})"},
        {Reply(302, "application/json", "", "/api/v1/elsewhere"), "302 null"},
        {Reply(200, "application/json", R"({"b":1,"a":[true]})"), R"(200 {"a":[true],"b":1})"},
    };
    for (const auto& c : cases) {
        site_.reply("/api/v1/probe", c.reply);
        const auto before = site_.requests().size();
        const auto reply = account::send_api_json_request("/probe", "GET", std::nullopt);
        EXPECT_EQ(reply ? std::to_string(reply->status) + " " + reply->payload.dump() : reply.error(), c.expected)
            << c.reply.status << " " << c.reply.body;
        EXPECT_EQ(site_.requests().size(), before + 1);  // never retried, never redirected
    }
}

TEST_F(WebApi, TokensInASuccessfulReplyAreStoredAndTakenOut) {
    site_.reply("/api/v1/session",
                {200, "application/json",
                 R"({"data":{"accessToken":"  )" + access_token + R"( ","refreshToken":" )" + refresh_token +
                     R"( ","user":"u"},"success":true})"});
    const auto reply = account::send_api_json_request("/session", "POST", "{}");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->payload.dump(), R"({"data":{"authenticated":true,"user":"u"},"success":true})");
    EXPECT_EQ(cached(), access_token);
    // No keyring answers here: the token is kept in the private file alone.
    const auto stored = ScratchDir::read(account::refresh_token_path());
    EXPECT_EQ(stored, refresh_token);
    const auto loaded = account::load_stored_refresh_token();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, std::optional<std::string>(refresh_token));
    EXPECT_EQ(fs::status(account::refresh_token_path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(account::refresh_token_path().parent_path()).permissions() & fs::perms::all,
              fs::perms::owner_all);

    // Only an access token: the whole call fails although the server said 200; nothing changes.
    site_.reply("/api/v1/session", {200, "application/json", R"({"data":{"accessToken":")" + std::string(50, 'n') + "\"}}"});
    EXPECT_EQ(account::send_api_json_request("/session", "POST", "{}").error(), "登录响应缺少刷新令牌");
    EXPECT_EQ(cached(), access_token);
    EXPECT_EQ(ScratchDir::read(account::refresh_token_path()), stored);
}

TEST_F(WebApi, HeaderValuesThatCouldAddHeadersAreRefused) {
    const auto sent = site_.requests().size();
    const auto reply = account::send_api_raw_request("/x", "POST", "text/plain\r\nX-Evil: 1", std::nullopt);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("客户端请求失败：")) << reply.error();
    // A cached token holding a control character (its form allows a vertical tab) is not sent either.
    **account::client_access_token_cache().lock() = std::string(20, 't') + "\v" + std::string(20, 't');
    EXPECT_TRUE(account::send_api_json_request("/x", "GET", std::nullopt).error().starts_with("客户端请求失败："));
    EXPECT_TRUE(account::fetch_vendor_json("https://www.vantorel.com/api/v1/x").error().starts_with("请求失败："));
    EXPECT_EQ(site_.requests().size(), sent);
}

TEST_F(WebApi, RawRequestsCarryBase64BothWays) {
    // White space only: no body; the content type goes as given (the server drops the spaces
    // around a header value), an empty one as an empty header, never libcurl's form type.
    auto reply = account::send_api_raw_request("/raw", "post", " text/plain;q=1 ", std::string(" \n "));
    ASSERT_TRUE(reply) << reply.error();
    auto seen = site_.last();
    EXPECT_EQ(seen->body, "");
    EXPECT_EQ(seen->header("Content-Type"), "text/plain;q=1");
    reply = account::send_api_raw_request("/raw", "POST", "", std::string("YWJj"));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(site_.last()->body, "abc");
    EXPECT_EQ(site_.last()->header("Content-Type").value_or(""), "");

    const std::string bytes("\0\x01\xff binary", 10);
    reply = account::send_api_raw_request("/raw", "POST", "application/octet-stream", base::encode_base64(bytes));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(site_.last()->body, bytes);

    EXPECT_TRUE(account::send_api_raw_request("/raw", "POST", "x", std::string("YWJj")).has_value());
    EXPECT_TRUE(account::send_api_raw_request("/raw", "POST", "x", std::string("YWI")).error().starts_with("客户端请求内容无效："));
    EXPECT_EQ(account::send_api_raw_request("/raw", "PUT", "x", std::nullopt).error(), "客户端请求方法不受支持。");
    const auto sent = site_.requests().size();
    EXPECT_EQ(account::send_api_raw_request("/raw", "POST", "x", base::encode_base64(std::string(account::max_raw_body + 1, 'z')))
                  .error(),
              "客户端请求内容过大。");
    EXPECT_EQ(site_.requests().size(), sent);

    // Replies: exactly the limit comes back; one byte more is refused, also while it streams.
    site_.reply("/api/v1/blob", {200, "application/x-blob", std::string(account::max_reply_body, 'y')});
    reply = account::send_api_raw_request("/blob", "GET", "", std::nullopt);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->content_type, "application/x-blob");
    EXPECT_EQ(base::decode_base64_strict(reply->body_base64)->size(), account::max_reply_body);
    site_.reply("/api/v1/blob", {200, "application/x-blob", std::string(account::max_reply_body + 1, 'y')});
    EXPECT_EQ(account::send_api_raw_request("/blob", "GET", "", std::nullopt).error(), "客户端响应内容过大。");
    site_.reply("/api/v1/blob", Reply::endless("application/x-blob", std::size_t{64} << 20));
    EXPECT_EQ(account::send_api_raw_request("/blob", "GET", "", std::nullopt).error(), "客户端响应内容过大。");
    EXPECT_EQ(account::send_api_json_request("/blob", "GET", std::nullopt).error(), "客户端响应内容过大。");

    // A content type that is not plain visible ASCII comes back empty; any status is an answer.
    site_.reply("/api/v1/blob", {418, "text/plain; name=caf\xc3\xa9", "tea"});
    reply = account::send_api_raw_request("/blob", "GET", "", std::nullopt);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 418);
    EXPECT_EQ(reply->content_type, "");
    EXPECT_EQ(reply->body_base64, base::encode_base64("tea"));
}

TEST_F(WebApi, FetchGoesOnlyToTheMakersHttpsSite) {
    site_.reply("/api/v1/info", {200, "application/json", R"( {"v":1} )"});
    struct Case {
        std::string url;
        std::string expected;  // the JSON, or the message
    };
    const std::string outside = "客户端令牌只能发送到 Vantorel 官网 HTTPS 服务。";
    const std::vector<Case> cases = {
        {" HTTPS://WWW.VANTOREL.COM:443/api/v1/info ", R"({"v":1})"},
        {"https://vantorel.com/api/v1/info", R"({"v":1})"},
        {"http://www.vantorel.com/api/v1/info", outside},
        {"https://www.vantorel.com:8443/api/v1/info", outside},
        {"https://evilvantorel.com/api/v1/info", outside},
        {"https://www.vantorel.com.evil.test/api/v1/info", outside},
        {"not a url", "URL 无效"},
    };
    for (const auto& c : cases) {
        const auto value = account::fetch_vendor_json(c.url);
        EXPECT_EQ(value ? value->dump() : value.error(), c.expected) << c.url;
    }
    EXPECT_EQ(site_.last()->header("Content-Type"), "application/json");

    struct ReplyCase {
        Reply reply;
        std::string expected;
    };
    const std::vector<ReplyCase> replies = {
        {Reply(200, "application/json", ""), "接口响应无效："},
        {Reply(404, "text/html", "<html/>"), "接口不存在，请确认网站已部署客户端 API。"},
        {Reply(401, "application/json", "{}"), "请求失败"},
        {Reply(403, "application/json", R"({"error":{"message":"by pointer"}})"), "by pointer"},
        {Reply(403, "application/json", R"({"error":"top level"})"), "top level"},
        {Reply(500, "application/json", R"([1])"), "请求失败"},
        {Reply(302, "application/json", "{}", "https://www.vantorel.com/api/v1/info"), "请求失败"},
    };
    for (const auto& c : replies) {
        site_.reply("/api/v1/info", c.reply);
        const auto value = account::fetch_vendor_json("https://www.vantorel.com/api/v1/info");
        ASSERT_FALSE(value) << c.reply.body;
        EXPECT_TRUE(value.error().starts_with(c.expected)) << value.error();
    }
    // The parser's text follows the colon.
    site_.reply("/api/v1/info", {200, "application/json", ""});
    EXPECT_GT(account::fetch_vendor_json("https://www.vantorel.com/api/v1/info").error().size(),
              std::string("接口响应无效：").size());
}

TEST_F(WebApi, TransportFailuresNameTheClientsError) {
    site_.stop();
    EXPECT_TRUE(account::send_api_json_request("/x", "GET", std::nullopt).error().starts_with("客户端请求失败："));
    EXPECT_TRUE(account::send_api_raw_request("/x", "GET", "", std::nullopt).error().starts_with("客户端请求失败："));
    EXPECT_TRUE(account::fetch_vendor_json("https://www.vantorel.com/x").error().starts_with("请求失败："));
}

}  // namespace web_api_test
