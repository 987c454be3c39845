// Login, token refresh and logout against the fake maker site, and the account commands as the
// front end calls them.
#include "account/web_session.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/account_states.hpp"
#include "account/register_commands.hpp"
#include "account/session_tokens.hpp"
#include "account/web_api.hpp"
#include "base/data_protection.hpp"
#include "support/command_runner.hpp"
#include "support/config_sandbox.hpp"
#include "support/fake_maker_site.hpp"
#include "support/scratch_dir.hpp"

namespace web_session_test {

namespace fs = std::filesystem;
namespace account = vantorel::account;
namespace base = vantorel::base;
using vantorel::test::CommandRunner;
using vantorel::test::ConfigSandbox;
using vantorel::test::FakeMakerSite;
using vantorel::test::ScratchDir;
using Reply = FakeMakerSite::Reply;

const std::string device_id(64, 'd');
const std::string access_token(40, 'a');
const std::string refresh_token(64, 'r');
const std::string login_path = "/api/v1/auth/login";

std::string tokens_json(const std::string& access, const std::string& refresh) {
    return R"("accessToken":")" + access + R"(","refreshToken":")" + refresh + "\"";
}

class WebSession : public testing::Test {
protected:
    void SetUp() override { account::clear_access_token(); }
    void TearDown() override { account::clear_access_token(); }

    static std::string cached() { return account::cached_client_access_token(); }
    static bool token_file() { return fs::exists(account::refresh_token_path()); }

    // A signed-in session: both tokens stored.
    void sign_in() {
        nlohmann::json data;
        data["accessToken"] = access_token;
        data["refreshToken"] = refresh_token;
        ASSERT_TRUE(account::store_session_tokens(data));
    }

    std::string login_outcome(const std::string& email = "a@b.test", const std::string& password = "pw",
                              const std::string& device = device_id) {
        const auto data = account::login_to_web_account(email, password, device, std::nullopt);
        return data ? data->dump() : data.error();
    }

    ConfigSandbox sandbox_;
    ScratchDir scratch_;
    FakeMakerSite site_{scratch_.root() / "ca.pem"};
    account::ScopedWebApiClient client_{site_.client()};
};

TEST_F(WebSession, LoginSendsTheSortedBodyOnlyAndStoresTheTokens) {
    **account::client_access_token_cache().lock() = std::string(40, 'o');  // an older session
    site_.reply(login_path, Reply(200, "application/json",
                                  R"({"success":true,"data":{"user":"u",)" + tokens_json(access_token, refresh_token) + "}}"));
    const auto data = account::login_to_web_account(" a@b.test ", " ", " " + device_id + " ", std::nullopt);
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(data->dump(), R"({"authenticated":true,"user":"u"})");
    const auto seen = site_.last();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "POST");
    EXPECT_EQ(seen->body, R"({"deviceId":")" + device_id + R"(","email":" a@b.test ","password":" ","removeSessionId":null})");
    EXPECT_EQ(seen->header("Content-Type"), "application/json");
    EXPECT_FALSE(seen->header("Authorization"));
    EXPECT_FALSE(seen->header("X-Vantorel-Device-Id"));
    EXPECT_EQ(cached(), access_token);
    EXPECT_EQ(account::load_stored_refresh_token()->value_or(""), refresh_token);

    account::login_to_web_account("a@b.test", "pw", device_id, std::string("old-session"));
    EXPECT_TRUE(site_.last()->body.ends_with(R"("removeSessionId":"old-session"})"));
}

TEST_F(WebSession, LoginFailuresLeaveTheSessionAsItWas) {
    sign_in();
    const auto stored = ScratchDir::read(account::refresh_token_path());
    const auto requests = site_.requests().size();
    EXPECT_EQ(login_outcome("   "), "请输入邮箱和密码");
    EXPECT_EQ(login_outcome("a@b.test", ""), "请输入邮箱和密码");
    EXPECT_EQ(login_outcome("a@b.test", "pw", device_id.substr(1)),
              "Client device ID is unavailable. Please restart the application.");
    EXPECT_EQ(login_outcome("a@b.test", "pw", std::string(63, 'd') + "g"),
              "Client device ID is unavailable. Please restart the application.");
    EXPECT_EQ(site_.requests().size(), requests);

    struct Case {
        Reply reply;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {Reply(200, "application/json", R"({"success":false,"error":{"message":"密码错误"}})"), "密码错误"},
        {Reply(200, "application/json", R"({"success":false})"), "登录失败"},
        {Reply(401, "application/json", R"({"success":true,"data":{}})"), "登录失败"},
        {Reply(200, "application/json", R"({"success":"true","data":{}})"), "登录失败"},
        {Reply(200, "application/json", R"({"success":true})"), "登录响应缺少用户数据"},
        {Reply(200, "application/json", R"({"success":true,"data":{}})"), "登录响应缺少认证数据"},
        {Reply(200, "application/json", R"({"success":true,"data":null})"), "登录响应缺少认证数据"},
        {Reply(200, "application/json", R"({"success":true,"data":{"requiresDeviceRemoval":true,"sessions":[1]}})"),
         R"({"requiresDeviceRemoval":true,"sessions":[1]})"},
        {Reply(200, "application/json", R"({"success":true,"data":{"accessToken":")" + access_token + "\"}}"),
         "登录响应缺少刷新令牌"},
        {Reply(200, "text/html", "<html/>"), "登录响应无效："},
        {Reply(204, "", ""), "登录响应无效："},
    };
    for (const auto& c : cases) {
        site_.reply(login_path, c.reply);
        EXPECT_TRUE(login_outcome().starts_with(c.expected)) << c.reply.body << " -> " << login_outcome();
        EXPECT_EQ(cached(), access_token);
        EXPECT_EQ(ScratchDir::read(account::refresh_token_path()), stored);
    }
    site_.stop();
    EXPECT_TRUE(login_outcome().starts_with("登录请求失败：")) << login_outcome();
}

TEST_F(WebSession, RefreshAnswersOneOfThreeWords) {
    const std::string refresh_path = "/api/v1/auth/refresh";
    // No stored token: rejected, and the cache is emptied without a request.
    **account::client_access_token_cache().lock() = access_token;
    EXPECT_EQ(account::refresh_web_session(), "rejected");
    EXPECT_EQ(cached(), "");
    EXPECT_TRUE(site_.requests().empty());

    // New tokens in the reply replace both; the body carries the stored token.
    sign_in();
    const std::string new_access(50, 'n');
    const std::string new_refresh(60, 'm');
    site_.reply(refresh_path, Reply(200, "application/json", R"({"data":{)" + tokens_json(new_access, new_refresh) + "}}"));
    EXPECT_EQ(account::refresh_web_session(), "refreshed");
    auto seen = site_.last();
    EXPECT_EQ(seen->body, R"({"refreshToken":")" + refresh_token + "\"}");
    EXPECT_EQ(seen->header("Authorization"), "Bearer " + access_token);
    EXPECT_EQ(cached(), new_access);
    EXPECT_EQ(account::load_stored_refresh_token()->value_or(""), new_refresh);

    // A 2xx without tokens keeps the cached one; with an empty cache it is a rejection.
    site_.reply(refresh_path, Reply(200, "application/json", R"({"data":{}})"));
    EXPECT_EQ(account::refresh_web_session(), "refreshed");
    EXPECT_EQ(cached(), new_access);
    account::clear_access_token();
    EXPECT_EQ(account::refresh_web_session(), "rejected");
    EXPECT_TRUE(token_file());

    // 503, a malformed reply and a stopped server keep everything.
    sign_in();
    for (const auto& reply : {Reply(503, "application/json", "{}"), Reply(200, "text/html", "<html/>")}) {
        site_.reply(refresh_path, reply);
        EXPECT_EQ(account::refresh_web_session(), "temporarily-unavailable");
        EXPECT_EQ(cached(), access_token);
        EXPECT_TRUE(token_file());
    }
    // 401: the session is over here too.
    site_.reply(refresh_path, Reply(401, "application/json", R"({"error":{"message":"expired"}})"));
    EXPECT_EQ(account::refresh_web_session(), "rejected");
    EXPECT_EQ(cached(), "");
    EXPECT_FALSE(token_file());

    sign_in();
    site_.stop();
    EXPECT_EQ(account::refresh_web_session(), "temporarily-unavailable");
    EXPECT_EQ(cached(), access_token);
    EXPECT_TRUE(token_file());
}

TEST_F(WebSession, LogoutEndsTheSessionHereWhateverTheServerSays) {
    const std::string logout_path = "/api/v1/auth/logout";
    // No stored token: no request, not confirmed.
    EXPECT_EQ(account::revoke_web_session(), false);
    EXPECT_TRUE(site_.requests().empty());

    sign_in();
    site_.reply(logout_path, Reply(204, "", ""));
    EXPECT_EQ(account::revoke_web_session(), true);
    EXPECT_EQ(site_.last()->body, R"({"refreshToken":")" + refresh_token + "\"}");
    EXPECT_EQ(cached(), "");
    EXPECT_FALSE(token_file());

    sign_in();
    site_.reply(logout_path, Reply(500, "application/json", "{}"));
    EXPECT_EQ(account::revoke_web_session(), false);
    EXPECT_FALSE(token_file());

    sign_in();
    site_.stop();
    EXPECT_EQ(account::revoke_web_session(), false);
    EXPECT_EQ(cached(), "");
    EXPECT_FALSE(token_file());
}

TEST_F(WebSession, ATokenFileOfAnotherUserIsReportedAndKept) {
    ScratchDir other_home;
    const base::DataProtector other(other_home.root() / "other.key");
    ConfigSandbox::write_private(account::refresh_token_path(), *other.protect(refresh_token));
    **account::client_access_token_cache().lock() = access_token;
    const auto refreshed = account::refresh_web_session();
    ASSERT_FALSE(refreshed);
    EXPECT_TRUE(refreshed.error().starts_with("Windows 无法解密本地安全令牌：")) << refreshed.error();
    const auto revoked = account::revoke_web_session();
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error(), refreshed.error());
    EXPECT_EQ(cached(), access_token);
    EXPECT_TRUE(token_file());
    EXPECT_TRUE(site_.requests().empty());
}

TEST_F(WebSession, CommandsAnswerThroughTheDispatcher) {
    const CommandRunner runner(&account::register_commands);

    auto answer = runner.call("client_login", {{"email", "a@b.test"}, {"password", "pw"}, {"deviceId", device_id}});
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.text.find("apiBase"), std::string::npos) << answer.text;
    EXPECT_TRUE(site_.requests().empty());

    site_.reply(login_path, Reply(200, "application/json",
                                  R"({"success":true,"data":{)" + tokens_json(access_token, refresh_token) + "}}"));
    answer = runner.call("client_login", {{"apiBase", "https://elsewhere.test/api"},
                                          {"email", "a@b.test"},
                                          {"password", "pw"},
                                          {"deviceId", device_id},
                                          {"removeSessionId", nullptr}});
    EXPECT_EQ(answer, vantorel::platform::Answer::success(R"({"authenticated":true})"));
    EXPECT_EQ(site_.last()->target, login_path);

    site_.reply("/api/v1/missing", Reply(404, "application/json", R"({"error":"gone"})"));
    answer = runner.call("client_api_request", {{"path", "/missing"}, {"method", "GET"}});
    EXPECT_EQ(answer, vantorel::platform::Answer::success(R"({"status":404,"payload":{"error":"gone"}})"));
    EXPECT_EQ(site_.last()->header("Authorization"), "Bearer " + access_token);
    answer = runner.call("client_api_request_raw",
                         {{"path", "/missing"}, {"method", "GET"}, {"contentType", ""}, {"bodyBase64", nullptr}});
    EXPECT_EQ(answer, vantorel::platform::Answer::success(
                          R"({"status":404,"contentType":"application/json","bodyBase64":"eyJlcnJvciI6ImdvbmUifQ=="})"));
    answer = runner.call("client_get", {{"url", "https://www.vantorel.com/api/v1/missing"}});
    EXPECT_EQ(answer, vantorel::platform::Answer::failure("gone"));
    answer = runner.call("client_api_request", {{"path", "//x"}, {"method", "GET"}, {"body", nullptr}});
    EXPECT_EQ(answer, vantorel::platform::Answer::failure("客户端请求路径无效。"));

    site_.reply("/api/v1/auth/refresh", Reply(503, "application/json", "{}"));
    EXPECT_EQ(runner.call("refresh_client_authentication", nlohmann::json::object()),
              vantorel::platform::Answer::success(R"("temporarily-unavailable")"));
    site_.reply("/api/v1/auth/logout", Reply(200, "application/json", "{}"));
    EXPECT_EQ(runner.call("revoke_client_authentication", nlohmann::json::object()),
              vantorel::platform::Answer::success("true"));
    EXPECT_FALSE(token_file());
    EXPECT_EQ(runner.call("refresh_client_authentication", nlohmann::json::object()),
              vantorel::platform::Answer::success(R"("rejected")"));

    const auto id = runner.call("get_client_device_id", nlohmann::json::object());
    ASSERT_TRUE(id.ok) << id.text;
    EXPECT_EQ(id, runner.call("get_client_device_id", nlohmann::json::object()));
    EXPECT_EQ(nlohmann::json::parse(id.text).get<std::string>().size(), 64u);
}

}  // namespace web_session_test
