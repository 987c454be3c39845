#include "platform/url.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using vantorel::platform::form_urlencode;
using vantorel::platform::parse_url;
using vantorel::platform::percent_encode;
using vantorel::platform::PercentEncodeSet;

struct Case {
    const char* input;
    const char* href;  // nullptr: does not parse
};

template <std::size_t N>
void expect_serialisations(const Case (&cases)[N]) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto url = parse_url(c.input);
        if (!c.href) {
            EXPECT_FALSE(url) << url->href();
            continue;
        }
        ASSERT_TRUE(url);
        EXPECT_EQ(url->href(), c.href);
    }
}

// Expected serialisations as the WHATWG rules give them (and browsers show them).
TEST(Url, SerialisesLikeABrowser) {
    const Case cases[] = {
        // scheme and host case, empty path
        {" HTTPS://Example.COM ", "https://example.com/"},
        {"http://a.b/c d", "http://a.b/c%20d"},
        {"HTTP://EXAMPLE.com:80", "http://example.com/"},
        {"https://example.com:443/x", "https://example.com/x"},
        {"https://example.com:8443", "https://example.com:8443/"},
        {"http://example.com:0080/", "http://example.com/"},
        {"ws://h:80/", "ws://h/"},
        {"ftp://h:21/", "ftp://h/"},
        // IPv4 in every notation
        {"http://2130706433/x", "http://127.0.0.1/x"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://0177.0.0.1/", "http://127.0.0.1/"},
        {"http://127.1/", "http://127.0.0.1/"},
        {"http://192.168.0.257/", nullptr},
        {"http://256.0.0.1/", nullptr},
        {"http://1.2.3.4.5/", nullptr},
        {"http://0x100000000/", nullptr},
        {"http://1.2.3.09/", nullptr},
        {"http://1.2.3.4./", "http://1.2.3.4/"},
        {"http://foo.09/", nullptr},
        {"http://foo.bar09/", "http://foo.bar09/"},
        // IPv6 compression
        {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
        {"http://[2001:DB8:0:0:1:0:0:1]:8080/", "http://[2001:db8::1:0:0:1]:8080/"},
        {"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"},
        {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
        {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
        {"http://[::1::]/", nullptr},
        {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
        {"http://[::1/", nullptr},
        // dot segments and backslashes in special URLs
        {"http://h/a/./b/../c", "http://h/a/c"},
        {"http://h/a/%2e%2E/b", "http://h/b"},
        {"http://h/a/..", "http://h/"},
        {"http://h/../../x", "http://h/x"},
        {"http:\\\\h\\a\\b", "http://h/a/b"},
        {"http:h/p", "http://h/p"},
        // percent-encoding of each part
        {"http://u s:p@ss@h/", "http://u%20s:p%40ss@h/"},
        {"http://h/p?q='a b'#f g<>", "http://h/p?q=%27a%20b%27#f%20g%3C%3E"},
        {"http://h/{x}^`", "http://h/%7Bx%7D%5E%60"},
        {"http://h/ü", "http://h/%C3%BC"},
        {"http://h/%zz", "http://h/%zz"},
        {"non-special://h/p?'", "non-special://h/p?'"},
        // tabs and newlines vanish, leading controls are stripped
        {"\x01ht\ttp://h/a\nb", "http://h/ab"},
        // hosts
        {"http://EXAMPLE.%63om/", "http://example.com/"},
        {"http://bücher.de/", "http://xn--bcher-kva.de/"},
        {"http://例子。测试/", "http://xn--fsqu00a.xn--0zwm56d/"},
        {"http://a b/", nullptr},
        {"http://a%20b/", nullptr},
        {"http://a<b/", nullptr},
        {"http:///", nullptr},
        {"http://@h/", "http://h/"},
        {"http://u@/", nullptr},
        {"http://h:65536/", nullptr},
        {"http://h:8x/", nullptr},
        // opaque paths and non-special schemes
        {"mailto:a@b", "mailto:a@b"},
        {"javascript:alert(1)", "javascript:alert(1)"},
        {"Foo:Bar Baz", "foo:Bar Baz"},
        {"foo://Host/a/../b", "foo://Host/b"},
        {"foo://", "foo://"},
        {"foo:/.//p", "foo:/.//p"},
        {"foo://h|/", nullptr},
        // file URLs
        {"file:///x", "file:///x"},
        {"file://localhost/x", "file:///x"},
        {"file:///C|/a/../..", "file:///C:/"},
        // not absolute URLs
        {"example.com", nullptr},
        {"//example.com", nullptr},
        {"1http://h/", nullptr},
        {"", nullptr},
        {"   ", nullptr},
    };
    expect_serialisations(cases);
}

// International host names are mapped as browsers map them (UTS #46, non-transitional): case and
// width folded, NFC-normalised, then Punycode; a label the mapping refuses makes the URL invalid.
TEST(Url, MapsInternationalHostNamesAsABrowserDoes) {
    const Case cases[] = {
        // upper-case letters outside ASCII fold to lower case before Punycode
        {"https://BÜCHER.de/", "https://xn--bcher-kva.de/"},
        {"https://MÜNCHEN.DE", "https://xn--mnchen-3ya.de/"},
        {"https://ΒΌΛΟΣ.gr/", "https://xn--nxasmq6b.gr/"},
        // full-width letters and full stops become their ASCII forms
        {"https://ＥＸＡＭＰＬＥ．ｃｏｍ/", "https://example.com/"},
        {"http://ⅷ.example/", "http://viii.example/"},
        {"http://ﬁle.example/", "http://file.example/"},
        // non-transitional: the sharp s stays
        {"https://faß.de/", "https://xn--fa-hia.de/"},
        // a combining accent is composed first (NFC)
        {"https://cafe\u0301.fr/", "https://xn--caf-dma.fr/"},
        // mixed scripts, in one label and across labels
        {"https://Bücher日本.de/", "https://xn--bcher-kva9491p0ec.de/"},
        {"https://пример.испытание/", "https://xn--e1afmkfd.xn--80akhbyknj4f/"},
        {"https://日本語。jp/x", "https://xn--wgv71a119e.jp/x"},
        {"https://ab--c.bücher.de/", "https://ab--c.xn--bcher-kva.de/"},
        // already in Punycode form: kept (lower-cased); invalid Punycode is refused
        {"https://XN--BCHER-KVA.de/", "https://xn--bcher-kva.de/"},
        {"https://xn--zz.de/", nullptr},
        // percent-encoded UTF-8 is decoded before the mapping
        {"https://b%C3%BCcher.de/", "https://xn--bcher-kva.de/"},
    };
    expect_serialisations(cases);
}

TEST(Url, GivesItsParts) {
    const auto url = parse_url("https://user:pw@Example.com:8080/a/b?x=1#top");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_TRUE(url->is_special());
    EXPECT_EQ(url->username, "user");
    EXPECT_EQ(url->password, "pw");
    EXPECT_EQ(url->host_text(), "example.com");
    EXPECT_EQ(url->port, 8080);
    EXPECT_EQ(url->path_text(), "/a/b");
    EXPECT_EQ(url->query, "x=1");
    EXPECT_EQ(url->fragment, "top");

    const auto opaque = parse_url("mailto:a@b?subject=x");
    ASSERT_TRUE(opaque);
    EXPECT_TRUE(opaque->has_opaque_path);
    EXPECT_FALSE(opaque->host);
    EXPECT_EQ(opaque->path_text(), "a@b");
    EXPECT_EQ(opaque->query, "subject=x");
}

TEST(Url, EncodesQueryComponents) {
    EXPECT_EQ(percent_encode("a b&c=d/é", PercentEncodeSet::Component), "a%20b%26c%3Dd%2F%C3%A9");
    EXPECT_EQ(percent_encode("a b?#", PercentEncodeSet::Path), "a%20b%3F%23");
    EXPECT_EQ(form_urlencode({{"slug", "a b+c"}, {"id", "~!'()*"}}), "slug=a+b%2Bc&id=%7E%21%27%28%29*");
}

}  // namespace

TEST(Url, ResolvesReferencesAgainstABase) {
    const auto base = parse_url("https://user@a.example:8443/b/c/d;p?q#f");
    ASSERT_TRUE(base);
    struct Case {
        std::string_view reference;
        std::string_view expected;
    };
    const Case cases[] = {
        {"g", "https://user@a.example:8443/b/c/g"},
        {"./g", "https://user@a.example:8443/b/c/g"},
        {"g/", "https://user@a.example:8443/b/c/g/"},
        {"/g", "https://user@a.example:8443/g"},
        {"//other.example/g", "https://other.example/g"},
        {"?y", "https://user@a.example:8443/b/c/d;p?y"},
        {"#s", "https://user@a.example:8443/b/c/d;p?q#s"},
        {"", "https://user@a.example:8443/b/c/d;p?q"},
        {"../g", "https://user@a.example:8443/b/g"},
        {"../../../g", "https://user@a.example:8443/g"},
        {"..\\g", "https://user@a.example:8443/b/g"},
        {"https:g", "https://user@a.example:8443/b/c/g"},
        {"HTTP://Other.example:80/x", "http://other.example/x"},
        {"  /g\t ", "https://user@a.example:8443/g"},
        {"mailto:x@y", "mailto:x@y"},
    };
    for (const auto& c : cases) {
        const auto url = parse_url(c.reference, *base);
        ASSERT_TRUE(url) << c.reference;
        EXPECT_EQ(url->href(), c.expected) << c.reference;
    }
    EXPECT_FALSE(parse_url("//", *base));
    EXPECT_FALSE(parse_url("https://exa mple/", *base));
    const auto opaque = parse_url("mailto:x@y");
    ASSERT_TRUE(opaque);
    EXPECT_FALSE(parse_url("g", *opaque));
    EXPECT_EQ(parse_url("#z", *opaque)->href(), "mailto:x@y#z");
}
