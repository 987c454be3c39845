#include "comfyui/model_urls.hpp"

#include <gtest/gtest.h>

namespace vantorel::comfyui {
namespace {

constexpr const char* credentials = "模型下载地址包含凭证或访问令牌，不能自动使用。";
constexpr const char* url_private_host = "模型下载地址指向本机、内网或保留地址。";
constexpr const char* not_public_name = "模型下载地址不是可公开解析的互联网主机。";
constexpr const char* ok = "";

struct UrlCase {
    std::string input;
    std::string expected;  // the message, or "" when accepted
};

TEST(ValidateModelDownloadUrl, AnswersEachAddressWithItsMessage) {
    const std::vector<UrlCase> cases{
        {"http://example.com/a.safetensors", "模型自动下载只接受 HTTPS 直链。"},
        {"HTTPS://EXAMPLE.com/a", ok},
        {"https://user@example.com/a", credentials},
        {"https://user:pw@example.com/a", credentials},
        {"https://:pw@example.com/a", credentials},
        {"https://example.com/a#part", credentials},
        {"https://example.com/a#", credentials},
        {"https://example.com/a?X-Amz-Signature=1", credentials},
        {"https://example.com/a?Token=", credentials},
        {"https://example.com/a?v=1&my_token=x", credentials},
        {"https://example.com/a?x-goog-date=1", credentials},
        {"https://example.com/a?Policy=1", credentials},
        {"https://example.com/a?key", credentials},
        {"https://example.com/a?%74oken=1", credentials},
        {"https://example.com/a?api+key=1", ok},
        {"https://example.com/a?keys=1&sigma=2&authority=3&download=1&expires=9", ok},
        {"https://127.0.0.1/a", url_private_host},
        {"https://10.1.2.3/a", url_private_host},
        {"https://100.100.0.1/a", url_private_host},
        {"https://169.254.1.1/a", url_private_host},
        {"https://192.0.2.5/a", url_private_host},
        {"https://198.19.0.1/a", url_private_host},
        {"https://224.0.0.1/a", url_private_host},
        {"https://255.255.255.255/a", url_private_host},
        {"https://2130706433/a", url_private_host},
        {"https://100.128.0.1/a", ok},
        {"https://198.20.0.1/a", ok},
        {"https://[::1]/a", not_public_name},
        {"https://[2606:4700::1111]/a", not_public_name},
        {"https://intranet/a", not_public_name},
        {"https://localhost./a", not_public_name},
        {"https://LOCALHOST/a", not_public_name},
        {"https://app.localhost/a", not_public_name},
        {"https://nas.LOCAL/a", not_public_name},
        {"https://router.lan/a", not_public_name},
        {"https://svc.Internal/a", not_public_name},
        {"https://box.home./a", not_public_name},
        {"https://a.b/a", ok},
    };
    for (const UrlCase& c : cases) {
        const auto result = validate_model_download_url(c.input);
        if (c.expected.empty()) {
            EXPECT_TRUE(result.has_value()) << c.input << ": " << result.error();
        } else {
            ASSERT_FALSE(result.has_value()) << c.input;
            EXPECT_EQ(result.error(), c.expected) << c.input;
        }
    }
}

TEST(ValidateModelDownloadUrl, KeepsTheParsedAddressText) {
    EXPECT_EQ(validate_model_download_url("HTTPS://Example.com/a")->href(), "https://example.com/a");
    EXPECT_TRUE(validate_model_download_url("not a url").error().starts_with("模型下载地址无效："));
}

TEST(IsPublicIpAddress, JudgesIpv6BlocksAndMappedIpv4) {
    using V6 = platform::Url::Ipv6;
    const std::vector<std::pair<V6, bool>> cases{
        {V6{{0, 0, 0, 0, 0, 0, 0, 0}}, false},
        {V6{{0, 0, 0, 0, 0, 0, 0, 1}}, false},
        {V6{{0xfd12, 0, 0, 0, 0, 0, 0, 1}}, false},
        {V6{{0xfe80, 0, 0, 0, 0, 0, 0, 1}}, false},
        {V6{{0xfec0, 0, 0, 0, 0, 0, 0, 1}}, false},
        {V6{{0xff02, 0, 0, 0, 0, 0, 0, 1}}, false},
        {V6{{0x2001, 0x0db8, 0, 0, 0, 0, 0, 1}}, false},
        {V6{{0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0001}}, false},  // ::ffff:10.0.0.1
        {V6{{0, 0, 0, 0, 0, 0xffff, 0x0808, 0x0808}}, true},   // ::ffff:8.8.8.8
        {V6{{0x2606, 0x4700, 0, 0, 0, 0, 0, 0x1111}}, true},
        {V6{{0xfe7f, 0, 0, 0, 0, 0, 0, 1}}, true},
        {V6{{0xfeff, 0, 0, 0, 0, 0, 0, 1}}, false},
        {V6{{0, 0, 0, 0, 0, 0, 0, 2}}, true},
    };
    for (const auto& [address, expected] : cases) {
        EXPECT_EQ(is_public_ip_address(address), expected) << std::hex << address.pieces[0] << ":" << address.pieces[7];
    }
    EXPECT_TRUE(is_public_ip_address(platform::Url::Ipv4{0x08080808}));
    EXPECT_FALSE(is_public_ip_address(platform::Url::Ipv4{0xAC1F0001}));  // 172.31.0.1
    EXPECT_TRUE(is_public_ipv4_address(0xAC200001));                       // 172.32.0.1
    EXPECT_FALSE(is_public_ipv4_address(0xDFFFFFFF + 1));                  // 224.0.0.0
    EXPECT_TRUE(is_public_ipv4_address(0xDFFFFFFF));                       // 223.255.255.255
}

}  // namespace
}  // namespace vantorel::comfyui
