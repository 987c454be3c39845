#include "dcc/blender_release_install.hpp"

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "dcc/blender_installations.hpp"
#include "dcc/blender_releases.hpp"
#include "dcc/fake_release_site.hpp"
#include "dcc/register_commands.hpp"
#include "platform/known_folders.hpp"
#include "support/command_runner.hpp"
#include "support/config_sandbox.hpp"
#include "support/eventually.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::dcc;
using vantorel::test::FakeReleaseSite;
using vantorel::test::FakeReply;
namespace fs = std::filesystem;

constexpr const char* package_name = "blender-4.2.3-linux-x64.tar.xz";
constexpr const char* package_path = "/release/Blender4.2/blender-4.2.3-linux-x64.tar.xz";
constexpr const char* checksum_path = "/release/Blender4.2/blender-4.2.3.sha256";

std::string package_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return bytes;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A private home, data and configuration folder, the fake site with a recording launcher and a
// clock the test moves, and the 4.2.3 release published with a correct checksum file.
class BlenderInstall : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox_.env().set("XDG_DATA_HOME", (sandbox_.root() / "data").string());
        publish(package_bytes(300000));
        site_ = std::make_unique<ScopedBlenderReleaseSite>(site());
    }

    BlenderReleaseSite site() {
        auto site = server_.site();
        site.now = [this] {
            std::lock_guard lock(mutex_);
            now_ += step_;
            return now_;
        };
        site.unpack = [this](const BlenderUnpackRequest& request) -> std::expected<fs::path, std::string> {
            std::lock_guard lock(mutex_);
            unpacks_.push_back(request);
            return request.programs_folder / "blender-4.2.3-linux-x64";
        };
        return site;
    }

    void publish(std::string body, FakeReply::Body kind = FakeReply::Body::sized) {
        body_ = body;
        server_.set("/release/Blender4.2/", FakeReleaseSite::listing({package_name, "blender-4.2.0-linux-x64.tar.xz"}));
        server_.set(checksum_path, base::bytes_sha256_hex(body) + "  " + package_name + "\n");
        server_.set(package_path, FakeReply::of(std::move(body), kind));
    }

    std::expected<BlenderInstallOutcome, std::string> install(std::string_view version = "4.2.3") {
        const BlenderProgressSink emit = [this](const DownloadProgress& progress) {
            std::lock_guard lock(mutex_);
            events_.push_back(progress);
        };
        return download_and_install_blender(emit, version);
    }

    fs::path folder() const { return base::updates_dir_under(base::manager_root_directory()) / "blender"; }

    // The names in the package folder.
    std::vector<std::string> stored() const {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder(), error)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    long package_requests() const {
        const auto log = server_.requests();
        return std::count(log.begin(), log.end(), package_path);
    }

    test::ConfigSandbox sandbox_;
    FakeReleaseSite server_{sandbox_.root() / "site.pem"};
    std::unique_ptr<ScopedBlenderReleaseSite> site_;
    std::string body_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point now_{};
    std::chrono::milliseconds step_{0};
    std::vector<BlenderUnpackRequest> unpacks_;
    std::vector<DownloadProgress> events_;
};

TEST_F(BlenderInstall, DownloadsChecksAndUnpacks) {
    const auto outcome = install();
    ASSERT_TRUE(outcome) << outcome.error();
    const fs::path package = folder() / package_name;
    EXPECT_EQ(outcome->version, "4.2.3");
    EXPECT_EQ(outcome->installer_path, package.string());
    EXPECT_EQ(read_file(package), body_);
    EXPECT_EQ(stored(), std::vector<std::string>{package_name});  // no marker, no partial file

    ASSERT_EQ(unpacks_.size(), 1u);
    EXPECT_EQ(unpacks_[0].package, package);
    EXPECT_EQ(unpacks_[0].version, "4.2.3");
    EXPECT_EQ(unpacks_[0].series, "4.2");
    EXPECT_EQ(unpacks_[0].extractor, fs::path("/usr/bin/bsdtar"));
    EXPECT_EQ(unpacks_[0].programs_folder, platform::user_programs_dir());
    EXPECT_TRUE(platform::user_programs_dir().string().starts_with(sandbox_.root().string()));

    // The clock never moved: the first piece's event (150 ms "ago") and the final one.
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[0].id, "4.2.3");
    EXPECT_EQ(events_[0].total, std::optional<std::uint64_t>(body_.size()));
    EXPECT_EQ(events_[1], (DownloadProgress{"4.2.3", body_.size(), body_.size(), 100}));
}

TEST_F(BlenderInstall, EventsOnlyWhenTheIntervalPassedAndThePercentageChanged) {
    step_ = std::chrono::milliseconds(200);
    publish(package_bytes(3000000));
    ASSERT_TRUE(install());
    ASSERT_GE(events_.size(), 2u);
    for (std::size_t i = 1; i + 1 < events_.size(); ++i) {
        EXPECT_NE(events_[i].percent, events_[i - 1].percent);
        EXPECT_LE(events_[i].downloaded, body_.size());
    }
    EXPECT_EQ(events_.back(), (DownloadProgress{"4.2.3", body_.size(), body_.size(), 100}));
}

TEST_F(BlenderInstall, WithoutAStatedLengthOneEventAtZeroThenTheEnd) {
    publish(package_bytes(200000), FakeReply::Body::chunked);
    ASSERT_TRUE(install());
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[0].percent, 0);
    EXPECT_EQ(events_[0].total, std::nullopt);
    EXPECT_EQ(events_[1], (DownloadProgress{"4.2.3", body_.size(), std::nullopt, 100}));
}

TEST_F(BlenderInstall, IntactEarlierPackageIsReusedChangedOneIsKept) {
    ASSERT_TRUE(install());
    events_.clear();
    unpacks_.clear();
    const auto again = install();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(package_requests(), 1);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0], (DownloadProgress{"4.2.3", body_.size(), body_.size(), 100}));
    ASSERT_EQ(unpacks_.size(), 1u);
    EXPECT_EQ(unpacks_[0].package, folder() / package_name);

    // A changed earlier package stays; the new download takes the next free name.
    std::ofstream(folder() / package_name, std::ios::binary | std::ios::trunc) << "changed";
    const auto third = install();
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(read_file(folder() / package_name), "changed");
    EXPECT_EQ(third->installer_path, (folder() / "blender-4.2.3-linux-x64.tar-2.xz").string());
    EXPECT_EQ(read_file(third->installer_path), body_);
    EXPECT_EQ(package_requests(), 2);
}

TEST_F(BlenderInstall, RequestAndChecksumFailures) {
    const auto checksum = [](const std::string& line) { return line + "\n"; };
    const std::string good = base::bytes_sha256_hex(body_);
    const struct {
        std::string version;
        std::optional<std::string> checksums;
        std::string message;
    } cases[] = {
        {"4.2", std::nullopt, "Blender 安装版本格式无效。"},
        {"04.2.3", std::nullopt, "Blender 官网没有找到 04.2.3 的 Linux x64 安装包。"},
        {"4.2.3", checksum(good + " *" + package_name), "Blender 官方校验文件中缺少当前安装包。"},
        {"4.2.3", checksum(good + "  BLENDER-4.2.3-LINUX-X64.TAR.XZ"), "Blender 官方校验文件中缺少当前安装包。"},
        {"4.2.3", checksum(good.substr(1) + "  " + package_name) + good + "  " + package_name + "\n",
         "Blender 官方校验文件中缺少当前安装包。"},
        {"4.2.3", checksum(std::string(64, 'a') + "  " + package_name), "Blender 安装包 SHA-256 校验失败，已停止安装。"},
    };
    for (const auto& c : cases) {
        if (c.checksums) server_.set(checksum_path, *c.checksums);
        EXPECT_EQ(install(c.version).error(), c.message) << c.version;
        EXPECT_TRUE(stored().empty()) << c.version;
    }
    const auto log = server_.requests();
    EXPECT_EQ(std::count(log.begin(), log.end(), "/release/Blender4.2/"), 5);  // not for "4.2"
    EXPECT_TRUE(unpacks_.empty());
}

TEST_F(BlenderInstall, SizeLimitAndBrokenTransfersLeaveNothing) {
    {
        auto limited = site();
        limited.package_size_cap = body_.size();
        ScopedBlenderReleaseSite at_limit(limited);
        const auto accepted = install();
        ASSERT_TRUE(accepted) << accepted.error();
        fs::remove_all(folder());
    }

    const struct {
        FakeReply::Body kind;
        std::uint64_t cap;
        std::string message_start;
    } cases[] = {
        {FakeReply::Body::sized, body_.size() - 1, "Blender 安装包超过 1 GB，已停止下载。"},
        {FakeReply::Body::chunked, body_.size() - 1, "Blender 安装包超过 1 GB，已停止下载。"},
        {FakeReply::Body::cut_midway, blender_package_size_limit, "读取 Blender 安装包失败："},
    };
    for (const auto& c : cases) {
        auto site_case = site();
        site_case.package_size_cap = c.cap;
        ScopedBlenderReleaseSite scoped(site_case);
        server_.set(package_path, FakeReply::of(body_, c.kind));
        const auto outcome = install();
        ASSERT_FALSE(outcome);
        EXPECT_TRUE(outcome.error().starts_with(c.message_start)) << outcome.error();
        EXPECT_TRUE(stored().empty());
    }
    // A stated length that the body never reaches.
    server_.set(package_path, FakeReply::of(body_, FakeReply::Body::lying, body_.size() + 10));
    const auto lying = install();
    EXPECT_TRUE(lying.error().starts_with("读取 Blender 安装包失败：")) << lying.error();
    EXPECT_TRUE(stored().empty());
}

TEST_F(BlenderInstall, StatusFailure) {
    server_.set(package_path, FakeReply::status_only(404));
    EXPECT_EQ(install().error(), "下载 Blender 安装包失败：404 Not Found");
    EXPECT_TRUE(stored().empty());
    EXPECT_TRUE(unpacks_.empty());
}

TEST_F(BlenderInstall, HeldMigrationAndUnusableLimiterStopBeforeAnyRequest) {
    set_library_access_gate([]() -> std::expected<LibraryAccessHold, std::string> {
        return std::unexpected(std::string("资料目录正在迁移，请完成后重试。"));
    });
    EXPECT_EQ(install().error(), "资料目录正在迁移，请完成后重试。");
    set_library_access_gate(nullptr);

    base::NetworkTaskLimiter limiter;
    limiter.poison_for_test();
    EXPECT_EQ(install_blender_release(limiter, nullptr, "4.2.3").error(), "后台网络任务调度器不可用");
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(BlenderInstall, CommandAnswersTheRecordAfterTheUnpacking) {
    test::CommandRunner runner([](commands::CommandRegistry& registry) { dcc::register_commands(registry); });
    const auto answer = runner.call("install_blender_version", {{"version", " 4.2.3 "}});
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(nlohmann::json::parse(answer.text),
              (nlohmann::json{{"version", "4.2.3"}, {"installerPath", (folder() / package_name).string()}}));
    const auto events = runner.shell()->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, blender_download_progress_event);
}

// The real archiver on packages built here, in the programs folder of the sandbox.
class BlenderUnpack : public BlenderInstall {
protected:
    // A release archive: blender-4.2.3-linux-x64/{blender, 4.2/datafiles, lib/data.bin}, its
    // blender answering `version_line` to --version; `noise` incompressible bytes make it large.
    std::string archive(const std::string& version_line = "Blender 4.2.3", std::size_t noise = 1 << 20) {
        const fs::path source = sandbox_.root() / "source";
        fs::remove_all(source);
        const fs::path build = source / "blender-4.2.3-linux-x64";
        fs::create_directories(build / "4.2" / "datafiles");
        fs::create_directories(build / "lib");
        std::ofstream(build / "blender") << "#!/bin/sh\necho '" << version_line << "'\n";
        fs::permissions(build / "blender", fs::perms::owner_all);
        std::ofstream(build / "lib" / "data.bin", std::ios::binary) << random_bytes(noise);
        const fs::path made = sandbox_.root() / package_name;
        fs::remove(made);
        EXPECT_EQ(std::system(("/usr/bin/bsdtar -cJf '" + made.string() + "' -C '" + source.string() +
                               "' blender-4.2.3-linux-x64")
                                  .c_str()),
                  0);
        return read_file(made);
    }
    static std::string random_bytes(std::size_t size) {
        std::string bytes(size, '\0');
        std::uint64_t state = 88172645463325252ull;
        for (auto& byte : bytes) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            byte = static_cast<char>(state & 0xff);
        }
        return bytes;
    }
    void use_real_unpacking(const fs::path& extractor = "/usr/bin/bsdtar") {
        auto real = site();
        real.unpack = unpack_blender_package;
        real.extractor = extractor;
        scoped_.reset();  // the earlier site goes first, so that it cannot put its own back over this one
        scoped_ = std::make_unique<ScopedBlenderReleaseSite>(real);
    }
    // What the programs folder holds, hidden unpacking folders included.
    std::vector<std::string> programs() const {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(platform::user_programs_dir(), error))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path build() const { return platform::user_programs_dir() / "blender-4.2.3-linux-x64"; }

    std::unique_ptr<ScopedBlenderReleaseSite> scoped_;
};

TEST_F(BlenderUnpack, TheAnswerComesWithOneCheckedFolderThatDetectionFinds) {
    publish(archive());
    use_real_unpacking();
    BlenderSearchPlaces places;
    places.unpack_roots = {platform::user_programs_dir()};
    set_blender_search_places(places);
    test::CommandRunner runner([](commands::CommandRegistry& registry) { dcc::register_commands(registry); });
    const auto answer = runner.call("install_blender_version", {{"version", "4.2.3"}});
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(programs(), std::vector<std::string>{"blender-4.2.3-linux-x64"});
    EXPECT_TRUE(fs::is_regular_file(build() / "lib" / "data.bin"));
    const auto detected = runner.call("detect_blender_installs", {{"refresh", true}});
    set_blender_search_places(std::nullopt);
    ASSERT_TRUE(detected.ok) << detected.text;
    const auto listed = nlohmann::json::parse(detected.text);
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["version"], "4.2");
    EXPECT_EQ(listed[0]["executable"], (build() / "blender").string());

    // The progress goes on through the unpacking: after the download's 100 % the unpacking's own
    // events, the last one at 100 % of the archive.
    std::vector<DownloadProgress> progress;
    for (const auto& event : runner.shell()->events())
        if (event.name == blender_download_progress_event)
        {
            const auto j = nlohmann::json::parse(event.payload);
            progress.push_back({j["id"], j["downloaded"],
                                j["total"].is_null() ? std::nullopt : std::optional<std::uint64_t>(j["total"]), j["percent"]});
        }
    const auto downloaded = std::ranges::find_if(progress, [](const DownloadProgress& p) { return p.percent == 100; });
    ASSERT_NE(downloaded, progress.end());
    ASSERT_GT(progress.end() - downloaded, 1);
    EXPECT_EQ(progress.back(), (DownloadProgress{"4.2.3", body_.size(), body_.size(), 100}));

    // Installing it again finds the checked folder in place and unpacks nothing.
    ASSERT_TRUE(install());
    EXPECT_EQ(programs(), std::vector<std::string>{"blender-4.2.3-linux-x64"});
}

TEST_F(BlenderUnpack, AFailedUnpackingAnswersItsCauseAndLeavesNothing) {
    const std::string good = archive();
    const fs::path full_disk = sandbox_.root() / "full-disk-bsdtar";
    // Writes part of the build, then fails as bsdtar does on a full disk.
    std::ofstream(full_disk) << "#!/bin/sh\nwhile [ \"$1\" != -C ]; do shift; done\nmkdir -p \"$2/blender-4.2.3-linux-x64/lib\"\n"
                                "echo part > \"$2/blender-4.2.3-linux-x64/lib/data.bin\"\n"
                                "echo 'bsdtar: blender-4.2.3-linux-x64/lib/data.bin: Write failed: No space left on device' >&2\n"
                                "echo 'bsdtar: Error exit delayed from previous errors.' >&2\nexit 1\n";
    fs::permissions(full_disk, fs::perms::owner_all);
    struct Case {
        const char* name;
        std::string package;
        fs::path extractor;
        std::string message_start;
    };
    const Case cases[] = {
        {"a truncated archive", good.substr(0, good.size() / 2), "/usr/bin/bsdtar", "解压 Blender 安装包失败："},
        {"a full disk", good, full_disk, "解压 Blender 安装包失败：磁盘空间不足（No space left on device）"},
        {"no extractor", good, "/nonexistent/bsdtar", "解压 Blender 安装包失败：找不到解压程序 /nonexistent/bsdtar"},
        {"a build that does not answer its version", archive("Blender 4.1.0"), "/usr/bin/bsdtar",
         "解压 Blender 安装包失败：解压出的 blender 没有答出版本 4.2"},
        {"not an archive", package_bytes(5000), "/usr/bin/bsdtar", "解压 Blender 安装包失败："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        publish(c.package);
        use_real_unpacking(c.extractor);
        const auto outcome = install();
        ASSERT_FALSE(outcome);
        EXPECT_TRUE(outcome.error().starts_with(c.message_start)) << outcome.error();
        EXPECT_GT(outcome.error().size(), std::string_view("解压 Blender 安装包失败：").size()) << outcome.error();
        EXPECT_TRUE(programs().empty()) << programs().front();
    }
}

TEST_F(BlenderUnpack, AFolderInTheWayIsNeitherUsedNorReplaced) {
    fs::create_directories(build());
    std::ofstream(build() / "blender") << "mine";
    publish(archive());
    use_real_unpacking();
    const auto outcome = install();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "解压 Blender 安装包失败：" + build().string() + " 已存在，且不是可用的 Blender 4.2");
    EXPECT_EQ(programs(), std::vector<std::string>{"blender-4.2.3-linux-x64"});
    EXPECT_EQ(read_file(build() / "blender"), "mine");
}

}  // namespace
