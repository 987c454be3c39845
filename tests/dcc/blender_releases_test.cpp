#include "dcc/blender_releases.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dcc/fake_release_site.hpp"
#include "dcc/register_commands.hpp"
#include "support/command_runner.hpp"
#include "support/config_sandbox.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::dcc;
using vantorel::test::FakeReleaseSite;
using vantorel::test::FakeReply;

TEST(ExtractHtmlLinks, TolerantTagReading) {
    const struct {
        const char* page;
        std::vector<std::string> links;
    } cases[] = {
        {"<a href=x>", {"x"}},
        {"<A HREF=\"x\">", {"x"}},
        {"<a href='x'/>", {"x"}},
        {"<a href=\"a?b=1&amp;c=2\">", {"a?b=1&amp;c=2"}},
        {"<a href=\"one\" href=\"two\">", {"one", "two"}},
        {"<a =bad href=\"y\">", {"y"}},
        {"<abbr href=\"no\"><link href=\"no\"><a title=\"x>y\" href=\"z\">", {"z"}},
        {"<a href=\"first\"><!-- <a href=\"hidden\"> --><br><hr></div><a href=\"second\">", {"first", "second"}},
        {"<a href=\"before\"><a href=\"never", {"before"}},
        {"<a href=\"before\"><!-- open comment <a href=\"after\">", {"before"}},
        {"<a href=\"bad\xff\">", {"bad\xEF\xBF\xBD"}},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_html_links(c.page), c.links) << c.page;
}

class BlenderReleaseListing : public ::testing::Test {
protected:
    test::ConfigSandbox sandbox_;
    FakeReleaseSite server_{sandbox_.root() / "site.pem"};
    ScopedBlenderReleaseSite site_{server_.site()};
};

TEST_F(BlenderReleaseListing, OfficialAddresses) {
    EXPECT_TRUE(is_official_release_url("https://localhost/release/Blender4.2/"));
    for (const char* address : {"http://localhost/release/", "https://localhost:8443/release/", "https://other/release/",
                                "https://localhost/releases/", "https://user:pw@localhost/release/", "not an address"})
        EXPECT_FALSE(is_official_release_url(address)) << address;
}

TEST_F(BlenderReleaseListing, SeriesPagePicksNewestPackageOfItsSeries) {
    const std::string page = FakeReleaseSite::listing(
        {"blender-4.2.0-linux-x64.tar.xz", "blender-4.2.3-linux-x64.tar.xz", "blender-4.1.1-linux-x64.tar.xz",
         "blender-4.2.4-linux-x64.zip", "blender-4.2.5-linux-arm64.tar.xz", "blender-4.2-linux-x64.tar.xz",
         "https://localhost/release/Blender4.2/blender-4.2.9-linux-x64.tar.xz", "blender-4.2.3-linux-x64.tar.xz"});
    const auto releases = list_blender_msi_links("4.2", page);
    ASSERT_EQ(releases.size(), 2u);
    EXPECT_EQ(releases[0].version, "4.2.3");
    EXPECT_EQ(releases[0].branch, "4.2");
    EXPECT_EQ(releases[0].url, "https://localhost/release/Blender4.2/blender-4.2.3-linux-x64.tar.xz");
    EXPECT_EQ(releases[1].version, "4.2.0");
}

TEST_F(BlenderReleaseListing, OneRecordPerValidSeriesNewestFirst) {
    server_.set("/release/", FakeReleaseSite::listing({"Blender2.79/", "Blender4.1/", "Blender4.2/", "Blender4.2/",
                                                       "Blender4.2-beta/", "blender4.2/"}));
    server_.set("/release/Blender2.79/", FakeReleaseSite::listing({"blender-2.79.0-linux-x64.tar.xz"}));
    server_.set("/release/Blender4.1/", FakeReleaseSite::listing({"blender-4.1.1-linux-x64.tar.xz"}));
    server_.set("/release/Blender4.2/",
                FakeReleaseSite::listing({"blender-4.2.0-linux-x64.tar.xz", "blender-4.2.3-linux-x64.tar.xz"}));
    const auto releases = list_official_blender_releases();
    ASSERT_TRUE(releases) << releases.error();
    std::vector<std::string> versions;
    for (const auto& r : *releases) versions.push_back(r.version);
    EXPECT_EQ(versions, (std::vector<std::string>{"4.2.3", "4.1.1", "2.79.0"}));
    const auto log = server_.requests();
    EXPECT_EQ(std::count(log.begin(), log.end(), "/release/Blender4.2/"), 1);
}

TEST_F(BlenderReleaseListing, ReadsOnlyTheEightNewestSeriesAndSkipsFailingPages) {
    std::vector<std::string> series;
    for (int minor = 0; minor < 10; ++minor) series.push_back("Blender3." + std::to_string(minor) + "/");
    server_.set("/release/", FakeReleaseSite::listing(series));
    server_.set("/release/Blender3.9/", FakeReleaseSite::listing({"blender-3.9.1-linux-x64.tar.xz"}));
    server_.set("/release/Blender3.5/", FakeReleaseSite::listing({"blender-3.5.0-linux-x64.tar.xz"}));
    server_.set("/release/Blender3.8/", FakeReply::status_only(500));
    const auto releases = list_official_blender_releases();
    ASSERT_TRUE(releases) << releases.error();
    ASSERT_EQ(releases->size(), 2u);
    EXPECT_EQ((*releases)[0].version, "3.9.1");
    EXPECT_EQ((*releases)[1].version, "3.5.0");
    auto log = server_.requests();
    EXPECT_EQ(log.size(), 9u);
    EXPECT_EQ(std::count(log.begin(), log.end(), "/release/Blender3.1/"), 0);
    EXPECT_EQ(std::count(log.begin(), log.end(), "/release/Blender3.0/"), 0);
}

TEST_F(BlenderReleaseListing, Failures) {
    // Every series page failing.
    server_.set("/release/", FakeReleaseSite::listing({"Blender4.2/"}));
    EXPECT_EQ(list_official_blender_releases().error(), "Blender 官网暂未返回可安装的 Linux x64 版本。");
    // The index missing.
    server_.set("/release/", FakeReply::status_only(404));
    EXPECT_EQ(list_official_blender_releases().error(), "读取 Blender 官方版本失败：404 Not Found");
    // The index redirected to another host (the same server under its address).
    server_.set("/release/", FakeReply::redirect("https://127.0.0.1:" + std::to_string(server_.port()) +
                                                                  "/elsewhere/"));
    server_.set("/elsewhere/", FakeReleaseSite::listing({"Blender4.2/"}));
    EXPECT_EQ(list_official_blender_releases().error(), "读取 Blender 官方版本失败：200 OK");
    // A page longer than a listing can be is not read to its end, sized or not.
    for (const auto kind : {FakeReply::Body::sized, FakeReply::Body::chunked}) {
        server_.set("/release/", FakeReply::of(std::string(release_page_size_limit + 1, 'x'), kind));
        EXPECT_EQ(list_official_blender_releases().error(), "读取 Blender 官方版本内容失败：页面超过 4 MiB");
    }
    server_.set("/release/", FakeReply::of(FakeReleaseSite::listing({}) + std::string(release_page_size_limit / 2, ' ')));
    EXPECT_EQ(list_official_blender_releases().error(), "Blender 官网暂未返回可安装的 Linux x64 版本。");
}

TEST_F(BlenderReleaseListing, APageMustArriveWithinItsTimeInAll) {
    // Each byte comes well within the limit, the whole page does not.
    auto site = server_.site();
    site.page_time_limit = std::chrono::milliseconds(600);
    ScopedBlenderReleaseSite scoped(site);
    server_.set("/release/", FakeReply::of(FakeReleaseSite::listing({"Blender4.2/"}).substr(0, 40), FakeReply::Body::trickle));
    const auto start = std::chrono::steady_clock::now();
    const auto listed = list_official_blender_releases();
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().starts_with("读取 Blender 官方版本")) << listed.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(BlenderReleaseListing, AddressOffTheSiteIsRefusedWithoutARequest) {
    auto client = release_site_http_client();
    ASSERT_TRUE(client) << client.error();
    for (const char* address : {"https://localhost/other/", "http://localhost/release/"})
        EXPECT_EQ(fetch_official_release_page(**client, address).error(), "Blender 官方下载地址无效。");
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(BlenderReleaseListing, CommandAnswersTheRecords) {
    server_.set("/release/", FakeReleaseSite::listing({"Blender4.2/"}));
    server_.set("/release/Blender4.2/", FakeReleaseSite::listing({"blender-4.2.3-linux-x64.tar.xz"}));
    test::CommandRunner runner([](commands::CommandRegistry& registry) { dcc::register_commands(registry); });
    const auto answer = runner.call("list_blender_downloads", nlohmann::json::object());
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(nlohmann::json::parse(answer.text), nlohmann::json::parse(R"([{"version":"4.2.3","branch":"4.2",
        "url":"https://localhost/release/Blender4.2/blender-4.2.3-linux-x64.tar.xz"}])"));
}

}  // namespace
