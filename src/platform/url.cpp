#include "platform/url.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <idn2.h>

#include "platform/unicode_text.hpp"

namespace vantorel::platform {

namespace {

constexpr char eof = '\0';  // `c` at the end of the input (a NUL inside it was already encoded or refused)

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
    if (is_ascii_digit(c)) return c - '0';
    return lower(c) - 'a' + 10;
}

bool in_set(unsigned char b, PercentEncodeSet set) {
    if (b < 0x20 || b > 0x7E) return true;
    switch (set) {
        case PercentEncodeSet::C0Control:
            return false;
        case PercentEncodeSet::Fragment:
            return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
        case PercentEncodeSet::SpecialQuery:
            if (b == '\'') return true;
            [[fallthrough]];
        case PercentEncodeSet::Query:
            return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
        case PercentEncodeSet::FormUrlencoded:
            if (b == '!' || (b >= '\'' && b <= ')') || b == '~') return true;
            [[fallthrough]];
        case PercentEncodeSet::Component:
            if ((b >= '$' && b <= '&') || b == '+' || b == ',') return true;
            [[fallthrough]];
        case PercentEncodeSet::Userinfo:
            if (b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= '^') || b == '|')
                return true;
            [[fallthrough]];
        case PercentEncodeSet::Path:
            if (b == '?' || b == '^' || b == '`' || b == '{' || b == '}') return true;
            return in_set(b, PercentEncodeSet::Query);
    }
    return false;
}

void append_encoded(std::string& out, unsigned char b, PercentEncodeSet set) {
    if (in_set(b, set)) out += fmt::format("%{:02X}", b);
    else out += static_cast<char>(b);
}

bool is_special_scheme(std::string_view scheme) {
    return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" || scheme == "ws" ||
           scheme == "wss";
}

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

bool is_single_dot(std::string_view s) { return s == "." || equals_ignore_ascii_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || equals_ignore_ascii_case(s, ".%2e") || equals_ignore_ascii_case(s, "%2e.") ||
           equals_ignore_ascii_case(s, "%2e%2e");
}

// ---- hosts ------------------------------------------------------------------------------------

bool is_forbidden_host_byte(unsigned char c) {
    switch (c) {
        case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}
bool is_forbidden_domain_byte(unsigned char c) {
    return is_forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7F;
}

std::optional<Url::Ipv6> parse_ipv6(std::string_view input) {
    Url::Ipv6 address;
    auto& a = address.pieces;
    int piece_index = 0;
    std::optional<int> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) { return i < input.size() ? input[i] : eof; };
    const std::size_t n = input.size();

    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece_index;
    }
    while (p < n) {
        if (piece_index == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece_index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && p < n && is_ascii_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.' && p < n) {
            if (length == 0) return std::nullopt;
            p -= static_cast<std::size_t>(length);
            if (piece_index > 6) return std::nullopt;
            int numbers_seen = 0;
            while (p < n) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return std::nullopt;
                }
                if (p >= n || !is_ascii_digit(at(p))) return std::nullopt;
                while (p < n && is_ascii_digit(at(p))) {
                    const unsigned number = static_cast<unsigned>(at(p) - '0');
                    if (!ipv4_piece) ipv4_piece = number;
                    else if (*ipv4_piece == 0) return std::nullopt;
                    else ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                a[piece_index] = static_cast<std::uint16_t>(a[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (p < n && at(p) == ':') {
            ++p;
            if (p >= n) return std::nullopt;
        } else if (p < n) {
            return std::nullopt;
        }
        a[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        int swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(a[piece_index], a[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const Url::Ipv6& address) {
    const auto& a = address.pieces;
    // The first longest run of two or more zero pieces is compressed.
    int best_start = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (i == best_start) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", a[i]);
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// An IPv4 part: its value (saturated far above 2^32) or none when it is not a number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        radix = 16;
        input.remove_prefix(2);
    } else if (input.size() >= 2 && input[0] == '0') {
        radix = 8;
        input.remove_prefix(1);
    }
    if (input.empty()) return 0;
    std::uint64_t value = 0;
    constexpr std::uint64_t saturated = std::uint64_t{1} << 48;
    for (char c : input) {
        int digit = -1;
        if (radix == 16 && is_ascii_hex(c)) digit = hex_value(c);
        else if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        if (digit < 0) return std::nullopt;
        value = std::min(saturated, value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit));
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const auto last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<Url::Ipv4> parse_ipv4(std::string_view input) {
    auto parts = split_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return Url::Ipv4{static_cast<std::uint32_t>(ipv4)};
}

bool starts_with_ace_prefix(std::string_view label) {
    return label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-';
}

// The domain in ASCII form, or none. Labels are split at "." and at the ideographic and
// full-width full stops. A plain ASCII label is lower-cased; a label with other characters, or
// one already in "xn--" form, goes through libidn2's UTS #46 processing (non-transitional, input
// normalised to NFC first), which maps it (case folding, full-width forms, ...), checks it and
// answers its Punycode form. Labels are processed one at a time so that ASCII labels keep what
// browsers accept in them (double hyphens, a leading hyphen, "_").
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    std::string out;
    std::string label;
    bool label_ascii = true;
    bool failed = false;
    auto flush = [&] {
        if (label_ascii && !starts_with_ace_prefix(label)) {
            for (char c : label) out += lower(c);
        } else {
            char* mapped = nullptr;
            const int rc = idn2_to_ascii_8z(label.c_str(), &mapped, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
            if (rc == IDN2_OK && mapped != nullptr) out += mapped;
            else failed = true;
            idn2_free(mapped);
        }
        label.clear();
        label_ascii = true;
    };
    for (std::size_t i = 0; i < domain.size();) {
        char32_t cp = 0;
        const std::size_t len = decode_utf8_at(domain, i, cp);
        if (len == 0 || cp == 0) return std::nullopt;
        if (cp == U'.' || cp == U'\u3002' || cp == U'\uFF0E' || cp == U'\uFF61') {
            flush();
            out += '.';
        } else {
            if (cp >= 0x80) label_ascii = false;
            label.append(domain.substr(i, len));
        }
        i += len;
    }
    flush();
    if (failed || out.empty()) return std::nullopt;
    return out;
}

std::optional<Url::Host> parse_host(std::string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return std::nullopt;
        auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
        if (!v6) return std::nullopt;
        return Url::Host{*v6};
    }
    if (is_opaque) {
        std::string out;
        for (unsigned char c : input) {
            if (is_forbidden_host_byte(c)) return std::nullopt;
            append_encoded(out, c, PercentEncodeSet::C0Control);
        }
        return Url::Host{std::move(out)};
    }
    const std::string domain = percent_decode(input);
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    for (unsigned char c : *ascii)
        if (is_forbidden_domain_byte(c)) return std::nullopt;
    if (ends_in_a_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return std::nullopt;
        return Url::Host{*v4};
    }
    return Url::Host{std::move(*ascii)};
}

// ---- the parser -------------------------------------------------------------------------------

enum class ParserState {
    SchemeStart, Scheme, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, PathOrAuthority, Authority,
    Host, Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "ftp") return 21;
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return std::nullopt;
}

std::string percent_encode(std::string_view text, PercentEncodeSet set) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) append_encoded(out, c, set);
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    auto encode = [](std::string_view s) {
        std::string out;
        for (unsigned char c : s) {
            if (c == ' ') out += '+';
            else append_encoded(out, c, PercentEncodeSet::FormUrlencoded);
        }
        return out;
    };
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += encode(name) + "=" + encode(value);
    }
    return out;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::host_text() const {
    if (!host) return {};
    if (const auto* text = std::get_if<std::string>(&*host)) return *text;
    if (const auto* v4 = std::get_if<Ipv4>(&*host)) {
        const auto a = v4->address;
        return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    }
    return serialize_ipv6(std::get<Ipv6>(*host));
}

std::string Url::path_text() const {
    if (has_opaque_path) return opaque_path;
    std::string out;
    for (const auto& segment : path) out += "/" + segment;
    return out;
}

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += host_text();
        if (port) out += fmt::format(":{}", *port);
    } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
        out += "/.";
    }
    out += path_text();
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

namespace {

// Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
std::string cleaned_input(std::string_view raw) {
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    input.reserve(raw.size());
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    return input;
}

}  // namespace

std::optional<Url> parse_url(std::string_view raw) {
    std::string input = cleaned_input(raw);

    Url url;
    ParserState state = ParserState::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const std::size_t n = input.size();

    // The pointer runs one past the end, where `c` is the end of the input.
    for (std::size_t p = 0; p <= n; ++p) {
        const bool at_end = p == n;
        const char c = at_end ? eof : input[p];
        const std::string_view remaining = at_end ? std::string_view{} : std::string_view(input).substr(p + 1);
        const bool special = url.is_special();

        switch (state) {
            case ParserState::SchemeStart:
                if (!at_end && is_ascii_alpha(c)) {
                    buffer += lower(c);
                    state = ParserState::Scheme;
                } else {
                    return std::nullopt;  // no scheme, and there is no base
                }
                break;

            case ParserState::Scheme:
                if (!at_end && (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) {
                    buffer += lower(c);
                } else if (!at_end && c == ':') {
                    url.scheme = std::move(buffer);
                    buffer.clear();
                    if (url.scheme == "file") {
                        state = ParserState::File;
                    } else if (url.is_special()) {
                        state = ParserState::SpecialAuthoritySlashes;
                    } else if (remaining.starts_with('/')) {
                        state = ParserState::PathOrAuthority;
                        ++p;
                    } else {
                        url.has_opaque_path = true;
                        state = ParserState::OpaquePath;
                    }
                } else {
                    return std::nullopt;
                }
                break;

            case ParserState::SpecialAuthoritySlashes:
                if (c == '/' && remaining.starts_with('/')) {
                    state = ParserState::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = ParserState::SpecialAuthorityIgnoreSlashes;
                    --p;
                }
                break;

            case ParserState::SpecialAuthorityIgnoreSlashes:
                if (at_end || (c != '/' && c != '\\')) {
                    state = ParserState::Authority;
                    --p;
                }
                break;

            case ParserState::PathOrAuthority:
                if (c == '/' && !at_end) {
                    state = ParserState::Authority;
                } else {
                    state = ParserState::Path;
                    --p;
                }
                break;

            case ParserState::Authority:
                if (!at_end && c == '@') {
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (unsigned char b : buffer) {
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url.password : url.username, b,
                                       PercentEncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (at_end || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return std::nullopt;
                    p -= buffer.size() + 1;
                    buffer.clear();
                    state = ParserState::Host;
                } else {
                    buffer += c;
                }
                break;

            case ParserState::Host:
                if (!at_end && c == ':' && !inside_brackets) {
                    if (buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, !special);
                    if (!host) return std::nullopt;
                    url.host = std::move(*host);
                    buffer.clear();
                    state = ParserState::Port;
                } else if (at_end || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    --p;
                    if (special && buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, !special);
                    if (!host) return std::nullopt;
                    url.host = std::move(*host);
                    buffer.clear();
                    state = ParserState::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += c;
                }
                break;

            case ParserState::Port:
                if (!at_end && is_ascii_digit(c)) {
                    buffer += c;
                } else if (at_end || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (!buffer.empty()) {
                        std::uint64_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<std::uint64_t>(d - '0');
                            if (port > 65535) return std::nullopt;
                        }
                        if (default_port(url.scheme) == port) url.port.reset();
                        else url.port = static_cast<std::uint16_t>(port);
                        buffer.clear();
                    }
                    state = ParserState::PathStart;
                    --p;
                } else {
                    return std::nullopt;
                }
                break;

            case ParserState::File:
                url.host = Url::Host{std::string{}};
                if (!at_end && (c == '/' || c == '\\')) {
                    state = ParserState::FileSlash;
                } else {
                    state = ParserState::Path;
                    --p;
                }
                break;

            case ParserState::FileSlash:
                if (!at_end && (c == '/' || c == '\\')) {
                    state = ParserState::FileHost;
                } else {
                    state = ParserState::Path;
                    --p;
                }
                break;

            case ParserState::FileHost:
                if (at_end || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_windows_drive_letter(buffer)) {
                        state = ParserState::Path;  // the drive letter stays in the buffer as the first segment
                    } else if (buffer.empty()) {
                        url.host = Url::Host{std::string{}};
                        state = ParserState::PathStart;
                    } else {
                        auto host = parse_host(buffer, false);
                        if (!host) return std::nullopt;
                        if (auto* text = std::get_if<std::string>(&*host); text && *text == "localhost") text->clear();
                        url.host = std::move(*host);
                        buffer.clear();
                        state = ParserState::PathStart;
                    }
                } else {
                    buffer += c;
                }
                break;

            case ParserState::PathStart:
                if (special) {
                    state = ParserState::Path;
                    if (at_end || (c != '/' && c != '\\')) --p;
                } else if (!at_end && c == '?') {
                    url.query = std::string{};
                    state = ParserState::Query;
                } else if (!at_end && c == '#') {
                    url.fragment = std::string{};
                    state = ParserState::Fragment;
                } else if (!at_end) {
                    state = ParserState::Path;
                    if (c != '/') --p;
                }
                break;

            case ParserState::Path:
                if (at_end || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                    const bool slash = !at_end && (c == '/' || (special && c == '\\'));
                    if (is_double_dot(buffer)) {
                        const bool keep_drive = url.scheme == "file" && url.path.size() == 1 &&
                                                is_normalized_windows_drive_letter(url.path[0]);
                        if (!url.path.empty() && !keep_drive) url.path.pop_back();
                        if (!slash) url.path.emplace_back();
                    } else if (is_single_dot(buffer)) {
                        if (!slash) url.path.emplace_back();
                    } else {
                        if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
                        url.path.push_back(buffer);
                    }
                    buffer.clear();
                    if (!at_end && c == '?') {
                        url.query = std::string{};
                        state = ParserState::Query;
                    } else if (!at_end && c == '#') {
                        url.fragment = std::string{};
                        state = ParserState::Fragment;
                    }
                } else {
                    append_encoded(buffer, static_cast<unsigned char>(c), PercentEncodeSet::Path);
                }
                break;

            case ParserState::OpaquePath:
                if (!at_end && c == '?') {
                    url.query = std::string{};
                    state = ParserState::Query;
                } else if (!at_end && c == '#') {
                    url.fragment = std::string{};
                    state = ParserState::Fragment;
                } else if (!at_end) {
                    append_encoded(url.opaque_path, static_cast<unsigned char>(c), PercentEncodeSet::C0Control);
                }
                break;

            case ParserState::Query:
                if (at_end || c == '#') {
                    *url.query += percent_encode(buffer, special ? PercentEncodeSet::SpecialQuery : PercentEncodeSet::Query);
                    buffer.clear();
                    if (!at_end) {
                        url.fragment = std::string{};
                        state = ParserState::Fragment;
                    }
                } else {
                    buffer += c;
                }
                break;

            case ParserState::Fragment:
                if (!at_end) append_encoded(*url.fragment, static_cast<unsigned char>(c), PercentEncodeSet::Fragment);
                break;
        }
    }
    return url;
}

namespace {

// "scheme://user:pass@host:port" of a URL with a host, "scheme:" without one.
std::string origin_text(const Url& url) {
    if (!url.host) return url.scheme + ":";
    std::string out = url.scheme + "://";
    if (!url.username.empty() || !url.password.empty()) {
        out += url.username;
        if (!url.password.empty()) out += ":" + url.password;
        out += "@";
    }
    out += url.host_text();
    if (url.port) out += ":" + std::to_string(*url.port);
    return out;
}

// The scheme of a text that begins with one ("https:"), else empty.
std::string_view leading_scheme(std::string_view text) {
    if (text.empty() || !is_ascii_alpha(text[0])) return {};
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return text.substr(0, i);
        if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return {};
    }
    return {};
}

}  // namespace

std::optional<Url> parse_url(std::string_view raw, const Url& base) {
    std::string input = cleaned_input(raw);

    const std::string_view scheme = leading_scheme(input);
    if (!scheme.empty()) {
        std::string lowered;
        for (char c : scheme) lowered += lower(c);
        const std::string_view rest = std::string_view(input).substr(scheme.size() + 1);
        // "https:x" on an https base is a relative reference; every other scheme stands alone.
        const bool same_special = lowered == base.scheme && base.is_special() && lowered != "file" &&
                                  !(rest.starts_with('/') || rest.starts_with('\\'));
        if (!same_special) return parse_url(input);
        input = std::string(rest);
    }

    const bool special = base.is_special();
    if (base.has_opaque_path) {
        if (!input.starts_with('#')) return std::nullopt;
        Url copy = base;
        copy.fragment.reset();
        return parse_url(copy.href() + input);
    }
    // Backslashes before the query count as slashes on special bases.
    if (special) {
        for (char& c : input) {
            if (c == '?' || c == '#') break;
            if (c == '\\') c = '/';
        }
    }
    if (input.starts_with("//")) return parse_url(base.scheme + ":" + input);
    if (input.starts_with('/')) return parse_url(origin_text(base) + input);
    Url copy = base;
    copy.fragment.reset();
    if (input.empty()) return parse_url(copy.href());
    if (input.starts_with('#')) return parse_url(copy.href() + input);
    if (input.starts_with('?')) {
        copy.query.reset();
        return parse_url(copy.href() + input);
    }
    std::string folder = "/";
    for (std::size_t i = 0; i + 1 < base.path.size(); ++i) folder += base.path[i] + "/";
    return parse_url(origin_text(base) + folder + input);
}

}  // namespace vantorel::platform
