#include "comfyui/online_resource_download.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/vendor_site.hpp"
#include "comfyui/comfyui_commands.hpp"
#include "comfyui/download_agent.hpp"
#include "comfyui/download_test_files.hpp"
#include "comfyui/workflow_documents.hpp"
#include "fakes/fake_github.hpp"
#include "fakes/node_zip_fixtures.hpp"
#include "records/json_codec.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::comfyui;
using namespace std::chrono_literals;
using test::exists_at;
using test::GithubReply;
using test::read_text;
using test::sha_of;
using json = nlohmann::json;
namespace fs = std::filesystem;

const std::string vendor_host = "www.vendor.test";
const std::string good_token = "tok-123.abc_XYZ";
const std::string good_device = std::string(32, 'a') + std::string(32, 'F');

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

ComfyUiOnlineDownloadRequest request(std::string id, std::string title, std::string category, std::string url = "") {
    ComfyUiOnlineDownloadRequest r;
    r.id = std::move(id);
    r.title = std::move(title);
    r.category = std::move(category);
    r.url = std::move(url);
    return r;
}

ComfyUiOnlineDownloadRequest named(ComfyUiOnlineDownloadRequest r, std::string file_name) {
    r.file_name = std::move(file_name);
    return r;
}

ComfyUiOnlineDownloadRequest inline_flow(std::string id, std::string content, std::optional<std::string> file_name,
                                         std::string category = "工作流") {
    ComfyUiOnlineDownloadRequest r = request(std::move(id), "Flow", std::move(category));
    r.inline_content = std::move(content);
    r.file_name = std::move(file_name);
    return r;
}

const std::string api_flow = R"({"1":{"class_type":"CheckpointLoaderSimple","inputs":{"ckpt_name":"a.safetensors"}}})";

// The node package archive, as its publisher serves it.
std::string node_zip_bytes(const fs::path& scratch, const std::vector<test::NodeZipEntry>& entries) {
    return read_text(test::write_node_zip(scratch / "served.zip", entries));
}

// A valid installation, the fake publishers and the vendor site, and a reporter whose events the
// test reads.
class OnlineBatch : public ::testing::Test {
protected:
    void SetUp() override {
        test::make_venv_tree(root_);
        box_.write_settings(root_, 8188);
    }

    fs::path folder(const std::string& relative) const { return fs::canonical(root_ / relative); }

    json run(const std::vector<ComfyUiOnlineDownloadRequest>& requests, const std::string& token = "",
             const std::optional<std::string>& device = std::nullopt) {
        const auto result = run_online_resource_download_batch(box_.settings_path(), token, device, requests, reporter_);
        EXPECT_TRUE(result) << (result ? "" : result.error());
        return result ? json::parse(vantorel::json::to_compact(*result)) : json();
    }

    // The single item of a batch of one, with the name of its list.
    std::pair<std::string, json> only(const ComfyUiOnlineDownloadRequest& r, const std::string& token = "",
                                      const std::optional<std::string>& device = std::nullopt) {
        const json result = run({r}, token, device);
        for (const char* list : {"downloaded", "skipped", "failed", "manual"})
            if (result[list].size() == 1) return {list, result[list][0]};
        ADD_FAILURE() << result.dump();
        return {"", json()};
    }

    std::vector<json> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    test::ComfyUiSandbox box_;
    fs::path root_ = box_ / "comfy";
    test::FakeGithub hosts_{box_.dir().root()};
    ScopedPinnedAgentSeams seams_{hosts_.seams()};
    base::ScopedVendorWebHost vendor_{vendor_host};
    std::mutex mutex_;
    std::vector<json> events_;
    CancelFlag flag_ = std::make_shared<std::atomic<bool>>(false);
    ComfyUiDownloadReporter reporter_{[this](std::string_view, std::string_view payload) {
                                          std::lock_guard lock(mutex_);
                                          events_.push_back(json::parse(payload));
                                      },
                                      "run-1", flag_};
};

TEST_F(OnlineBatch, BatchLimitAndInstallation) {
    std::vector<ComfyUiOnlineDownloadRequest> requests;
    for (int i = 0; i < 101; ++i) requests.push_back(request(std::to_string(i), "t", "LoRA Model", "https://models.test/x"));
    auto refused = run_online_resource_download_batch(box_.settings_path(), "", std::nullopt, requests, reporter_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "单次最多下载 100 个 ComfyUI 在线资源。");

    requests.pop_back();
    const json result = run(requests);
    EXPECT_EQ(result["manualCount"], 100);
    EXPECT_EQ(result["cancelled"], false);
    EXPECT_TRUE(hosts_.requests().empty());

    fs::remove(box_.settings_path());
    refused = run_online_resource_download_batch(box_.settings_path(), "", std::nullopt, {}, reporter_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "尚未导入 ComfyUI。");
}

// Requests stopped by their checks before anything is sent or written.
TEST_F(OnlineBatch, ChecksBeforeTheDownload) {
    const json canvas = {{"nodes", json::array({{{"id", 1}, {"type", "KSampler"}}})}, {"links", json::array()}};
    const std::string canvas_message = validate_api_workflow(canvas).error();
    const std::string bad_digest = "sha256:" + std::string(63, 'a');
    auto with_sha = request("s", "t", "LoRA", "https://models.test/s.safetensors");
    with_sha.sha256 = bad_digest;
    auto inline_elsewhere = inline_flow("i", api_flow, "flow.json", "Checkpoint");
    inline_elsewhere.url = "https://models.test/flow.json";
    const std::string manual_category = "该分类没有安全的 ComfyUI 自动下载目录，请在原站手动处理。";
    const std::string base_manual = "ComfyUI 本体必须在原站手动获取，不会由资源批量下载器安装。";

    struct Case {
        ComfyUiOnlineDownloadRequest request;
        std::string list;
        std::string message;
    };
    const std::vector<Case> cases{
        {request(" ", "t", "LoRA", "https://models.test/a"), "failed", "在线资源 id、标题和分类均不能为空。"},
        {request("1", " ", "LoRA", "https://models.test/a"), "failed", "在线资源 id、标题和分类均不能为空。"},
        {request("1", "t", "", "https://models.test/a"), "failed", "在线资源 id、标题和分类均不能为空。"},
        {request("1", "t", "LoRA Model", "https://models.test/a"), "manual", manual_category},
        {request("1", "t", "lora model", ""), "manual", manual_category},
        {request("1", "t", "输入素材X"), "manual", manual_category},
        {request("1", "t", "Workflow"), "manual", manual_category},  // the Chinese names are exact
        {request("1", "t", "常用链接", "https://models.test/a"), "manual", "常用链接不是可下载文件，请在原始网站手动打开。"},
        {request("1", "t", "本体"), "manual", base_manual},
        {request("1", "t", " ComfyUI 本体 "), "manual", base_manual},
        {request("1", "t", "comfyui 本体"), "manual", manual_category},
        {named(request("1", "t", "输入素材", "https://models.test/a"), "clip.exe"), "failed",
         "在线资源提供的文件名不安全、包含路径或扩展名不受支持。"},
        {named(request("1", "t", "LoRA", "https://models.test/a"), "../a.safetensors"), "failed",
         "在线资源提供的文件名不安全、包含路径或扩展名不受支持。"},
        {request("1", "t", "LoRA", "  "), "failed", "在线资源缺少下载地址。"},
        {request("1", "t", "LoRA", "/files/x.bin"), "failed", "相对下载地址只能使用 Vantorel 资源下载 API。"},
        {request("1", "t", "LoRA", "/API/v1/resources/42/download"), "failed", "相对下载地址只能使用 Vantorel 资源下载 API。"},
        {request("1", "t", "LoRA", "https://[::1"), "failed", "在线资源下载地址无效：invalid URL"},
        {request("1", "t", "LoRA", "http://models.test/a"), "failed", "模型自动下载只接受 HTTPS 直链。"},
        {request("1", "t", "LoRA", "https://10.0.0.1/a"), "failed", "模型下载地址指向本机、内网或保留地址。"},
        {with_sha, "failed", "在线资源的 SHA-256 格式无效。"},
        {request("1", "t", "LoRA", "/api/v1/resources/42/download"), "manual",
         "该资源使用 Vantorel 受控下载地址，请登录客户端后重试。"},
        {inline_elsewhere, "failed", "内置内容只允许写入工作流目录。"},
        {inline_flow("1", "", "flow.json"), "failed", "内置工作流为空或超过 16 MB 安全上限。"},
        {inline_flow("1", std::string(16'777'217, ' '), "flow.json"), "failed", "内置工作流为空或超过 16 MB 安全上限。"},
        {inline_flow("1", canvas.dump(), "flow.json"), "failed", canvas_message},
        {inline_flow("1", api_flow, std::nullopt), "failed", "内置工作流缺少安全文件名。"},
        {inline_flow("1", api_flow, "  "), "failed", "内置工作流缺少安全文件名。"},
        {inline_flow("1", api_flow, "flow.txt"), "failed", "内置工作流文件名不安全或扩展名不是 JSON。"},
        {inline_flow("1", api_flow, "sub/flow.json"), "failed", "内置工作流文件名不安全或扩展名不是 JSON。"},
    };
    for (const Case& c : cases) {
        const auto [list, item] = only(c.request);
        EXPECT_EQ(list, c.list) << c.message;
        EXPECT_EQ(item["message"], c.message) << list;
        EXPECT_EQ(item["targetPath"], nullptr) << c.message;
        EXPECT_EQ(item["bytes"], 0);
    }
    const auto [list, item] = only(inline_flow("1", "{not json", "flow.json"));
    EXPECT_TRUE(item["message"].get<std::string>().starts_with("内置工作流 JSON 无效：[json.exception.parse_error")) << item;
    // Before the digest is normalised the item keeps the request's own text.
    EXPECT_EQ(only(with_sha).second["sha256"], bad_digest);
    EXPECT_TRUE(hosts_.requests().empty());
    EXPECT_FALSE(exists_at(root_ / "user/default/workflows/flow.json"));
}

// A request read from the front end may leave out its title, category or address: each of them
// reads as "" and only that item fails, with its own message, while the rest of the batch runs.
TEST_F(OnlineBatch, RequestsWithoutTitleCategoryOrAddressFailAlone) {
    hosts_.set("models.test/y.safetensors", GithubReply::of("yy"));
    const auto sent = json::parse(R"([
        {"id": "no-url", "title": "t", "category": "LoRA"},
        {"id": "no-title", "category": "LoRA", "url": "https://models.test/a.safetensors"},
        {"id": "no-category", "title": "t", "url": "https://models.test/a.safetensors"},
        {"id": "y", "title": "y", "category": "LoRA", "url": "https://models.test/y.safetensors"}])");
    std::vector<ComfyUiOnlineDownloadRequest> requests;
    for (const auto& entry : sent) {
        auto read = vantorel::json::from_value<ComfyUiOnlineDownloadRequest>(entry);
        ASSERT_TRUE(read) << read.error();
        requests.push_back(std::move(*read));
    }
    const json result = run(requests);
    ASSERT_EQ(result["failed"].size(), 3u) << result.dump();
    EXPECT_EQ(result["failed"][0]["id"], "no-url");
    EXPECT_EQ(result["failed"][0]["message"], "在线资源缺少下载地址。");
    EXPECT_EQ(result["failed"][1]["title"], "");
    EXPECT_EQ(result["failed"][1]["message"], "在线资源 id、标题和分类均不能为空。");
    EXPECT_EQ(result["failed"][2]["category"], "");
    EXPECT_EQ(result["failed"][2]["message"], "在线资源 id、标题和分类均不能为空。");
    ASSERT_EQ(result["downloaded"].size(), 1u);
    EXPECT_EQ(result["downloaded"][0]["id"], "y");
}

TEST_F(OnlineBatch, DuplicateIdsAndProgressContext) {
    hosts_.set("models.test/y.safetensors", GithubReply::of("yy"));
    auto first = request(" a ", " T ", " 其他模型 ", "https://models.test/a.safetensors");
    first.sha256 = "not a digest";
    auto again = request("a", "T2", "LoRA", "https://models.test/b.safetensors");
    again.sha256 = " SHA256:XYZ ";
    const json result = run({first, again, request("", "t", "LoRA"), request("", "t", "LoRA"),
                             request(" y ", "y", "LoRA", "https://models.test/y.safetensors")});

    ASSERT_EQ(result["skipped"].size(), 1u) << result.dump();
    EXPECT_EQ(result["skipped"][0], json({{"id", "a"}, {"title", "T2"}, {"category", "LoRA"}, {"targetPath", nullptr},
                                          {"bytes", 0}, {"sha256", " SHA256:XYZ "},
                                          {"message", "批次中存在重复资源 ID，已跳过重复项。"}}));
    ASSERT_EQ(result["failed"].size(), 3u);
    EXPECT_EQ(result["failed"][0]["id"], "a");  // the first one was checked: its digest is refused
    EXPECT_EQ(result["failed"][0]["title"], "T");
    EXPECT_EQ(result["failed"][0]["category"], "其他模型");
    EXPECT_EQ(result["failed"][0]["message"], "在线资源的 SHA-256 格式无效。");
    for (int i : {1, 2}) EXPECT_EQ(result["failed"][i]["message"], "在线资源 id、标题和分类均不能为空。");
    ASSERT_EQ(result["downloaded"].size(), 1u);

    const auto sent = events();
    ASSERT_FALSE(sent.empty());
    for (const json& event : sent) {
        EXPECT_EQ(event["itemId"], "y");
        EXPECT_EQ(event["fileIndex"], 5);
        EXPECT_EQ(event["fileCount"], 5);
        EXPECT_EQ(event["runId"], "run-1");
    }
    EXPECT_EQ(sent.back()["percent"], 100);
    EXPECT_EQ(sent.back()["batchPercent"], 100);
}

TEST_F(OnlineBatch, CategoriesNamesAndDownloads) {
    hosts_.set("models.test/files/a", GithubReply::of("checkpoint a"));
    hosts_.set("models.test/files/b", GithubReply::of("checkpoint b"));
    hosts_.set("models.test/clip/cd.safetensors", GithubReply::of("clip"));
    hosts_.set("models.test/input/model", GithubReply::of("input model"));
    hosts_.set("models.test/input/download", GithubReply::of("png bytes"));
    hosts_.set("models.test/flows/flow.json", GithubReply::of(api_flow));
    auto flow = request("f", "Flow", "工作流 ", "https://models.test/flows/flow.json");
    flow.dependencies.push_back({"m.safetensors", "model", "https://models.test/m.safetensors", "", "models/loras",
                                 "m.safetensors", ""});
    auto picture = request("p", "Two Words", "输入素材", "https://models.test/input/download");
    picture.file_type = "image/png";
    auto checkpoint = named(request("a", "A", "checkpoint", "https://models.test/files/a"), "a.safetensors");
    checkpoint.sha256 = "SHA-256:" + upper(sha_of("checkpoint a"));

    const json result = run({
        checkpoint,
        named(request("b", "B", "CHECKPOINT", "https://models.test/files/b"), " b.safetensors "),
        request("c", "C", "clip / 文本编码器", "https://models.test/clip/cd.safetensors"),
        named(request("m", "M", "输入素材", "https://models.test/input/model"), "model.safetensors"),
        picture,
        flow,
    });
    ASSERT_EQ(result["downloadedCount"], 6) << result.dump();
    struct Expected {
        std::string folder;
        std::string name;
        std::string body;
    };
    const std::vector<Expected> expected{
        {"models/checkpoints", "a.safetensors", "checkpoint a"}, {"models/checkpoints", "b.safetensors", "checkpoint b"},
        {"models/clip", "cd.safetensors", "clip"},          {"input", "model.safetensors", "input model"},
        {"input", "Two_Words.png", "png bytes"},                {"user/default/workflows", "flow.json", api_flow},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const json& item = result["downloaded"][i];
        const fs::path target = folder(expected[i].folder) / expected[i].name;
        EXPECT_EQ(item["targetPath"], target.string());
        EXPECT_EQ(item["bytes"], expected[i].body.size());
        EXPECT_EQ(item["sha256"], sha_of(expected[i].body));
        EXPECT_EQ(item["message"], "资源下载完成并已原子写入；未运行或安装任何代码。");
        EXPECT_EQ(read_text(target), expected[i].body);
        EXPECT_FALSE(exists_at(fs::path(target.string() + ".part")));
    }
    EXPECT_EQ(result["downloaded"][1]["category"], "CHECKPOINT");
    EXPECT_EQ(result["downloaded"][5]["category"], "工作流");
    // Only the workflow gets a sidecar, with its dependencies.
    const json sidecar = json::parse(read_text(folder("user/default/workflows") / "flow.json.vantorel-deps"));
    EXPECT_EQ(sidecar["dependencies"][0]["artifactUrl"], "https://models.test/m.safetensors");
    EXPECT_FALSE(exists_at(folder("input") / "model.safetensors.vantorel-deps"));
}

TEST_F(OnlineBatch, ExistingTargetsAreSkippedWithoutARequest) {
    test::write_text(root_ / "models/loras/given.safetensors", "old");
    test::write_text(root_ / "models/loras/from-url.safetensors", "old");
    test::write_text(root_ / "input/Two_Words.png", "old");
    fs::create_directories(root_ / "models/loras/folder.safetensors");
    auto picture = request("p", "Two Words", "输入素材", "https://models.test/x/download");
    picture.file_type = "IMAGE/PNG";
    const json result = run({
        named(request("1", "t", "LoRA", "https://models.test/given"), "given.safetensors"),
        request("2", "t", "LoRA", "https://models.test/files/from-url.safetensors"),
        picture,
        named(request("4", "t", "LoRA", "https://models.test/folder"), "folder.safetensors"),
    });
    ASSERT_EQ(result["skippedCount"], 3) << result.dump();
    const std::vector<fs::path> targets{folder("models/loras") / "given.safetensors",
                                        folder("models/loras") / "from-url.safetensors", folder("input") / "Two_Words.png"};
    for (std::size_t i = 0; i < targets.size(); ++i) {
        EXPECT_EQ(result["skipped"][i]["targetPath"], targets[i].string());
        EXPECT_EQ(result["skipped"][i]["message"], "目标文件已经存在，未重复下载。");
        EXPECT_EQ(read_text(targets[i]), "old");
    }
    ASSERT_EQ(result["failedCount"], 1);
    EXPECT_EQ(result["failed"][0]["message"], "在线资源目标路径已存在，且不是可接受的普通文件。");
    EXPECT_TRUE(hosts_.requests().empty());
}

TEST_F(OnlineBatch, DownloadFailuresLeaveNothingBehind) {
    hosts_.set("models.test/wrong.safetensors", GithubReply::of("wrong body"));
    hosts_.set("models.test/page.safetensors", GithubReply::web_page());
    hosts_.set("models.test/named/download", GithubReply::redirect("https://cdn.test/also/download"));
    hosts_.set("cdn.test/also/download", GithubReply::of("unnamed"));
    hosts_.set("models.test/late/download", GithubReply::redirect("https://cdn.test/late.safetensors"));
    hosts_.set("cdn.test/late.safetensors", GithubReply::of("late"));
    test::write_text(root_ / "models/loras/late.safetensors", "old");
    auto wrong = request("w", "t", "LoRA", "https://models.test/wrong.safetensors");
    wrong.sha256 = sha_of("right body");
    const json result = run({
        wrong,
        request("h", "t", "LoRA", "https://models.test/page.safetensors"),
        request("n", "t", "LoRA", "https://models.test/named/download"),
        request("m", "t", "LoRA", "https://models.test/missing.safetensors"),
        request("l", "t", "LoRA", "https://models.test/late/download"),
    });
    const fs::path loras = folder("models/loras");
    ASSERT_EQ(result["failed"].size(), 4u) << result.dump();
    EXPECT_EQ(result["failed"][0]["message"], "模型 SHA-256 校验不一致，临时文件已清理。");
    EXPECT_EQ(result["failed"][0]["targetPath"], (loras / "wrong.safetensors").string());
    EXPECT_EQ(result["failed"][0]["sha256"], sha_of("right body"));
    EXPECT_EQ(result["failed"][1]["message"], "下载地址返回了网页而不是资源文件，请在原站手动处理。");
    EXPECT_EQ(result["failed"][1]["targetPath"], (loras / "page.safetensors").string());
    EXPECT_EQ(result["failed"][2]["message"], "无法从下载地址、标题或文件类型安全推导资源文件名。");
    EXPECT_EQ(result["failed"][2]["targetPath"], nullptr);
    EXPECT_EQ(result["failed"][3]["message"], "模型下载服务器返回 404 Not Found。");
    // The name known only after the redirect still finds the existing file.
    ASSERT_EQ(result["skipped"].size(), 1u);
    EXPECT_EQ(result["skipped"][0]["targetPath"], (loras / "late.safetensors").string());
    EXPECT_EQ(read_text(loras / "late.safetensors"), "old");
    for (const char* gone : {"wrong.safetensors", "page.safetensors"}) {
        EXPECT_FALSE(exists_at(loras / gone)) << gone;
        EXPECT_FALSE(exists_at(loras / (std::string(gone) + ".part"))) << gone;
    }
}

TEST_F(OnlineBatch, ControlledVendorLinks) {
    const std::string link = vendor_host + "/api/v1/resources/42/download";
    hosts_.set(link, GithubReply::vendor_link("https://cdn.test/files/model42.safetensors", good_token, good_device));
    hosts_.set("cdn.test/files/model42.safetensors", GithubReply::of("vendor model"));
    const auto controlled = request("42", "Model 42", "LoRA", " /api/v1/resources/42/download ");

    struct Case {
        std::string token;
        std::optional<std::string> device;
        std::string list;
        std::string message;
    };
    const std::vector<Case> refused{
        {"", good_device, "manual", "该资源使用 Vantorel 受控下载地址，请登录客户端后重试。"},
        {good_token, std::nullopt, "manual", "该资源使用 Vantorel 受控下载地址，请登录客户端后重试。"},
        {good_token, "  ", "manual", "该资源使用 Vantorel 受控下载地址，请登录客户端后重试。"},
        {std::string(8'193, 't'), good_device, "failed", "Vantorel 登录令牌格式无效。"},
        {"tok en", good_device, "failed", "Vantorel 登录令牌格式无效。"},
        {"tok\x7f", good_device, "failed", "Vantorel 登录令牌格式无效。"},
        {good_token, std::string(63, 'a'), "failed", "Vantorel 客户端设备 ID 格式无效。"},
        {good_token, std::string(63, 'a') + "g", "failed", "Vantorel 客户端设备 ID 格式无效。"},
    };
    for (const Case& c : refused) {
        const auto [list, item] = only(controlled, c.token, c.device);
        EXPECT_EQ(list, c.list) << c.message;
        EXPECT_EQ(item["message"], c.message);
    }
    EXPECT_TRUE(hosts_.requests().empty());

    const std::string longest(8'192, 't');
    EXPECT_TRUE(validate_controlled_download_credentials(" " + longest + " ", " " + good_device + " "));
    EXPECT_EQ(validate_controlled_download_credentials("", good_device).error(),
              "Vantorel 受控下载需要登录令牌和当前设备 ID。");

    const auto [list, item] = only(controlled, " " + good_token + " ", good_device);
    ASSERT_EQ(list, "downloaded") << item;
    EXPECT_EQ(item["targetPath"], (folder("models/loras") / "model42.safetensors").string());
    EXPECT_EQ(read_text(folder("models/loras") / "model42.safetensors"), "vendor model");
    const auto log = hosts_.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].target, link);
    EXPECT_EQ(log[0].headers.at("Authorization"), "Bearer " + good_token);
    EXPECT_EQ(log[0].headers.at("x-vantorel-device-id"), good_device);
    EXPECT_EQ(log[1].target, "cdn.test/files/model42.safetensors");
    EXPECT_FALSE(log[1].headers.contains("Authorization"));
    EXPECT_FALSE(log[1].headers.contains("x-vantorel-device-id"));
}

TEST_F(OnlineBatch, DerivedFileNames) {
    const auto url = [](const std::string& text) { return *platform::parse_url(text); };
    struct Case {
        ComfyUiOnlineDownloadRequest request;
        std::string address;
        DownloadFileKind kind;
        std::string expected;  // "<none>" or a name or a message
    };
    auto typed = [](std::string title, std::string type, std::string id = "id") {
        auto r = request(std::move(id), std::move(title), "输入素材");
        r.file_type = std::move(type);
        return r;
    };
    const std::vector<Case> cases{
        {named(request("1", "x.png", "c"), " given.png "), "https://h.test/a.png", DownloadFileKind::input, "given.png"},
        {request("1", "x.png", "c"), "https://h.test/a/b%20c.png//", DownloadFileKind::input, "b%20c.png"},
        {request("1", " x.png ", "c"), "https://h.test/a/b.exe", DownloadFileKind::input, "x.png"},
        {request("1", "x", "c"), "https://h.test/a/b", DownloadFileKind::input, "<none>"},
        {typed("A photo", "image/jpeg"), "https://h.test/d", DownloadFileKind::input, "A_photo.jpg"},
        {typed("A", " AUDIO/X-WAV "), "https://h.test/d", DownloadFileKind::input, "A.wav"},
        {typed("A", "audio/mpeg"), "https://h.test/d", DownloadFileKind::input, "A.mp3"},
        {typed("A", "video/mp4"), "https://h.test/d", DownloadFileKind::input, "A.mp4"},
        {typed("A", "image/webp"), "https://h.test/d", DownloadFileKind::input, "A.webp"},
        {typed("A", "application/json"), "https://h.test/d", DownloadFileKind::workflow, "A.json"},
        {typed("A", "..csv"), "https://h.test/d", DownloadFileKind::input, "A.csv"},
        {typed("A", "image/png"), "https://h.test/d", DownloadFileKind::model, "<none>"},
        {typed("A", "exe"), "https://h.test/d", DownloadFileKind::input, "<none>"},
        {typed("***", "png", "id-7"), "https://h.test/d", DownloadFileKind::input, "id-7.png"},
        {typed("***", "png", "???"), "https://h.test/d", DownloadFileKind::input, "无法从在线资源标题安全生成文件名。"},
        {typed("CON", "png"), "https://h.test/d", DownloadFileKind::input, "_CON.png"},
        {named(typed("A", "png"), "a.png.exe"), "https://h.test/d", DownloadFileKind::input,
         "在线资源提供的文件名不安全、包含路径或扩展名不受支持。"},
    };
    for (const Case& c : cases) {
        const auto name = derive_online_resource_file_name(c.request, url(c.address), c.kind);
        const std::string got = !name ? name.error() : name->value_or("<none>");
        EXPECT_EQ(got, c.expected) << c.address << " " << c.request.title;
    }
}

TEST_F(OnlineBatch, BuiltInWorkflows) {
    const fs::path workflows = root_ / "user/default/workflows";
    auto with_deps = inline_flow("1", api_flow, " flow.json ");
    with_deps.sha256 = "sha256:" + sha_of(api_flow);
    with_deps.dependencies.push_back({"m.safetensors", "model", "https://models.test/m.safetensors", "", "models/loras",
                                      "m.safetensors", ""});
    test::write_text(workflows / "flow.json.part", "stale");

    auto [list, item] = only(with_deps);
    ASSERT_EQ(list, "downloaded") << item;
    const fs::path target = fs::canonical(workflows) / "flow.json";
    EXPECT_EQ(item, json({{"id", "1"}, {"title", "Flow"}, {"category", "工作流"}, {"targetPath", target.string()},
                          {"bytes", api_flow.size()}, {"sha256", sha_of(api_flow)},
                          {"message", "内置 API 工作流已校验并原子写入；模型和其他依赖仍从原始发布方下载。"}}));
    EXPECT_EQ(read_text(target), api_flow);
    EXPECT_FALSE(exists_at(workflows / "flow.json.part"));
    EXPECT_EQ(json::parse(read_text(workflows / "flow.json.vantorel-deps"))["dependencies"].size(), 1u);

    // The same again: the file is kept byte for byte.
    std::tie(list, item) = only(inline_flow("2", R"({"9":{"class_type":"Other","inputs":{}}})", "flow.json"));
    EXPECT_EQ(list, "skipped");
    EXPECT_EQ(item["message"], "目标文件已经存在，未覆盖已有工作流。");
    EXPECT_EQ(item["targetPath"], target.string());
    EXPECT_EQ(read_text(target), api_flow);

    fs::create_directories(workflows / "dir.json");
    std::tie(list, item) = only(inline_flow("3", api_flow, "dir.json"));
    EXPECT_EQ(item["message"], "内置工作流目标路径已存在，且不是可接受的普通文件。");
    EXPECT_EQ(item["targetPath"], nullptr);

    fs::create_directories(workflows / "held.json.part");
    std::tie(list, item) = only(inline_flow("4", api_flow, "held.json"));
    EXPECT_EQ(list, "failed");
    EXPECT_EQ(item["message"], "内置工作流临时路径已存在，且不是普通文件。");
    EXPECT_EQ(item["targetPath"], (fs::canonical(workflows) / "held.json").string());
    EXPECT_FALSE(exists_at(workflows / "held.json"));

    auto mismatch = inline_flow("5", api_flow, "other.json");
    mismatch.sha256 = sha_of("something else");
    std::tie(list, item) = only(mismatch);
    EXPECT_EQ(item["message"], "模型 SHA-256 校验不一致，临时文件已清理。");
    EXPECT_EQ(item["sha256"], sha_of("something else"));
    EXPECT_FALSE(exists_at(workflows / "other.json"));
    EXPECT_FALSE(exists_at(workflows / "other.json.part"));

    // A temporary file that appears before the exclusive create is never written through.
    test::write_text(workflows / "race.json.part", "someone else's");
    const auto raced = write_inline_workflow_file(workflows / "race.json.part", workflows / "race.json", api_flow, std::nullopt);
    ASSERT_FALSE(raced);
    EXPECT_TRUE(raced.error().starts_with("无法创建内置工作流临时文件：")) << raced.error();
    EXPECT_EQ(read_text(workflows / "race.json.part"), "someone else's");
    EXPECT_TRUE(hosts_.requests().empty());
}

TEST_F(OnlineBatch, NodePackagesAreUnpackedAndTheArchiveRemoved) {
    const std::string good = node_zip_bytes(box_ / "zips", {test::NodeZipEntry::file("pkg-main/__init__.py"),
                                                          test::NodeZipEntry::file("pkg-main/nodes.py")});
    const std::string bad = node_zip_bytes(box_ / "zips", {test::NodeZipEntry::file("repo/x.py")});
    hosts_.set("models.test/nodes/pkg.zip", GithubReply::of(good));
    hosts_.set("models.test/nodes/bad.zip", GithubReply::of(bad));
    auto package = request("n1", "Pack", "自定义节点", "https://models.test/nodes/pkg.zip");
    package.sha256 = sha_of(good);
    const json result = run({package, request("n2", "Bad", "自定义节点", "https://models.test/nodes/bad.zip")});

    const fs::path nodes = folder("custom_nodes");
    ASSERT_EQ(result["downloaded"].size(), 1u) << result.dump();
    EXPECT_EQ(result["downloaded"][0], json({{"id", "n1"}, {"title", "Pack"}, {"category", "自定义节点"},
                                             {"targetPath", (nodes / "pkg").string()}, {"bytes", good.size()},
                                             {"sha256", sha_of(good)},
                                             {"message", "节点 ZIP 已安全解压到 custom_nodes；尚未执行节点代码。"}}));
    EXPECT_TRUE(fs::is_regular_file(nodes / "pkg" / "__init__.py"));
    ASSERT_EQ(result["failed"].size(), 1u);
    EXPECT_EQ(result["failed"][0]["targetPath"], nullptr);
    EXPECT_FALSE(result["failed"][0]["message"].get<std::string>().empty());
    for (const char* gone : {"pkg.zip", "bad.zip", "bad", "pkg.zip.part"}) EXPECT_FALSE(exists_at(nodes / gone)) << gone;
}

// The command through the dispatcher, with the account services the test sets.
class OnlineBatchCommand : public ::testing::Test {
protected:
    void SetUp() override {
        test::make_venv_tree(root_);
        commands_.write_settings(root_, 8188);
        previous_ = install_online_resource_account_services(
            {[this] { return token_; }, [this]() -> std::expected<std::string, std::string> { return device_; }});
        commands_.runner().shell()->set_event_listener([this](const platform::headless::EmittedEvent& event) {
            if (event.name != "comfyui-download-progress") return;
            const json payload = json::parse(event.payload);
            std::function<void(const json&)> hook;
            {
                std::lock_guard lock(mutex_);
                events_.push_back(payload);
                hook = on_event_;
            }
            if (hook) hook(payload);
        });
    }
    void TearDown() override { install_online_resource_account_services(std::move(previous_)); }

    platform::Answer download(const std::vector<json>& resources, const std::string& run_id,
                              const json& token = nullptr, const json& device = nullptr) const {
        return commands_.call("download_comfyui_online_resources",
                              {{"resources", resources}, {"runId", run_id}, {"token", token}, {"deviceId", device}});
    }
    std::string cancel(const std::string& run_id) const {
        return commands_.call("cancel_comfyui_download", {{"runId", run_id}}).text;
    }
    bool mark_set() { return commands_.state().runtime().lock_ignoring_poison()->online_batch_running; }
    // Holds the first event of one item until the test opens `resume`.
    void pause_at(const std::string& item_id) {
        std::lock_guard lock(mutex_);
        on_event_ = [this, item_id](const json& event) {
            if (event.value("itemId", "") != item_id || paused_.exchange(true)) return;
            reached_.open();
            EXPECT_TRUE(resume_.wait_for(10s));
        };
    }

    static json resource(const std::string& id, const std::string& url, const std::string& category = "LoRA") {
        return {{"id", id}, {"title", id}, {"category", category}, {"url", url}};
    }

    test::ComfyUiCommands commands_;
    fs::path root_ = commands_.box() / "comfy";
    test::FakeGithub hosts_{commands_.box().dir().root()};
    ScopedPinnedAgentSeams seams_{hosts_.seams()};
    base::ScopedVendorWebHost vendor_{vendor_host};
    std::string token_;
    std::expected<std::string, std::string> device_ = std::unexpected(std::string("no device"));
    OnlineResourceAccountServices previous_;
    std::mutex mutex_;
    std::vector<json> events_;
    std::function<void(const json&)> on_event_;
    std::atomic<bool> paused_{false};
    test::Gate reached_;
    test::Gate resume_;
};

TEST_F(OnlineBatchCommand, OneBatchAtATimeAndTheMarkAlwaysCleared) {
    hosts_.set("models.test/held.safetensors", GithubReply::shaped(GithubReply::Body::held, "first", 1 << 20));
    auto running = std::async(std::launch::async, [&] {
        return download({resource("held", "https://models.test/held.safetensors")}, "run-a");
    });
    ASSERT_TRUE(test::eventually([&] { return !hosts_.requests().empty(); }));
    const auto second = download({resource("x", "https://models.test/x.safetensors")}, "run-b");
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.text, "已有 ComfyUI 在线资源下载批次正在进行。");
    hosts_.release_body();
    const auto first = running.get();
    ASSERT_TRUE(first.ok) << first.text;
    EXPECT_EQ(json::parse(first.text)["downloadedCount"], 1);
    EXPECT_EQ(fs::file_size(root_ / "models/loras/held.safetensors"), 1u << 20);
    EXPECT_FALSE(mark_set());

    // A batch refused as a whole clears the mark too.
    const auto too_many = download(std::vector<json>(101, resource("x", "https://models.test/x")), "run-c");
    EXPECT_EQ(too_many.text, "单次最多下载 100 个 ComfyUI 在线资源。");
    const auto manual = download({resource("1", "https://models.test/x", "常用链接")}, "run-d");
    ASSERT_TRUE(manual.ok) << manual.text;
    EXPECT_EQ(json::parse(manual.text)["manualCount"], 1);

    commands_.state().fail_blocking_work_for_test("boom");
    const auto failed = download({}, "run-e");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.text, "ComfyUI 在线资源下载线程异常：boom");
    EXPECT_FALSE(mark_set());
    EXPECT_EQ(cancel("run-e"), "false");
    EXPECT_TRUE(commands_.state().runtime().lock_ignoring_poison()->download_runs.empty());

    commands_.state().runtime().poison_for_test();
    EXPECT_EQ(download({}, "run-f").text, "ComfyUI 运行时状态锁已损坏。");
}

TEST_F(OnlineBatchCommand, CredentialsComeFromTheAccountServices) {
    const std::string link = vendor_host + "/api/v1/resources/7/download";
    hosts_.set(link, GithubReply::vendor_link("https://cdn.test/seven.safetensors", good_token, good_device));
    hosts_.set("cdn.test/seven.safetensors", GithubReply::of("seven"));
    const json controlled = resource("7", "/api/v1/resources/7/download");

    // Signed out (or without a device id): the front end's own token and device id change nothing.
    auto answer = download({controlled}, "r1", good_token, good_device);
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(json::parse(answer.text)["manual"][0]["message"], "该资源使用 Vantorel 受控下载地址，请登录客户端后重试。");
    token_ = good_token;
    answer = download({controlled}, "r2", good_token, good_device);
    EXPECT_EQ(json::parse(answer.text)["manualCount"], 1) << answer.text;
    EXPECT_TRUE(hosts_.requests().empty());

    device_ = good_device;
    answer = download({controlled}, "r3", "other-token", nullptr);
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(json::parse(answer.text)["downloadedCount"], 1) << answer.text;
    EXPECT_EQ(hosts_.requests().at(0).headers.at("Authorization"), "Bearer " + good_token);
}

TEST_F(OnlineBatchCommand, CancelDuringTheThirdOfFive) {
    std::vector<json> resources;
    for (const std::string name : {"a", "b", "c", "d", "e"}) {
        hosts_.set("models.test/" + name + ".safetensors", GithubReply::of(std::string(70'000, name[0])));
        resources.push_back(resource(" " + name + " ", "https://models.test/" + name + ".safetensors"));
    }
    pause_at("c");
    auto running = std::async(std::launch::async, [&] { return download(resources, "run-5"); });
    ASSERT_TRUE(reached_.wait_for(10s));
    EXPECT_EQ(cancel("run-5"), "true");
    resume_.open();
    const auto answer = running.get();
    ASSERT_TRUE(answer.ok) << answer.text;

    const json result = json::parse(answer.text);
    ASSERT_EQ(result["downloaded"].size(), 2u) << answer.text;
    EXPECT_EQ(result["downloaded"][0]["id"], "a");
    EXPECT_EQ(result["downloaded"][1]["id"], "b");
    EXPECT_EQ(result["failedCount"], 0);
    EXPECT_EQ(result["skippedCount"], 0);
    EXPECT_EQ(result["cancelled"], true);
    const fs::path loras = fs::canonical(root_ / "models/loras");
    for (const char* gone : {"c.safetensors", "c.safetensors.part", "d.safetensors", "e.safetensors"})
        EXPECT_FALSE(exists_at(loras / gone)) << gone;
    std::lock_guard lock(mutex_);
    for (const json& event : events_) {
        const std::string id = event["itemId"];
        EXPECT_EQ(event["fileIndex"], id[0] - 'a' + 1) << event;
        EXPECT_EQ(event["fileCount"], 5);
        EXPECT_EQ(event["runId"], "run-5");
    }
    EXPECT_EQ(cancel("run-5"), "false");
}

}  // namespace
