// Package requests and the redirect hop against the fake maker site, the private download test,
// the query suffix and the message taken from error replies.
#include "account/maker_downloads.hpp"

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "account/web_api.hpp"
#include "support/config_sandbox.hpp"
#include "support/fake_maker_site.hpp"
#include "support/scratch_dir.hpp"

namespace maker_downloads_test {

namespace account = vantorel::account;
namespace platform = vantorel::platform;
using vantorel::test::ConfigSandbox;
using vantorel::test::FakeMakerSite;
using vantorel::test::ScratchDir;
using Reply = FakeMakerSite::Reply;

const std::string device_id(64, 'd');
const std::string token(40, 't');

TEST(DownloadQuerySuffix, ModePairFirstAndFormEncoded) {
    EXPECT_EQ(account::download_query_suffix("", false), "");
    EXPECT_EQ(account::download_query_suffix("a b&c", true), "?mode=package&sourceId=a+b%26c");
    EXPECT_EQ(account::download_query_suffix("x", false), "?sourceId=x");
    EXPECT_EQ(account::download_query_suffix("", true), "?mode=package");
}

TEST(PrivateDownloadTarget, OnlyTheMakersPrivatePathWithOneTwoPieceToken) {
    const auto base = *platform::parse_url("https://www.vantorel.com/api/v1/downloads/7");
    struct Case {
        std::string location;
        std::string accepted;  // the href, empty when refused
    };
    const std::vector<Case> cases = {
        {"/api/private-download/Ab_1.c-D", "https://www.vantorel.com/api/private-download/Ab_1.c-D"},
        {"  https://vantorel.com/api/private-download/a.b ", "https://vantorel.com/api/private-download/a.b"},
        {"/api/private-download/Ab_1.c-D?q", ""},
        {"/api/private-download/Ab_1.c-D#f", ""},
        {"https://user@www.vantorel.com/api/private-download/a.b", ""},
        {"https://:pw@www.vantorel.com/api/private-download/a.b", ""},
        {"/api/private-download/a.b.c", ""},
        {"/api/private-download/a.", ""},
        {"/api/private-download/.b", ""},
        {"/api/private-download/ab", ""},
        {"/api/private-download/a%20.b", ""},
        {"/api/private-download/" + std::string(2048, 'a') + "." + std::string(2048, 'b'), ""},
        {"/api/private-download/a.b/x", ""},
        {"/api/private-download/", ""},
        {"https://other.example/api/private-download/a.b", ""},
        {"http://www.vantorel.com/api/private-download/a.b", ""},
        {"https://www.vantorel.com:8443/api/private-download/a.b", ""},
        {"https://www.vantorel.com:443/api/private-download/a.b", "https://www.vantorel.com/api/private-download/a.b"},
    };
    for (const auto& c : cases) {
        const auto target = account::resolve_private_download_target(base, c.location);
        EXPECT_EQ(target ? target->href() : std::string(), c.accepted) << c.location;
    }
    // 4096 bytes is still a token.
    EXPECT_TRUE(account::is_private_download_token(std::string(2047, 'a') + "." + std::string(2048, 'b')));
    EXPECT_FALSE(account::is_private_download_token(""));
}

TEST(DownloadErrorText, CodesMessagesAndMarkers) {
    const std::string pending(account::pending_package_message);
    struct Case {
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"({"error":{"code":"FILE_NOT_FOUND","message":"别的说明"}})", pending},
        {R"(prefix {"error":{"code":"PLUGIN_FILE_PENDING"}})", pending},
        {R"({"error":{"code":"OTHER","message":"  版本不存在 "}})", "  版本不存在 "},
        {R"({"error":{"message":""}} )", R"({"error":{"message":""}} )"},
        {R"({"error":{"message":"坏了"}} trailing)", R"({"error":{"message":"坏了"}} trailing)"},
        {R"({"error":{"message":"坏了"}} FILE_NOT_FOUND)", pending},
        {R"({"error":{"code":7,"message":3}})", R"({"error":{"code":7,"message":3}})"},
        {"<html><body>安装包还未上传</body></html>", pending},
        {"插件文件不存在", pending},
        {"Bad Gateway", "Bad Gateway"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(account::download_error_text(c.body), c.expected) << c.body;
}

class PackageRequest : public testing::Test {
protected:
    account::VendorDownloadReply request(const std::string& version = "v1", const std::string& suffix = "") {
        return account::build_vendor_download_request(site_.client(), token, device_id, version, suffix);
    }
    static std::string failure(const account::VendorDownloadReply& reply) {
        const auto* failed = std::get_if<account::DownloadFailed>(&reply);
        return failed ? failed->message : "(no failure)";
    }
    static std::string body(account::VendorDownloadReply& reply) {
        auto* opened = std::get_if<account::DownloadOpened>(&reply);
        if (!opened) return "(not opened)";
        std::string text;
        char buffer[4096];
        while (auto read = opened->stream->read(buffer, sizeof buffer)) {
            if (*read == 0) break;
            text.append(buffer, *read);
        }
        return text;
    }

    ConfigSandbox sandbox_;
    ScratchDir scratch_;
    FakeMakerSite site_{scratch_.root() / "ca.pem"};
};

TEST_F(PackageRequest, DirectReplyCarriesTokenDeviceAndTheVersionAsGiven) {
    site_.reply("/api/v1/downloads/v1", Reply(200, "application/octet-stream", "PKG"));
    auto reply = request("v1", account::download_query_suffix("s 1", true));
    EXPECT_EQ(body(reply), "PKG");
    const auto sent = site_.last();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->target, "/api/v1/downloads/v1?mode=package&sourceId=s+1");
    EXPECT_EQ(sent->header("Authorization"), "Bearer " + token);
    EXPECT_EQ(sent->header("X-Vantorel-Device-Id"), device_id);
}

TEST_F(PackageRequest, OneHopToThePrivatePathWithTaskHeaderAndNoAuthorization) {
    for (const bool with_task : {true, false}) {
        Reply redirect(302, "", "", "/api/private-download/Ab_1.c-D");
        if (with_task) redirect.headers.emplace_back("X-Vantorel-Download-Task", "task 7");
        site_.reply("/api/v1/downloads/v1", redirect);
        site_.reply("/api/private-download/Ab_1.c-D", Reply(200, "application/zip", "ZIP"));
        auto reply = request();
        EXPECT_EQ(body(reply), "ZIP");
        const auto sent = site_.last();
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->target, "/api/private-download/Ab_1.c-D");
        EXPECT_EQ(sent->header("X-Vantorel-Device-Id"), device_id);
        // Without a task the header goes out empty ("Name;" to libcurl); the fake's parser drops
        // empty header lines, so only the value can be checked here.
        EXPECT_EQ(sent->header("X-Vantorel-Download-Task").value_or(""), with_task ? "task 7" : "");
        EXPECT_EQ(sent->header("Authorization"), std::nullopt);
    }
}

TEST_F(PackageRequest, SecondRedirectAndErrorRepliesFail) {
    site_.reply("/api/v1/downloads/v1", Reply(302, "", "", "/api/private-download/a.b"));
    site_.reply("/api/private-download/a.b", Reply(302, "", "", "/api/private-download/c.d"));
    auto reply = request();
    EXPECT_EQ(failure(reply), "下载失败：");
    EXPECT_EQ(site_.requests().size(), 2u);  // no second hop

    site_.reply("/api/private-download/a.b", Reply(404, "application/json", R"({"error":{"code":"FILE_NOT_FOUND"}})"));
    EXPECT_EQ(failure(request()), "下载失败：" + std::string(account::pending_package_message));
    site_.reply("/api/v1/downloads/v1", Reply(403, "application/json", R"({"error":{"message":"无权下载"}})"));
    EXPECT_EQ(failure(request()), "下载失败：无权下载");
    site_.reply("/api/v1/downloads/v1", Reply(302, "", ""));
    EXPECT_EQ(failure(request()), "网盘跳转地址无效");
    site_.stop();
    EXPECT_TRUE(failure(request()).starts_with("下载失败：")) << failure(request());
}

TEST_F(PackageRequest, OutsideRedirectIsExternalOnlyForWebAddresses) {
    const std::string outside = "https://pan.example.com/s/a b?x=1";
    site_.reply("/api/v1/downloads/v1", Reply(302, "", "", outside));
    const auto reply = request();
    const auto* external = std::get_if<account::DownloadNotPrivate>(&reply);
    ASSERT_TRUE(external) << failure(reply);
    EXPECT_EQ(external->location, outside);
    EXPECT_EQ(site_.requests().size(), 1u);
    // Addresses the front end must not open.
    for (const std::string location : {"javascript:alert(1)", "file:///etc/passwd", "vantorel://x", "relative/page"}) {
        site_.reply("/api/v1/downloads/v1", Reply(302, "", "", location));
        EXPECT_EQ(failure(request()), "网盘跳转地址无效") << location;
    }
}

}  // namespace maker_downloads_test
