// Resource downloads into a temporary library from the fake maker site: folders, names, records,
// refusals that leave nothing behind, the network slot and the progress events of the command.
#include "account/resource_download.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/account_states.hpp"
#include "account/register_commands.hpp"
#include "account/web_api.hpp"
#include "base/network_limiter.hpp"
#include "library/store/library_access.hpp"
#include "library/store/resource_records.hpp"
#include "records/json_codec.hpp"
#include "support/command_runner.hpp"
#include "support/fake_maker_site.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace resource_download_test {

namespace fs = std::filesystem;
namespace account = vantorel::account;
namespace base = vantorel::base;
namespace library = vantorel::library;
using vantorel::DownloadProgress;
using vantorel::LocalResourceFile;
using vantorel::test::FakeMakerSite;
using vantorel::test::LibrarySandbox;
using vantorel::test::ScratchDir;
using Reply = FakeMakerSite::Reply;
using namespace std::chrono_literals;

const std::string site = "https://www.vantorel.com";

std::vector<fs::path> files_under(const fs::path& dir) {
    std::vector<fs::path> found;
    if (!fs::exists(dir)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().filename() != "library.db" &&
            !entry.path().filename().string().starts_with("library.db"))
            found.push_back(entry.path());
    return found;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ResourceDownload : public testing::Test {
protected:
    void SetUp() override { set_token(std::string(40, 'a')); }
    void TearDown() override { set_token({}); }
    static void set_token(std::string value) {
        **account::client_access_token_cache().lock() = std::move(value);
    }

    account::ResourceDownloadRequest request(std::string path, std::string title = "Brick",
                                             std::string category = "模型", std::string file_type = "zip") {
        account::ResourceDownloadRequest r;
        r.url = path.starts_with("/") ? site + path : path;
        r.token = "ignored";
        r.resource_id = "res-1";
        r.slug = "brick";
        r.title = std::move(title);
        r.category = std::move(category);
        r.file_type = std::move(file_type);
        return r;
    }
    std::expected<LocalResourceFile, std::string> download(const account::ResourceDownloadRequest& r) {
        return account::download_resource_into_library(
            [this](const DownloadProgress& p) { events_.push_back(p); }, r, library::current_library_workspace());
    }
    fs::path resources() const { return library_.active_dir() / "resources"; }

    LibrarySandbox library_;
    ScratchDir scratch_;
    FakeMakerSite site_{scratch_.root() / "ca.pem"};
    account::ScopedWebApiClient client_{site_.client()};
    std::vector<DownloadProgress> events_;
};

TEST_F(ResourceDownload, SavesIntoTheWorkspaceCategoryAndRecordsIt) {
    site_.reply("/files/brick.zip", Reply(200, "application/zip", "ZIPDATA"));
    const auto record = download(request("  " + site + "/files/brick.zip  ", " Brick ", " 模型 ", " .ZIP "));
    ASSERT_TRUE(record) << record.error();
    const fs::path saved = resources() / "模型" / "brick.zip";
    EXPECT_EQ(record->file_path, saved.string());
    EXPECT_EQ(read_file(saved), "ZIPDATA");
    EXPECT_EQ(record->title, "Brick");
    EXPECT_EQ(record->category, "模型");
    EXPECT_EQ(record->file_type, ".ZIP");
    EXPECT_EQ(record->file_size, 7u);
    EXPECT_EQ(record->source_url, site + "/files/brick.zip");
    EXPECT_EQ(record->import_mode, "managed");
    EXPECT_EQ(record->import_status, "ready");
    EXPECT_EQ(record->downloaded_at, record->created_at);
    // The cached token went along; the command's token argument did not.
    const auto sent = site_.last();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->header("Authorization"), "Bearer " + std::string(40, 'a'));
    ASSERT_TRUE(sent->header("X-Vantorel-Device-Id"));

    const auto stored = library::load_library_resource_records(library_.active_dir());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].resource_id, "res-1");
    EXPECT_EQ(stored[0].file_path, saved.string());
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back(), (DownloadProgress{"res-1", 7, 7, 100}));

    // The same file again: a second name, the first untouched; a given size is stored as given.
    site_.reply("/files/brick.zip", Reply(200, "application/zip", "OTHER"));
    auto again = request("/files/brick.zip");
    again.file_size = 999;
    const auto second = download(again);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->file_path, (resources() / "模型" / "brick-2.zip").string());
    EXPECT_EQ(second->file_size, 999u);
    EXPECT_EQ(read_file(saved), "ZIPDATA");
}

TEST_F(ResourceDownload, SharedCategoryGoesToTheSharedLibrary) {
    site_.reply("/files/wall.png", Reply(200, "image/png", "PNG"));
    const auto record = download(request("/files/wall.png", "Wall", "贴图", "png"));
    ASSERT_TRUE(record) << record.error();
    const fs::path path(record->file_path);
    EXPECT_EQ(path.parent_path().filename(), "未分类");
    EXPECT_TRUE(path.string().starts_with(library_.shared_dir().string())) << path;
    EXPECT_EQ(library::load_library_resource_records(library_.shared_dir()).size(), 1u);
    EXPECT_TRUE(library::load_library_resource_records(library_.active_dir()).empty());
}

TEST_F(ResourceDownload, FileNameRules) {
    struct Case {
        std::string path;
        std::string disposition;  // empty: none
        std::string title;
        std::string file_type;
        std::string category;
        std::string expected;  // path below resources/
    };
    const std::vector<Case> cases = {
        {"/files/a", "attachment; filename*=UTF-8''x.zip", "Brick", " .ZIP", "模型", "模型/Brick.zip"},
        {"/files/b", "", "Brick", "abcdefghijk", "模型", "模型/Brick"},
        {"/files/b2", "", "Stone", "zip", "模型", "模型/Stone.zip"},
        {"/files/c", "", "Tile", "tar-gz", "模型", "模型/Tile"},
        {"/files/d", R"(attachment;  filename="a.zip" )", "Brick", "zip", "模型", "模型/a.zip"},
        {"/files/e", R"(attachment; filename="")", "", "zip", "模型", "模型/resource"},
        {"/files/f%20g.rar", "", "Brick", "zip", "   ", "资源/f%20g.rar"},
        {"/files/h", "", " ", "zip", "a/b", "a_b/resource"},
    };
    for (const auto& c : cases) {
        Reply reply(200, "application/octet-stream", "x");
        if (!c.disposition.empty()) reply.headers.emplace_back("Content-Disposition", c.disposition);
        std::string route = c.path;  // the server sees the path decoded
        if (const auto escape = route.find("%20"); escape != std::string::npos) route.replace(escape, 3, " ");
        site_.reply(route, reply);
        const auto record = download(request(c.path, c.title, c.category, c.file_type));
        ASSERT_TRUE(record) << c.path << ": " << record.error();
        EXPECT_EQ(record->file_path, (resources() / c.expected).string()) << c.path;
    }
}

TEST_F(ResourceDownload, RefusalsLeaveNothingBehind) {
    site_.reply("/files/page", Reply(200, "text/html; Charset=UTF-8", "<html></html>"));
    site_.reply("/files/lower", Reply(200, "text/html; charset=UTF-8", "<html></html>"));
    site_.reply("/files/gone", Reply(404, "application/json", R"({"error":{"message":"资源不存在"}})"));
    site_.reply("/files/outside", Reply(302, "", "", "https://evil.example/x.zip"));
    site_.reply("/files/nolocation", Reply(302, "", ""));
    Reply short_body(200, "application/zip", "abc");
    short_body.announced = 10;  // the connection closes after 3 of 10 bytes
    site_.reply("/files/short.zip", short_body);
    const std::string web_page =
        "这个链接返回的是网页，不是可直接保存的资源文件；请在浏览器中打开链接后手动保存到本地资源目录。";
    const std::string https_only = "资源下载链接必须来自 Vantorel 官网 HTTPS 服务。";
    struct Case {
        std::string url;
        std::string message;  // whole message, or its beginning when it ends in "："
    };
    const std::vector<Case> cases = {
        {"/files/page", web_page},
        {"/files/lower", web_page},
        {"/files/gone", "资源下载失败：资源不存在"},
        {"/files/outside", "资源下载重定向到了不受信任的地址，已停止下载。"},
        {"/files/nolocation", "资源下载授权地址无效"},
        {"/files/short.zip", "读取资源文件失败："},
        {"http://www.vantorel.com/files/page", https_only},
        {"https://www.vantorel.com:8443/files/page", https_only},
        {"https://other.example/files/page", https_only},
        {"not a url", "资源下载链接无效"},
    };
    const auto before = site_.requests().size();
    std::size_t sent = 0;
    for (const auto& c : cases) {
        const auto record = download(request(c.url));
        ASSERT_FALSE(record) << c.url;
        if (c.message.ends_with("："))
            EXPECT_TRUE(record.error().starts_with(c.message)) << c.url << ": " << record.error();
        else
            EXPECT_EQ(record.error(), c.message) << c.url;
        if (c.url.starts_with("/")) ++sent;
    }
    EXPECT_EQ(site_.requests().size(), before + sent);  // the refused addresses were never asked
    EXPECT_TRUE(files_under(library_.library_root()).empty());
}

TEST_F(ResourceDownload, MigrationGuardAndChangedRootStopBeforeAnyRequest) {
    site_.reply("/files/a.zip", Reply(200, "application/zip", "A"));
    {
        auto migration = library::library_migration_lock().try_lock();
        ASSERT_TRUE(migration);
        const auto record = download(request("/files/a.zip"));
        EXPECT_EQ(record.error(), "资料目录正在迁移，请完成后重试。");
    }
    // A root captured before the wait for a slot, changed while waiting.
    const auto target = library::current_library_workspace();
    std::promise<void> waiting;
    base::NetworkTaskLimiter limiter([&waiting, done = false]() mutable {
        if (!std::exchange(done, true)) waiting.set_value();
    });
    std::vector<base::NetworkTaskPermit> held;
    for (int i = 0; i < 4; ++i) held.push_back(*limiter.acquire());
    auto task = std::async(std::launch::async, [&] {
        return account::run_resource_download_task(limiter, {}, request("/files/a.zip"), target);
    });
    ASSERT_EQ(waiting.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(site_.requests().empty());
    library_.name_other_root(scratch_.root() / "other-root", "blender");
    held.pop_back();
    ASSERT_EQ(task.wait_for(30s), std::future_status::ready);
    const auto record = task.get();
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error(), "资料目录已改变，请重新下载。");
    EXPECT_TRUE(site_.requests().empty());
}

TEST_F(ResourceDownload, FifthDownloadStartsWhenASlotIsFreed) {
    site_.reply("/files/a.zip", Reply(200, "application/zip", "A"));
    const auto target = library::current_library_workspace();
    std::promise<void> waiting;
    base::NetworkTaskLimiter limiter([&waiting, done = false]() mutable {
        if (!std::exchange(done, true)) waiting.set_value();
    });
    std::vector<base::NetworkTaskPermit> held;
    for (int i = 0; i < 4; ++i) held.push_back(*limiter.acquire());
    auto task = std::async(std::launch::async, [&] {
        return account::run_resource_download_task(limiter, {}, request("/files/a.zip"), target);
    });
    ASSERT_EQ(waiting.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(site_.requests().empty());
    held.pop_back();
    ASSERT_EQ(task.wait_for(30s), std::future_status::ready);
    const auto record = task.get();
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(site_.requests().size(), 1u);
}

TEST_F(ResourceDownload, PrivateRedirectDeliversTheBodyAndItsUrlIsTheSource) {
    site_.reply("/files/r", Reply(302, "", "", "/api/private-download/x1.y2").with_header("X-Vantorel-Download-Task", "t1"));
    site_.reply("/api/private-download/x1.y2", Reply(200, "application/octet-stream", "BODY"));
    set_token("   ");
    const auto record = download(request("/files/r", "Rock", "模型", "obj"));
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->source_url, site + "/api/private-download/x1.y2");
    EXPECT_EQ(record->file_path, (resources() / "模型" / "x1.y2").string());
    const auto requests = site_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);  // blank cached token
    EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);
    EXPECT_EQ(requests[1].header("X-Vantorel-Download-Task"), "t1");
}

TEST_F(ResourceDownload, WithoutLengthEveryEventHasPercentZeroUntilTheLast) {
    Reply reply(200, "application/octet-stream", std::string(300000, 'z'));
    reply.chunked = true;
    site_.reply("/files/big.bin", reply);
    const auto record = download(request("/files/big.bin"));
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->file_size, 300000u);
    ASSERT_GE(events_.size(), 2u);
    for (std::size_t i = 0; i + 1 < events_.size(); ++i) {
        EXPECT_EQ(events_[i].percent, 0);
        EXPECT_EQ(events_[i].total, std::nullopt);
    }
    EXPECT_EQ(events_.back(), (DownloadProgress{"res-1", 300000, std::nullopt, 100}));
}

TEST_F(ResourceDownload, StalledBodyEndsWithTheClientsTimeOutAndNoFile) {
    Reply stalled(200, "application/zip", "partial");
    stalled.announced = 1000;
    stalled.stall = true;
    site_.reply("/files/stalled.zip", stalled);
    account::ScopedWebApiClient quick(site_.client(std::chrono::milliseconds(300)));
    const auto record = download(request("/files/stalled.zip"));
    ASSERT_FALSE(record);
    EXPECT_TRUE(record.error().starts_with("读取资源文件失败：")) << record.error();
    EXPECT_TRUE(files_under(library_.library_root()).empty());
}

TEST(ResourceNames, NormalizedExtension) {
    EXPECT_EQ(account::normalized_file_extension(" .ZIP "), "zip");
    EXPECT_EQ(account::normalized_file_extension("..  Fbx"), "fbx");
    EXPECT_EQ(account::normalized_file_extension("abcdefghij"), "abcdefghij");
    EXPECT_EQ(account::normalized_file_extension("abcdefghijk"), "");
    EXPECT_EQ(account::normalized_file_extension("tar-gz"), "");
    EXPECT_EQ(account::normalized_file_extension("贴图"), "");
    EXPECT_EQ(account::normalized_file_extension(" . "), "");
}

TEST_F(ResourceDownload, CommandAnswersTheRecordAndSendsProgressToTheCallingWindow) {
    site_.reply("/files/c.zip", Reply(200, "application/zip", "CMD"));
    vantorel::test::CommandRunner runner(account::register_commands);
    const auto answer = runner.call("download_resource_file",
                                    {{"url", site + "/files/c.zip"}, {"token", ""}, {"resourceId", "r9"},
                                     {"slug", "s"}, {"title", "C"}, {"category", "模型"}, {"fileType", "zip"},
                                     {"fileSize", 0}});
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto record = nlohmann::json::parse(answer.text);
    EXPECT_EQ(record["importMode"], "managed");
    EXPECT_EQ(record["fileSize"], 3);
    const auto events = runner.shell()->targeted_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().target, "main");
    EXPECT_EQ(events.back().name, "resource-download-progress");
    EXPECT_EQ(nlohmann::json::parse(events.back().payload),
              nlohmann::json::parse(R"({"id":"r9","downloaded":3,"total":3,"percent":100})"));
}

}  // namespace resource_download_test
