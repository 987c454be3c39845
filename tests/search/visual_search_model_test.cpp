#include "search/visual_search_model.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "base/file_utils.hpp"
#include "library/library_access.hpp"
#include "support/config_sandbox.hpp"
#include "support/local_http_server.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel::search {
namespace {

namespace fs = std::filesystem;
using test::ConfigSandbox;
using test::Gate;
using test::LocalHttpServer;
using test::ScratchDir;
using test::TestCertificate;

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

const std::string model_file_name = "clip-vit-b32-vision.onnx";

// The maker's web host over TLS on loopback, serving what the test says at the model's path.
class ModelDownload : public ::testing::Test {
protected:
    ModelDownload() : certificate_(scratch_.root() / "authority.pem") {}

    void SetUp() override {
        served_ = read_bytes(fs::path(VANTOREL_TEST_FIXTURES) / "models" / "tiny-embedding.onnx");
        ASSERT_FALSE(served_.empty());
        auto server = certificate_.make_server();
        server->Get("/downloads/models/clip-vit-b32-vision-1.onnx",
                    [this](const httplib::Request&, httplib::Response& res) {
                        ++requests_;
                        if (hold_) {
                            arrived_.open();
                            release_.wait_for(std::chrono::seconds(30));
                        }
                        res.status = status_;
                        if (chunked_) {
                            res.set_chunked_content_provider(
                                "application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
                                    const std::size_t n = std::min<std::size_t>(65536, served_.size() - offset);
                                    if (n == 0) {
                                        sink.done();
                                        return true;
                                    }
                                    return sink.write(served_.data() + offset, n);
                                });
                        } else {
                            res.set_content(served_, "application/octet-stream");
                        }
                    });
        server_ = std::make_unique<LocalHttpServer>(std::move(server), true);
        config_.expected_size = served_.size();
        config_.expected_sha256 = base::bytes_sha256_hex(served_);
        config_.web_host = "localhost:" + std::to_string(server_->port());
        config_.download_client = [pem = certificate_.pem_file().string()] {
            auto settings = base::shared_download_http_client_settings();
            settings.ca_file = pem;
            return base::HttpClient::build(settings);
        };
    }

    std::expected<VisualSearchModelStatus, std::string> install() {
        ScopedVisualSearchModelConfig scoped(config_);
        return install_visual_search_model(download_lock_);
    }

    fs::path model_folder() const { return sandbox_.config_dir() / "models"; }
    fs::path model_path() const { return model_folder() / model_file_name; }

    ConfigSandbox sandbox_;
    ScratchDir scratch_;
    TestCertificate certificate_;
    std::string served_;
    VisualSearchModelConfig config_;
    Guarded<std::monostate> download_lock_;
    std::atomic<int> requests_{0};
    int status_ = 200;
    bool chunked_ = false;
    bool hold_ = false;
    Gate arrived_;
    Gate release_;
    std::unique_ptr<LocalHttpServer> server_;  // stopped first
};

TEST_F(ModelDownload, StatusCountsOnlyARegularFileOfTheExpectedSize) {
    ScopedVisualSearchModelConfig scoped(config_);
    EXPECT_EQ(visual_search_model_path(), model_path());
    const auto status = visual_search_model_status();
    EXPECT_FALSE(status.installed);
    EXPECT_EQ(status.download_bytes, served_.size());
    EXPECT_EQ(status.model_version, "clip-vit-b32-vision-1");

    fs::create_directories(model_path());
    EXPECT_FALSE(visual_search_model_status().installed) << "a folder at the model path";
    fs::remove(model_path());

    write_bytes(model_path(), served_ + "x");
    EXPECT_FALSE(visual_search_model_status().installed) << "another size";

    write_bytes(model_path(), std::string(served_.size(), 'z'));
    EXPECT_TRUE(visual_search_model_status().installed) << "the same size, other content";
}

TEST_F(ModelDownload, AnInstalledModelIsAnsweredWithoutARequest) {
    write_bytes(model_path(), std::string(served_.size(), 'z'));
    const auto status = install();
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->installed);
    EXPECT_EQ(requests_.load(), 0);
    EXPECT_EQ(read_bytes(model_path()), std::string(served_.size(), 'z'));
}

TEST_F(ModelDownload, TheServedBytesBecomeTheModelFileInPlaceOfAnOlderOne) {
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with length");
        chunked_ = chunked;
        write_bytes(model_path(), "an older model of another size");
        const auto status = install();
        ASSERT_TRUE(status) << status.error();
        EXPECT_TRUE(status->installed);
        EXPECT_EQ(read_bytes(model_path()), served_);
        EXPECT_EQ(names_in(model_folder()), std::set<std::string>{model_file_name}) << "no marker or partial file";
    }
}

TEST_F(ModelDownload, FailuresKeepTheOlderModelAndLeaveNothingBehind) {
    struct Case {
        const char* name;
        int status = 200;
        bool chunked = false;
        std::uint64_t ceiling = 402'653'184;
        std::uint64_t served_size = 0;  // 0: the fixture
        std::uint64_t expected_size = 0;  // 0: what is served
        bool other_digest = false;
        std::string message;
    };
    const std::string too_large = "智能搜图 AI 组件文件超过安全大小限制";
    const std::vector<Case> cases = {
        {"404", 404, false, 402'653'184, 0, 0, false, "下载智能搜图 AI 组件失败：服务器返回 HTTP 404 Not Found"},
        {"599", 599, false, 402'653'184, 0, 0, false,
         "下载智能搜图 AI 组件失败：服务器返回 HTTP 599 <unknown status code>"},
        {"announced above the ceiling", 200, false, 1'048'576, 2'097'152, 0, false, too_large},
        {"chunked past the ceiling", 200, true, 1'048'576, 2'097'152, 0, false, too_large},
        {"other size", 200, false, 402'653'184, 13'107'200, 351'686'194, false,
         "智能搜图 AI 组件大小校验失败：期望 335 MB，实际 12.5 MB"},
        {"other digest", 200, false, 402'653'184, 0, 0, true, "智能搜图 AI 组件 SHA-256 校验失败，已丢弃下载文件"},
    };
    const std::string fixture = served_;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        status_ = c.status;
        chunked_ = c.chunked;
        served_ = c.served_size ? std::string(c.served_size, 'b') : fixture;
        config_.size_ceiling = c.ceiling;
        config_.expected_size = c.expected_size ? c.expected_size : served_.size();
        config_.expected_sha256 = c.other_digest ? std::string(64, 'a') : base::bytes_sha256_hex(served_);
        write_bytes(model_path(), "an older model");

        const auto status = install();
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), c.message);
        EXPECT_EQ(read_bytes(model_path()), "an older model");
        EXPECT_EQ(names_in(model_folder()), std::set<std::string>{model_file_name});
    }
}

TEST_F(ModelDownload, TheDigestIsComparedWithoutRegardToCase) {
    for (auto& c : config_.expected_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto status = install();
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->installed);
}

TEST_F(ModelDownload, ABuildWithoutTheDigestRefusesTheDownload) {
    config_.expected_sha256.clear();
    const auto status = install();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "智能搜图 AI 组件 SHA-256 校验失败，已丢弃下载文件");
    EXPECT_FALSE(fs::exists(model_path()));
}

TEST_F(ModelDownload, TwoDownloadsTogetherMakeOneRequest) {
    hold_ = true;
    auto first = std::async(std::launch::async, [this] { return install(); });
    ASSERT_TRUE(arrived_.wait_for(std::chrono::seconds(30)));
    auto second = std::async(std::launch::async, [this] { return install(); });
    release_.open();
    for (auto* f : {&first, &second}) {
        const auto status = f->get();
        ASSERT_TRUE(status) << status.error();
        EXPECT_TRUE(status->installed);
    }
    EXPECT_EQ(requests_.load(), 1);
}

TEST_F(ModelDownload, RefusalsBeforeAnyRequest) {
    {
        SCOPED_TRACE("poisoned download lock");
        Guarded<std::monostate> poisoned;
        poisoned.poison_for_test();
        ScopedVisualSearchModelConfig scoped(config_);
        const auto status = install_visual_search_model(poisoned);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), "智能搜图组件正在下载，请稍后重试。");
    }
    {
        SCOPED_TRACE("root migration");
        auto migration = library::library_migration_lock().try_lock();
        ASSERT_TRUE(migration);
        const auto status = install();
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), "资料目录正在迁移，请完成后重试。");
    }
    {
        SCOPED_TRACE("a file where the model folder should be");
        write_bytes(model_folder(), "not a folder");
        const auto status = install();
        ASSERT_FALSE(status);
        EXPECT_TRUE(status.error().starts_with("创建智能搜图缓存目录失败：")) << status.error();
        EXPECT_GT(status.error().size(), std::string("创建智能搜图缓存目录失败：").size());
    }
    EXPECT_EQ(requests_.load(), 0);
}

}  // namespace
}  // namespace vantorel::search
