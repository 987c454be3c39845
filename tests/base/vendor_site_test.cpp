/*
 * Pins which URLs count as the vendor's own: HTTPS, the default port, and exactly the web host or
 * the site host. The hosts are a setting that a scoped object replaces for its lifetime, so each
 * override sits in its own block and ends before the next one begins.
 */
#include "base/vendor_site.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace vantorel;

bool vendor(const std::string& text) {
    const auto url = platform::parse_url(text);
    EXPECT_TRUE(url.has_value()) << text;
    // A text that does not parse fails the test above and answers false here, so the empty
    // optional is never dereferenced.
    return url && base::is_vendor_https_url(*url);
}

TEST(VendorSite, WebHostAndParentDomainOverHttpsOnly) {
    EXPECT_EQ(base::vendor_web_host(), "www.vantorel.com");
    struct Case {
        std::string url;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"https://www.vantorel.com/api/v1/x", true},
        {"https://vantorel.com/", true},
        {"https://WWW.Vantorel.COM:443/a?b#c", true},
        {"https://www.vantorel.com:8443/", false},
        {"http://www.vantorel.com/", false},
        {"https://api.vantorel.com/", false},
        {"https://com/", false},
        {"https://www.vantorel.com.evil.example/", false},
        {"https://evil.example/www.vantorel.com", false},
        {"https://1.2.3.4/", false},
    };
    // An explicit :443 and upper-case host letters are accepted. Port 8443, another subdomain, and
    // the vendor name used as a prefix or inside the path are refused.
    for (const auto& c : cases) EXPECT_EQ(vendor(c.url), c.accepted) << c.url;
}

TEST(VendorSite, TestHostReplacesTheSettingWhileItLives) {
    {
        base::ScopedVendorWebHost host("www.example.test", "example.test");
        EXPECT_TRUE(vendor("https://www.example.test/"));
        EXPECT_TRUE(vendor("https://example.test/"));
        EXPECT_FALSE(vendor("https://www.vantorel.com/"));
    }
    {
        // The site host is a setting of its own: a two-label web host never lets its bare
        // top-level domain through.
        base::ScopedVendorWebHost host("example.test", "example.test");
        EXPECT_TRUE(vendor("https://example.test/"));
        EXPECT_FALSE(vendor("https://test/"));
    }
    {
        // One host: the site has that name only.
        base::ScopedVendorWebHost host("localhost");
        EXPECT_TRUE(vendor("https://localhost/"));
        EXPECT_FALSE(vendor("https://www.localhost/"));
    }
    // All overrides have been destroyed by now, so the default host must be accepted again.
    EXPECT_TRUE(vendor("https://www.vantorel.com/"));
}

}  // namespace
