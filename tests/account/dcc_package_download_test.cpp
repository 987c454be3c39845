// DCC package downloads from the fake maker site: the session check, outside links, the file name
// rule, the free-space and size guards, the length and digest checks, and what stays on disk.
#include "account/dcc_package_download.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/account_states.hpp"
#include "account/web_api.hpp"
#include "base/file_utils.hpp"
#include "extensions/disk_space.hpp"
#include "support/fake_maker_site.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace dcc_package_download_test {

namespace fs = std::filesystem;
namespace account = vantorel::account;
namespace extensions = vantorel::extensions;
using vantorel::DccPackageDownloadOutcome;
using vantorel::DownloadProgress;
using vantorel::test::FakeMakerSite;
using vantorel::test::LibrarySandbox;
using vantorel::test::ScratchDir;
using Reply = FakeMakerSite::Reply;

const std::string route = "/api/v1/downloads/v7";
const std::string body = "PACKAGE-BYTES";

Reply package(std::string content = body) {
    return Reply(200, "application/octet-stream", std::move(content))
        .with_header("Content-Disposition", R"(attachment; filename="tool.zip")");
}

class DccPackageDownload : public testing::Test {
protected:
    void SetUp() override { set_token(std::string(40, 'a')); }
    void TearDown() override { set_token({}); }
    static void set_token(std::string value) { **account::client_access_token_cache().lock() = std::move(value); }

    std::expected<DccPackageDownloadOutcome, std::string> download(const std::string& expected_sha256 = "",
                                                                   const account::DccPackageLimits& limits = {}) {
        return account::download_dcc_package_file([this](const DownloadProgress& p) { events_.push_back(p); }, "v7",
                                                  "src", expected_sha256, limits);
    }
    std::vector<fs::path> package_files() const {
        std::vector<fs::path> found;
        if (fs::exists(account::dcc_package_folder()))
            for (const auto& entry : fs::directory_iterator(account::dcc_package_folder())) found.push_back(entry.path());
        return found;
    }

    LibrarySandbox library_;
    ScratchDir scratch_;
    FakeMakerSite site_{scratch_.root() / "ca.pem"};
    account::ScopedWebApiClient client_{site_.client()};
    std::vector<DownloadProgress> events_;
};

TEST_F(DccPackageDownload, SavesUnderTheServersNameWithDigestCheck) {
    site_.reply(route, package());
    const auto saved = download(vantorel::base::bytes_sha256_hex(body));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->kind, "saved");
    EXPECT_EQ(saved->file_path, (account::dcc_package_folder() / "tool.zip").string());
    EXPECT_EQ(saved->external_url, std::nullopt);
    EXPECT_EQ(saved->bytes, body.size());
    EXPECT_EQ(site_.last()->target, route + "?mode=package&sourceId=src");
    EXPECT_EQ(events_.back(), (DownloadProgress{"v7", body.size(), body.size(), 100}));
    // A second download takes the next name.
    const auto again = download();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->file_path, (account::dcc_package_folder() / "tool-2.zip").string());
}

TEST_F(DccPackageDownload, OutsideLinkIsHandedOnWithoutAFile) {
    site_.reply(route, Reply(302, "", "", "https://pan.example.com/s/abc"));
    const auto outcome = download();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->kind, "external");
    EXPECT_EQ(outcome->file_path, std::nullopt);
    EXPECT_EQ(outcome->external_url, "https://pan.example.com/s/abc");
    EXPECT_EQ(outcome->bytes, 0u);
    EXPECT_TRUE(package_files().empty());
}

TEST_F(DccPackageDownload, RefusalsLeaveNoFile) {
    extensions::ScopedFreeDiskSpaceForTest plenty([](const fs::path&) { return std::uint64_t{1} << 50; });
    const std::string check_failed = "安装包校验失败，请重新下载";
    const std::string too_large = "安装包超过 8 GB，已停止下载";
    Reply short_body = package("abc");
    short_body.announced = 10;
    Reply headers_only = package("");
    headers_only.announced = std::size_t{8'589'934'592} + 1;
    struct Case {
        std::string name;
        Reply reply;
        std::string expected_sha256;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no disposition name", Reply(200, "application/zip", body), "", "服务器未提供安装包文件名，已停止下载"},
        {"extended name only",
         Reply(200, "application/zip", body).with_header("Content-Disposition", "attachment; filename*=UTF-8''a.zip"),
         "", "服务器未提供安装包文件名，已停止下载"},
        {"short body", short_body, "", check_failed},
        {"upper-case digest", package(), vantorel::base::bytes_sha256_hex(body), check_failed},
        {"announced past the ceiling", headers_only, "", too_large},
        {"error reply", Reply(404, "application/json", R"({"error":{"code":"FILE_NOT_FOUND"}})"), "",
         "下载失败：" + std::string(account::pending_package_message)},
    };
    for (const auto& c : cases) {
        site_.reply(route, c.reply);
        std::string expected = c.expected_sha256;
        if (c.name == "upper-case digest")
            for (auto& ch : expected) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        const auto outcome = download(expected);
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_EQ(outcome.error(), c.message) << c.name;
        EXPECT_TRUE(package_files().empty()) << c.name;
    }
    // The site's URL ends in a name, yet only Content-Disposition names a package (case 1 above).
}

TEST_F(DccPackageDownload, UnannouncedStreamStopsAtTheCeiling) {
    Reply endless = Reply::endless("application/octet-stream", std::size_t{4} << 20);
    endless.headers.emplace_back("Content-Disposition", "attachment; filename=big.bin");
    site_.reply(route, endless);
    const auto outcome = download("", {.max_size = std::uint64_t{1} << 20, .clock = {}});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "安装包超过 8 GB，已停止下载");
    EXPECT_TRUE(package_files().empty());
}

TEST_F(DccPackageDownload, FreeSpaceReserveIsCheckedBeforeTheSize) {
    Reply announced_big = package(std::string(1 << 20, 'p'));
    site_.reply(route, announced_big);
    {
        extensions::ScopedFreeDiskSpaceForTest little([](const fs::path&) { return std::uint64_t{100} << 20; });
        const auto outcome = download();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), "磁盘空间不足，请释放空间后重试");
        // Both guards fail: the space test comes first.
        const auto both = download("", {.max_size = 1, .clock = {}});
        EXPECT_EQ(both.error(), "磁盘空间不足，请释放空间后重试");
        EXPECT_TRUE(package_files().empty());
    }
    extensions::ScopedFreeDiskSpaceForTest unknown([](const fs::path&) { return std::nullopt; });
    const auto outcome = download();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->bytes, std::uint64_t{1} << 20);
}

TEST_F(DccPackageDownload, BlankTokenStopsBeforeAnyRequest) {
    set_token("   ");
    const auto outcome = download();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "请先登录账号");
    EXPECT_TRUE(site_.requests().empty());
}

}  // namespace dcc_package_download_test
