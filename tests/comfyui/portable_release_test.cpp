#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "comfyui/portable_release.hpp"
#include "fakes/fake_github.hpp"
#include "records/json_codec.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::comfyui;
using test::FakeGithub;
using test::GithubReply;

const std::string release_digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(PortableVariant, WireNamesAreTrimmedAndExact) {
    EXPECT_EQ(parse_portable_variant("nvidia"), ComfyUiPortableVariant::Nvidia);
    EXPECT_EQ(parse_portable_variant("  nvidiaCu126\n"), ComfyUiPortableVariant::NvidiaCu126);
    EXPECT_EQ(parse_portable_variant("amd"), ComfyUiPortableVariant::Amd);
    EXPECT_EQ(parse_portable_variant("intel"), ComfyUiPortableVariant::Intel);
    EXPECT_EQ(parse_portable_variant(" cpu "), ComfyUiPortableVariant::Cpu);
    for (const char* bad : {"NVIDIA", "nvidiacu126", "", "CPU"}) {
        const auto parsed = parse_portable_variant(bad);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_EQ(parsed.error(), "请选择支持的 ComfyUI 显卡版本。");
    }
    EXPECT_EQ(portable_variant_asset_name(ComfyUiPortableVariant::NvidiaCu126), "ComfyUI_windows_portable_nvidia_cu126.7z");
}

ComfyUiGithubReleaseAsset asset(std::string name, std::string url, std::uint64_t size = 100,
                                std::optional<std::string> digest = std::nullopt) {
    return ComfyUiGithubReleaseAsset{std::move(name), std::move(url), size, std::move(digest)};
}

const std::string amd = "ComfyUI_windows_portable_amd.7z";

std::string official_url(const std::string& tag, const std::string& name = amd) {
    return "https://github.com/Comfy-Org/ComfyUI/releases/download/" + tag + "/" + name;
}

TEST(ChoosePortableAsset, ChecksInOrderAndNormalises) {
    // The program's own hosts: the download host is github.com.
    struct Case {
        std::string label;
        ComfyUiGithubRelease release;
        std::string outcome;  // the message, or "ok:<url>:<sha or ->:<size>"
    };
    const std::string tag128(128, 'v');
    const std::string tag129(129, 'v');
    const Case cases[] = {
        {"trimmed tag", {"  v0.3.1 \t", {asset(amd, official_url("v0.3.1"))}}, "ok:" + official_url("v0.3.1") + ":-:100"},
        {"inner space", {"v0 3", {asset(amd, official_url("v0 3"))}}, "ComfyUI 官方发布版本信息无效。"},
        {"slash", {"v0/3", {asset(amd, official_url("v0/3"))}}, "ComfyUI 官方发布版本信息无效。"},
        {"plus", {"v0+3", {}}, "ComfyUI 官方发布版本信息无效。"},
        {"empty tag", {"  ", {}}, "ComfyUI 官方发布版本信息无效。"},
        {"129", {tag129, {asset(amd, official_url(tag129))}}, "ComfyUI 官方发布版本信息无效。"},
        {"128", {tag128, {asset(amd, official_url(tag128))}}, "ok:" + official_url(tag128) + ":-:100"},
        {"first of two",
         {"v1", {asset(amd, official_url("v1"), 7), asset(amd, official_url("v1"), 9)}},
         "ok:" + official_url("v1") + ":-:7"},
        {"name case",
         {"v1", {asset("ComfyUI_windows_portable_AMD.7z", official_url("v1"))}},
         "未找到所选显卡的 ComfyUI 官方便携版安装包。"},
        {"name blanks", {"v1", {asset(" " + amd, official_url("v1"))}}, "未找到所选显卡的 ComfyUI 官方便携版安装包。"},
        {"size 0", {"v1", {asset(amd, "not a url", 0)}}, "ComfyUI 官方安装包大小无效。"},
        {"size above 8 GiB", {"v1", {asset(amd, official_url("v1"), 8'589'934'593ULL)}}, "ComfyUI 官方安装包大小无效。"},
        {"size 8 GiB",
         {"v1", {asset(amd, official_url("v1"), 8'589'934'592ULL)}},
         "ok:" + official_url("v1") + ":-:8589934592"},
        {"no url", {"v1", {asset(amd, "github.com/x")}}, "ComfyUI 官方安装包地址无效：invalid URL"},
        {"query", {"v1", {asset(amd, official_url("v1") + "?x=1")}}, "ComfyUI 官方安装包地址未通过校验。"},
        {"fragment", {"v1", {asset(amd, official_url("v1") + "#x")}}, "ComfyUI 官方安装包地址未通过校验。"},
        {"user",
         {"v1", {asset(amd, "https://u@github.com/Comfy-Org/ComfyUI/releases/download/v1/" + amd)}},
         "ComfyUI 官方安装包地址未通过校验。"},
        {"port",
         {"v1", {asset(amd, "https://github.com:8443/Comfy-Org/ComfyUI/releases/download/v1/" + amd)}},
         "ComfyUI 官方安装包地址未通过校验。"},
        {"http",
         {"v1", {asset(amd, "http://github.com/Comfy-Org/ComfyUI/releases/download/v1/" + amd)}},
         "ComfyUI 官方安装包地址未通过校验。"},
        {"other host",
         {"v1", {asset(amd, "https://gitlab.com/Comfy-Org/ComfyUI/releases/download/v1/" + amd)}},
         "ComfyUI 官方安装包地址未通过校验。"},
        {"other repository",
         {"v1", {asset(amd, "https://github.com/Someone/ComfyUI/releases/download/v1/" + amd)}},
         "ComfyUI 官方安装包地址未通过校验。"},
        {"other tag", {"v1", {asset(amd, official_url("v2"))}}, "ComfyUI 官方安装包地址未通过校验。"},
        {"upper-case host and :443 with blanks",
         {"v1", {asset(amd, "  https://GitHub.COM:443/Comfy-Org/ComfyUI/releases/download/v1/" + amd + " ")}},
         "ok:" + official_url("v1") + ":-:100"},
        {"plain digest", {"v1", {asset(amd, official_url("v1"), 100, release_digest)}}, "ok:" + official_url("v1") + ":" + release_digest + ":100"},
        {"prefixed upper-case digest",
         {"v1", {asset(amd, official_url("v1"), 100, " SHA256:" + std::string(64, 'A') + " ")}},
         "ok:" + official_url("v1") + ":" + std::string(64, 'a') + ":100"},
        {"sha-256 digest",
         {"v1", {asset(amd, official_url("v1"), 100, "sha-256:" + release_digest)}},
         "ok:" + official_url("v1") + ":" + release_digest + ":100"},
        {"other algorithm", {"v1", {asset(amd, official_url("v1"), 100, "sha512:" + release_digest)}}, "ok:" + official_url("v1") + ":-:100"},
        {"garbage digest", {"v1", {asset(amd, official_url("v1"), 100, "xyz")}}, "ok:" + official_url("v1") + ":-:100"},
    };
    for (const auto& c : cases) {
        const auto chosen = choose_portable_asset(c.release, ComfyUiPortableVariant::Amd);
        const std::string outcome =
            chosen ? "ok:" + chosen->download_url.href() + ":" + chosen->sha256.value_or("-") + ":" +
                         std::to_string(chosen->size)
                   : chosen.error();
        EXPECT_EQ(outcome, c.outcome) << c.label;
    }
}

TEST(ChoosePortableAsset, ReleaseRecordsIgnoreExtrasAndRefuseRepeats) {
    const auto read = [](const std::string& text) { return vantorel::json::from_text<ComfyUiGithubRelease>(text); };
    const auto ok = read(R"({"tag_name":"v1","x":1,"assets":[{"name":"a","browser_download_url":"u","size":3,"digest":null,"y":2}]})");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_FALSE(ok->assets[0].digest);
    EXPECT_FALSE(read(R"({"tag_name":"v1"})"));
    EXPECT_FALSE(read(R"({"tag_name":"v1","tag_name":"v2","assets":[]})"));
    EXPECT_FALSE(read(R"({"tag_name":"v1","assets":[{"name":"a","name":"b","browser_download_url":"u","size":3}]})"));
    EXPECT_FALSE(read(R"({"tag_name":"v1","assets":[{"name":"a","browser_download_url":"u","size":-1}]})"));
}

std::string release_json(const std::string& tag, const std::string& url) {
    return nlohmann::json{{"tag_name", tag},
                          {"assets", {{{"name", amd}, {"browser_download_url", url}, {"size", 42}, {"digest", "sha256:" + release_digest}}}}}
        .dump();
}

constexpr const char* release_latest = "api.github.test/repos/Comfy-Org/ComfyUI/releases/latest";

TEST(LookupPortableAsset, AsksTheApiHostThroughThePinnedClient) {
    test::ScratchDir dir;
    test::FakeGithubScope fake(dir.root());
    const std::string url = "https://github.test/Comfy-Org/ComfyUI/releases/download/v9/" + amd;
    fake.github.set(release_latest, GithubReply::of(release_json("v9", url)));
    const auto found = lookup_portable_asset(ComfyUiPortableVariant::Amd);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->download_url.href(), url);
    EXPECT_EQ(found->sha256, release_digest);
    EXPECT_EQ(found->size, 42u);
    const auto requests = fake.github.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.at("Accept"), "application/vnd.github+json");
    EXPECT_EQ(requests[0].headers.at("User-Agent"), "Vantorel-ComfyUI-Dependency-Downloader/1");
}

TEST(LookupPortableAsset, Failures) {
    test::ScratchDir dir;
    test::FakeGithubScope fake(dir.root());
    struct Case {
        std::string label;
        GithubReply reply;
        std::string prefix;
    };
    const Case cases[] = {
        {"redirect", GithubReply::redirect("https://api.github.test/elsewhere"), "ComfyUI 官方发布信息返回 302。"},
        {"error status", GithubReply::status_only(503), "ComfyUI 官方发布信息返回 503。"},
        {"too big", GithubReply::of(std::string(1'048'577, ' ')), "ComfyUI 本地响应过大。"},
        {"no assets", GithubReply::of(R"({"tag_name":"v1"})"), "ComfyUI 官方发布信息格式无效："},
        {"repeated tag", GithubReply::of(R"({"tag_name":"v1","tag_name":"v2","assets":[]})"), "ComfyUI 官方发布信息格式无效："},
        {"not json", GithubReply::of("<html>"), "ComfyUI 官方发布信息格式无效："},
        {"choice", GithubReply::of(release_json("v 1", "x")), "ComfyUI 官方发布版本信息无效。"},
    };
    for (const auto& c : cases) {
        fake.github.set(release_latest, c.reply);
        const auto found = lookup_portable_asset(ComfyUiPortableVariant::Amd);
        ASSERT_FALSE(found) << c.label;
        EXPECT_TRUE(found.error().starts_with(c.prefix)) << c.label << ": " << found.error();
    }
    // The redirect was not followed.
    for (const auto& target : fake.github.targets()) EXPECT_EQ(target, release_latest);
    // Exactly 1 MiB is read.
    fake.github.set(release_latest, GithubReply::of(release_json("v1", "x") + std::string(1'048'576 - release_json("v1", "x").size(), ' ')));
    const auto found = lookup_portable_asset(ComfyUiPortableVariant::Amd);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "ComfyUI 官方安装包地址无效：invalid URL");
}

TEST(LookupPortableAsset, AgentFailuresPassUnchanged) {
    test::ScratchDir dir;
    test::FakeGithubScope fake(dir.root());
    auto seams = fake.github.seams();
    seams.is_public = [](const IpAddress&) { return false; };
    ScopedPinnedAgentSeams local(seams);
    auto found = lookup_portable_asset(ComfyUiPortableVariant::Amd);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "模型下载主机解析到了本机、内网或保留地址。");
    seams.resolve = [](const std::string&, std::uint16_t) -> std::expected<std::vector<IpAddress>, std::string> {
        return std::unexpected(std::string("Name or service not known"));
    };
    ScopedPinnedAgentSeams unresolved(seams);
    found = lookup_portable_asset(ComfyUiPortableVariant::Amd);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "无法解析模型下载主机：Name or service not known");
    EXPECT_TRUE(fake.github.requests().empty());
}

}  // namespace
