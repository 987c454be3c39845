/*
 * Checks the status, download, verification and replacement of the image search model. The fixture
 * runs a TLS server on loopback and prepares a configuration that points to it. Tests first adjust
 * the members the handlers read, such as the status and the served bytes, or the configuration,
 * and then install. They judge the outcome by the returned status or message, by what remains in
 * the model folder and, where it matters, by how many requests arrived.
 */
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
#include "library/store/library_access.hpp"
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

// A file that cannot be opened reads as an empty string, with no error raised.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The set makes comparisons independent of directory order. The iterator throws if the folder does
// not exist, so callers must know that it does.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

const std::string model_file_name = "clip-vit-b32-vision.onnx";

// The maker's web host over TLS on loopback, serving what the test says at the model's path.
class ModelDownload : public ::testing::Test {
protected:
    // Members are built in the order of their declaration, so scratch_ must stay above
    // certificate_, which takes its path from it.
    ModelDownload() : certificate_(scratch_.root() / "authority.pem") {}

    void SetUp() override {
        served_ = read_bytes(fs::path(VANTOREL_TEST_FIXTURES) / "models" / "tiny-embedding.onnx");
        // Stops here if the fixture file was not found, before a size and digest are derived from
        // nothing.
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
                            // A chunked response announces no length, so the client learns the
                            // size only by counting what arrives.
                            res.set_chunked_content_provider(
                                "application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
                                    // The offset is the number of bytes already sent, so this is
                                    // the rest of the body, capped at 64 KiB. Zero means that the
                                    // whole body is out: 2,097,152 bytes take 32 full blocks and
                                    // then a final call that ends the response.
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
        // A fixed revision of the published file, answered as the publisher does: a redirect to
        // the storage that holds the bytes.
        server->Get(pinned_path, [this](const httplib::Request&, httplib::Response& res) {
            // Counted apart from requests_, so a test can tell the redirect from the request that
            // follows it.
            ++pinned_requests_;
            res.set_redirect("/downloads/models/clip-vit-b32-vision-1.onnx", 302);
        });
        // A body far larger than expected, counting what the server managed to send.
        server->Get("/oversized.onnx", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [this](std::size_t offset, httplib::DataSink& sink) {
                                                 if (offset >= oversized_body) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 // A failed write means the client has gone.
                                                 // Returning false ends the response, and the block
                                                 // is left out of the count.
                                                 if (!sink.write(block_.data(), block_.size())) return false;
                                                 oversized_sent_ = offset + block_.size();
                                                 return true;
                                             });
        });
        server_ = std::make_unique<LocalHttpServer>(std::move(server), true);
        // Size and digest describe the bytes served at this point, so a test that replaces served_
        // must set both again.
        config_.expected_size = served_.size();
        config_.expected_sha256 = base::bytes_sha256_hex(served_);
        config_.web_host = "localhost:" + std::to_string(server_->port());
        // The client keeps the shared download settings except for the authority file, without
        // which it would reject the test certificate. The path is captured by value.
        config_.download_client = [pem = certificate_.pem_file().string()] {
            auto settings = base::shared_download_http_client_settings();
            settings.ca_file = pem;
            return base::HttpClient::build(settings);
        };
    }

    // The configuration is put in place for this call only, so changes to config_ must be made
    // before it.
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
    static constexpr const char* pinned_path = "/Qdrant/clip-ViT-B-32-vision/resolve/0123abcd/model.onnx";
    std::atomic<int> pinned_requests_{0};
    // 67,108,864 bytes, exactly 1,024 blocks of block_, so the offset lands on this value when the
    // whole body has been sent.
    static constexpr std::size_t oversized_body = 64u << 20;
    const std::string block_ = std::string(65536, 'b');
    std::atomic<std::size_t> oversized_sent_{0};
    // The handlers use the members above through this. Members are destroyed in reverse order, so
    // whatever a handler touches must be declared before the server.
    std::unique_ptr<LocalHttpServer> server_;  // stopped first
};

TEST_F(ModelDownload, StatusCountsOnlyARegularFileOfTheExpectedSize) {
    ScopedVisualSearchModelConfig scoped(config_);
    EXPECT_EQ(visual_search_model_path(), model_path());
    const auto status = visual_search_model_status();
    EXPECT_FALSE(status.installed);
    EXPECT_EQ(status.download_bytes, served_.size());
    EXPECT_EQ(status.model_version, "clip-vit-b32-vision-1");

    // Creates a folder at the path of the model file itself, along with the models folder that the
    // later writes need.
    fs::create_directories(model_path());
    EXPECT_FALSE(visual_search_model_status().installed) << "a folder at the model path";
    fs::remove(model_path());

    write_bytes(model_path(), served_ + "x");
    EXPECT_FALSE(visual_search_model_status().installed) << "another size";

    // The status goes by size and does not compare the digest, so these bytes count as installed
    // although they are not the model.
    write_bytes(model_path(), std::string(served_.size(), 'z'));
    EXPECT_TRUE(visual_search_model_status().installed) << "the same size, other content";
}

TEST_F(ModelDownload, AnInstalledModelIsAnsweredWithoutARequest) {
    // These bytes have the expected size but the wrong digest. That they survive with no request
    // made shows that an existing file is accepted by its size.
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
        // The size must differ from the expected one, or install() would accept this file and
        // download nothing.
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
    // Each case isolates one cause. Where the ceiling is 1,048,576, the 2,097,152 bytes served are
    // also the expected size, so only the ceiling can refuse them. In the size case 13,107,200 /
    // 1,048,576 is 12.5, and 351,686,194 comes to about 335.4, which is shown as 335.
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
    // The loop overwrites served_, so cases without a size of their own take the fixture back from
    // this copy.
    const std::string fixture = served_;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        status_ = c.status;
        chunked_ = c.chunked;
        served_ = c.served_size ? std::string(c.served_size, 'b') : fixture;
        config_.size_ceiling = c.ceiling;
        config_.expected_size = c.expected_size ? c.expected_size : served_.size();
        // Sixty-four letters "a" form a well-formed digest, so the download goes ahead and fails
        // only when the content is compared.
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
    // The cast to unsigned char is needed because toupper is undefined for negative values. Digits
    // stay as they are, so only the letters a to f change.
    for (auto& c : config_.expected_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto status = install();
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->installed);
}

TEST_F(ModelDownload, ABuildThatCannotVerifyTheFileRefusesBeforeAnyRequest) {
    const std::string refusal = "此版本缺少智能搜图 AI 组件的 SHA-256 校验值，无法校验下载的文件，因此不能下载。";
    const std::string valid = config_.expected_sha256;
    // In order: no digest, one of 63 characters, one of 65, and two of the right length that are
    // not hexadecimal, ending in "g" or made up of spaces.
    for (const std::string& digest : {std::string(), valid.substr(1), valid + "0", std::string(63, 'a') + "g",
                                     std::string(64, ' ')}) {
        SCOPED_TRACE("digest setting \"" + digest + "\"");
        config_.expected_sha256 = digest;
        {
            // The inner scope ends this configuration before install() puts its own in place.
            ScopedVisualSearchModelConfig scoped(config_);
            const auto status = visual_search_model_status();
            EXPECT_FALSE(status.installed);
            EXPECT_EQ(status.unavailable_reason, refusal);
        }
        const auto status = install();
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), refusal);
        EXPECT_FALSE(fs::exists(model_path()));
        // A refused install may or may not create the folder. Its existence is tested first
        // because listing a missing folder throws.
        EXPECT_TRUE(!fs::exists(model_folder()) || names_in(model_folder()).empty()) << "no marker or partial file";
    }
    // Covers all five digests, as the counter is not reset between rounds.
    EXPECT_EQ(requests_.load(), 0);

    // A model that is there already stays usable: it needs no download.
    write_bytes(model_path(), std::string(served_.size(), 'z'));
    // The configuration still holds the last unusable digest, the 64 spaces, so this shows that an
    // installed file is accepted before the digest matters.
    const auto status = install();
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->installed);
    EXPECT_FALSE(status->unavailable_reason);
    EXPECT_EQ(requests_.load(), 0);
}

// Runs without the fixture, so it examines the configuration the build itself carries and contacts
// no server.
TEST(VisualSearchModelBuild, TheBuildCarriesAnAddressAndADigestItCanVerify) {
    const auto config = visual_search_model_config();
    EXPECT_FALSE(visual_search_model_unverifiable(*config)) << "the build's digest: " << config->expected_sha256;
    EXPECT_TRUE(visual_search_model_url(*config).starts_with("https://")) << visual_search_model_url(*config);
    EXPECT_GT(config->expected_size, 0u);
    // An expected size at or above the ceiling would leave no room between a correct file and one
    // refused as too large.
    EXPECT_LT(config->expected_size, config->size_ceiling);
}

TEST_F(ModelDownload, ThePublishedAddressIsFollowedThroughItsRedirect) {
    config_.download_url = "https://localhost:" + std::to_string(server_->port()) + pinned_path;
    // The reserved .invalid domain never resolves, so the install can succeed only if download_url
    // is used in place of this host.
    config_.web_host = "unused.invalid";
    const auto status = install();
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->installed);
    EXPECT_EQ(pinned_requests_.load(), 1);
    // The single request here is the one made by following the redirect.
    EXPECT_EQ(requests_.load(), 1);
    EXPECT_EQ(read_bytes(model_path()), served_);
}

TEST_F(ModelDownload, ABodyThatGrowsPastTheExpectedSizeIsCutOffEarly) {
    // 64 MiB where a few kilobytes are expected: the download stops within the first block past
    // the expected size, long before the server has sent the body.
    config_.download_url = "https://localhost:" + std::to_string(server_->port()) + "/oversized.onnx";
    write_bytes(model_path(), "an older model");
    const auto status = install();
    ASSERT_FALSE(status);
    // The expected few kilobytes show as 0 MB. The received amount depends on where the transfer
    // stopped, so only the text before it is compared.
    EXPECT_TRUE(status.error().starts_with("智能搜图 AI 组件大小校验失败：期望 0 MB，实际 ")) << status.error();
    server_.reset();  // the server has given up on the body
    // Network buffers can take in more than the client reads, so the test claims only that the
    // server did not send the whole body.
    EXPECT_LT(oversized_sent_.load(), oversized_body);
    EXPECT_EQ(read_bytes(model_path()), "an older model");
    EXPECT_EQ(names_in(model_folder()), std::set<std::string>{model_file_name});
}

}  // namespace
}  // namespace vantorel::search
