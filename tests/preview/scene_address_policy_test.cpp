/*
 * Checks which addresses a preview scene may be downloaded from. The policy works in stages: the
 * URL itself is judged first, then the host is looked up, then every address found must be public,
 * and only then is a client built that carries those addresses. Tests replace the resolver through
 * SceneClientOptions, so look-up results are chosen freely and no download is started. The last
 * test uses the system resolver, but with address literals.
 */
#include "preview/scene_address_policy.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/vendor_site.hpp"

namespace {

using namespace vantorel;
using preview::IpAddress;

// The tests compare error messages in full, so these texts have to match the policy's wording
// character for character.
constexpr const char* not_vendor = "3ds Max 高质量材质预览场景只允许从 Vantorel 官网 HTTPS 地址下载。";
constexpr const char* tun =
    "3ds Max 高质量材质预览场景下载地址解析到了网络代理的 TUN 地址。请关闭网络代理的 TUN 模式后重试。";
constexpr const char* non_public = "3ds Max 高质量材质预览场景下载地址解析到了非公网地址，已停止下载。";

IpAddress ip(const std::string& text) {
    const bool six = text.find(':') != std::string::npos;
    const auto url = platform::parse_url("https://" + (six ? "[" + text + "]" : text) + "/");
    EXPECT_TRUE(url && url->host) << text;
    if (six) return std::get<platform::Url::Ipv6>(*url->host);
    return std::get<platform::Url::Ipv4>(*url->host);
}

platform::Url url_of(const std::string& text) {
    auto url = platform::parse_url(text);
    EXPECT_TRUE(url.has_value()) << text;
    return *url;
}

// Gives the same answer for every host and port. The list is captured by value because the
// returned options outlive the argument.
preview::SceneClientOptions answering(std::vector<std::string> addresses) {
    preview::SceneClientOptions options;
    options.resolver = [addresses](const std::string&, std::uint16_t) {
        std::vector<IpAddress> found;
        for (const auto& a : addresses) found.push_back(ip(a));
        return std::expected<std::vector<IpAddress>, std::string>(found);
    };
    return options;
}

TEST(SceneAddressPolicy, PublicAndTunAddressTables) {
    struct Case {
        std::string address;
        bool is_public;
        bool is_tun;
    };
    const std::vector<Case> cases = {
        {"8.8.8.8", true, false},
        {"100.63.255.255", true, false},
        {"100.64.0.1", false, false},
        {"100.128.0.1", true, false},
        {"172.15.0.1", true, false},
        {"172.16.0.1", false, false},
        {"172.32.0.1", true, false},
        {"192.0.3.1", false, false},
        {"192.88.99.1", false, false},
        {"198.17.255.255", true, false},
        {"198.18.0.1", false, true},
        {"198.19.255.255", false, true},
        {"198.20.0.0", true, false},
        {"224.0.0.1", false, false},
        {"255.255.255.255", false, false},
        {"10.1.2.3", false, false},
        {"127.0.0.1", false, false},
        {"::ffff:192.168.1.1", false, false},
        {"::ffff:198.19.0.5", false, true},
        {"::ffff:8.8.8.8", true, false},
        {"::c612:1", false, true},  // IPv4-compatible 198.18.0.1
        {"::808:808", true, false},  // IPv4-compatible 8.8.8.8
        {"2001:db8::1", false, false},
        {"2001:4860::1", true, false},
        {"2606:4700::1111", true, false},
        {"::", false, false},
        {"::1", false, false},
        {"fc00::1", false, false},
        {"fdff::1", false, false},
        {"fe80::1", false, false},
        {"fec0::1", false, false},
        {"ff02::1", false, false},
        {"64:ff9b::c612:1", true, false},  // neither compatible nor mapped
    };
    for (const auto& c : cases) {
        // Both questions are asked of each address, because a TUN address is also non-public and
        // needs its own answer to get the more helpful message.
        EXPECT_EQ(preview::is_public_ip_address(ip(c.address)), c.is_public) << c.address;
        EXPECT_EQ(preview::is_proxy_tun_address(ip(c.address)), c.is_tun) << c.address;
    }
}

TEST(SceneAddressPolicy, OnlyThePlainVendorHttpsAddressIsAllowed) {
    // Besides scheme, host and port, the extras count: a user name, a password without a user
    // name, a fragment and a query are each refused. A bare question mark is enough, so it is the
    // presence of a query that matters, not its content.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://www.vantorel.com/downloads/material-preview/max-material-preview-v1.zip", true},
        {"https://vantorel.com/x.zip", true},
        {"https://user@www.vantorel.com/x.zip", false},
        {"https://:secret@www.vantorel.com/x.zip", false},
        {"https://www.vantorel.com/x.zip?token=1", false},
        {"https://www.vantorel.com/x.zip?", false},
        {"https://www.vantorel.com/x.zip#part", false},
        {"https://www.vantorel.com:8443/x.zip", false},
        {"http://www.vantorel.com/x.zip", false},
        {"https://cdn.example.com/x.zip", false},
    };
    bool resolved = false;
    preview::SceneClientOptions options;
    // The resolver would answer with a public address, so a refusal can only come from the URL. It
    // also records that it was called, through a reference to the local variable.
    options.resolver = [&](const std::string&, std::uint16_t) {
        resolved = true;
        return std::expected<std::vector<IpAddress>, std::string>(std::vector<IpAddress>{ip("8.8.8.8")});
    };
    for (const auto& [text, allowed] : cases) {
        const auto url = url_of(text);
        EXPECT_EQ(preview::is_allowed_scene_url(url), allowed) << text;
        if (!allowed) {
            // Reset before each refused URL so that a look-up is blamed on the right one.
            resolved = false;
            const auto client = preview::build_scene_download_client(url, options);
            ASSERT_FALSE(client.has_value()) << text;
            EXPECT_EQ(client.error(), not_vendor) << text;
            EXPECT_FALSE(resolved) << "no look-up before the address passed: " << text;
        }
    }
}

TEST(SceneAddressPolicy, LookUpResultsDecideBeforeAnyConnection) {
    const auto url = url_of("https://www.vantorel.com/downloads/material-preview/max-material-preview-v1.zip");
    struct Case {
        std::vector<std::string> addresses;
        std::string message;  // empty: a client
    };
    // One bad address spoils the whole answer, even next to public ones. In the second case a
    // private address comes first, yet the TUN message is expected. An empty answer is refused as
    // well, since there is nothing to connect to.
    const std::vector<Case> cases = {
        {{"8.8.8.8", "198.18.0.1", "1.1.1.1"}, tun},
        {{"10.1.2.3", "198.19.0.5"}, tun},  // the TUN check runs over every address first
        {{"10.1.2.3"}, non_public},
        {{"8.8.8.8", "192.168.0.1"}, non_public},
        {{}, non_public},
        {{"8.8.8.8", "2001:4860::1", "8.8.8.8"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.addresses));
        const auto client = preview::build_scene_download_client(url, answering(c.addresses));
        if (c.message.empty()) {
            ASSERT_TRUE(client.has_value()) << client.error();
            ASSERT_EQ(client->addresses.size(), 2u);  // sorted, the duplicate gone
            EXPECT_EQ(base::ip_address_text(client->addresses[0], true), "8.8.8.8");
            EXPECT_EQ(base::ip_address_text(client->addresses[1], true), "[2001:4860::1]");
            const auto& settings = client->client->settings();
            // The addresses that passed the check are handed to the client under the host name and
            // port, so that it connects to these and not to the result of another look-up.
            EXPECT_EQ(settings.resolve, std::vector<std::string>{"www.vantorel.com:443:8.8.8.8,[2001:4860::1]"});
            // A proxy or a redirect could lead to a host that was never checked, so both are ruled
            // out.
            EXPECT_TRUE(settings.no_proxy);
            EXPECT_EQ(settings.max_redirects, 0);
            EXPECT_EQ(settings.connect_timeout, std::chrono::milliseconds(15000));
            EXPECT_EQ(settings.timeout, std::chrono::milliseconds(15000));
            EXPECT_EQ(settings.timeout_scope, base::TimeoutScope::each_wait);
            EXPECT_EQ(settings.buffer_size, 131072);
        } else {
            ASSERT_FALSE(client.has_value());
            EXPECT_EQ(client.error(), c.message);
        }
    }

    preview::SceneClientOptions failing;
    std::string asked;
    // The resolver's own error text must appear after the policy's prefix. The recorded question
    // shows that port 443 is asked for although the URL names no port.
    failing.resolver = [&](const std::string& host, std::uint16_t port) {
        asked = host + ":" + std::to_string(port);
        return std::expected<std::vector<IpAddress>, std::string>(std::unexpected("Name or service not known"));
    };
    const auto client = preview::build_scene_download_client(url, failing);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error(), "无法解析 3ds Max 高质量材质预览场景下载地址：Name or service not known");
    EXPECT_EQ(asked, "www.vantorel.com:443");
}

// Literals only: a test never asks a name server.
TEST(SceneAddressPolicy, TheSystemResolverReadsAddressLiterals) {
    for (const std::string text : {"127.0.0.1", "::1"}) {
        const auto found = base::resolve_host_addresses(text, 443);
        ASSERT_TRUE(found.has_value()) << found.error();
        ASSERT_EQ(found->size(), 1u);
        // With false as second argument an IPv6 address is printed without brackets, so the text
        // must come back exactly as it went in.
        EXPECT_EQ(base::ip_address_text(found->front(), false), text);
    }
}

}  // namespace
