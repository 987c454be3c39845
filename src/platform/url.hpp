// Absolute URLs read and written by the WHATWG URL rules, the way browsers read addresses.
//
// parse_url reads an absolute address (there is no base URL): the scheme is lower-cased; special
// schemes (ftp, file, http, https, ws, wss) get a host that is lower-cased, IPv4 in any accepted
// notation ("2130706433", "0x7f.1", "0177.0.0.1") becomes dotted decimal, IPv6 is compressed, the
// scheme's default port is dropped, "." and ".." segments are resolved and an empty path becomes
// "/"; other schemes keep an opaque host or an opaque path. Every part is percent-encoded with its
// own set. `href()` is the serialisation that a browser would be handed.
//
// Domains: ASCII labels are lower-cased; a label with other characters (or one already in "xn--"
// form) is mapped by UTS #46 non-transitional processing through libidn2, as browsers map it: case
// folded, width folded and NFC-normalised, then written in its "xn--" Punycode form. A label that
// the mapping refuses makes the host invalid.
// Bytes that are not valid UTF-8 outside the host are percent-encoded as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantorel::platform {

struct Url {
    // A host: a domain or opaque host (text), an IPv4 address or an IPv6 address (8 pieces).
    struct Ipv4 {
        std::uint32_t address = 0;
        bool operator==(const Ipv4&) const = default;
    };
    struct Ipv6 {
        std::uint16_t pieces[8] = {};
        bool operator==(const Ipv6&) const = default;
    };
    using Host = std::variant<std::string, Ipv4, Ipv6>;

    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    std::optional<Host> host;
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    // A special or hierarchical URL has path segments; a URL such as "mailto:a@b" has an opaque
    // path instead.
    bool has_opaque_path = false;
    std::string opaque_path;
    std::vector<std::string> path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool is_special() const;
    // The host as it is written in the serialisation (IPv6 in brackets); empty when none.
    std::string host_text() const;
    // "/a/b", or the opaque path.
    std::string path_text() const;
    // The whole URL serialised.
    std::string href() const;
};

// The URL, or none when the text is not an absolute URL.
std::optional<Url> parse_url(std::string_view input);

// `input` read against `base`, the way a browser resolves a link or a Location header: an
// absolute address stands alone; "//host/x", "/x", "x", "../x", "?q", "#f" and "" are taken
// relative to the base (for special schemes "\" counts as "/" and "https:x" on an https base is
// relative too). None when the result is no URL.
std::optional<Url> parse_url(std::string_view input, const Url& base);

// The scheme's default port: 21 ftp, 80 http and ws, 443 https and wss; none otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Percent-encode sets of the URL rules, each a superset of the one before it (except
// SpecialQuery, which only adds "'" to Query).
enum class PercentEncodeSet {
    C0Control,       // C0 controls and everything above "~"
    Fragment,        // + space " < > `
    Query,           // C0Control + space " # < >
    SpecialQuery,    // Query + '
    Path,            // Query + ? ^ ` { }
    Userinfo,        // Path + / : ; = @ [ \ ] |
    Component,       // Userinfo + $ % & + ,
    FormUrlencoded,  // Component + ! ' ( ) ~
};

// Each byte of `text` that belongs to `set` as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text, PercentEncodeSet set);

// A query string in the application/x-www-form-urlencoded form: names and values encoded with
// the FormUrlencoded set, spaces as "+", pairs joined by "&".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

// "%XX" sequences replaced by their bytes; any other "%" is kept.
std::string percent_decode(std::string_view text);

}  // namespace vantorel::platform
