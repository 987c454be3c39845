#include "platform/scheme_response.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

namespace vantorel::platform {

namespace {

namespace fs = std::filesystem;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// "scheme://host/path?query#fragment" cut into its scheme, host and (still encoded) path; the
// query and the fragment are dropped.
struct SplitUri {
    std::string_view scheme;
    std::string_view host;
    std::string_view path;
};

std::optional<SplitUri> split_uri(std::string_view uri) {
    const auto colon = uri.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    SplitUri out;
    out.scheme = uri.substr(0, colon);
    std::string_view rest = uri.substr(colon + 3);
    const auto end = rest.find_first_of("?#");
    if (end != std::string_view::npos) rest = rest.substr(0, end);
    const auto slash = rest.find('/');
    out.host = rest.substr(0, slash);
    out.path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// None when an escape is malformed or a byte decodes to NUL.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (c == '\0') return std::nullopt;
        out.push_back(c);
    }
    return out;
}

SchemeResponse plain(int status, std::string text) {
    SchemeResponse r;
    r.status = status;
    r.media_type = "text/plain; charset=utf-8";
    r.body = std::move(text);
    return r;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// What a Range header asks of a file of `size` bytes: nothing usable (answer the whole file), a
// range past the end, or one range. Several ranges are answered with the whole file.
struct RangeAsk {
    enum class Kind { Whole, Unsatisfiable, Range };
    Kind kind = Kind::Whole;
    ByteRange range;
};

RangeAsk read_range(std::string_view header, std::uint64_t size) {
    header = trim(header);
    const auto equals = header.find('=');
    if (equals == std::string_view::npos || !equals_ignoring_case(trim(header.substr(0, equals)), "bytes")) return {};
    const std::string_view ranges = trim(header.substr(equals + 1));
    if (ranges.find(',') != std::string_view::npos) return {};
    const auto dash = ranges.find('-');
    if (dash == std::string_view::npos) return {};
    const std::string_view first_text = trim(ranges.substr(0, dash));
    const std::string_view last_text = trim(ranges.substr(dash + 1));
    const RangeAsk past_end{RangeAsk::Kind::Unsatisfiable, {}};

    if (first_text.empty()) {  // the last n bytes
        const auto n = parse_number(last_text);
        if (!n) return {};
        if (*n == 0 || size == 0) return past_end;
        return {RangeAsk::Kind::Range, {size > *n ? size - *n : 0, size - 1}};
    }
    const auto first = parse_number(first_text);
    if (!first) return {};
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        const auto asked = parse_number(last_text);
        if (!asked || *asked < *first) return {};
        last = std::min(last, *asked);
    }
    if (*first >= size) return past_end;
    return {RangeAsk::Kind::Range, {*first, last}};
}

struct MediaType {
    std::string_view extension;
    std::string_view type;
};

constexpr std::array media_types = {
    MediaType{"png", "image/png"},        MediaType{"jpg", "image/jpeg"},       MediaType{"jpeg", "image/jpeg"},
    MediaType{"webp", "image/webp"},      MediaType{"gif", "image/gif"},        MediaType{"bmp", "image/bmp"},
    MediaType{"svg", "image/svg+xml"},    MediaType{"ico", "image/x-icon"},     MediaType{"tif", "image/tiff"},
    MediaType{"tiff", "image/tiff"},      MediaType{"avif", "image/avif"},      MediaType{"mp4", "video/mp4"},
    MediaType{"m4v", "video/mp4"},        MediaType{"webm", "video/webm"},      MediaType{"mov", "video/quicktime"},
    MediaType{"mkv", "video/x-matroska"}, MediaType{"ogv", "video/ogg"},        MediaType{"mp3", "audio/mpeg"},
    MediaType{"wav", "audio/wav"},        MediaType{"ogg", "audio/ogg"},        MediaType{"json", "application/json"},
    MediaType{"txt", "text/plain"},
};

}  // namespace

std::optional<std::string> SchemeResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equals_ignoring_case(key, name)) return value;
    }
    return std::nullopt;
}

std::string page_url(std::string_view page) {
    while (!page.empty() && page.front() == '/') page.remove_prefix(1);
    return fmt::format("{}://{}/{}", page_scheme, scheme_host, page);
}

bool is_page_origin(std::string_view uri) {
    const auto split = split_uri(uri);
    return split && equals_ignoring_case(split->scheme, page_scheme) && equals_ignoring_case(split->host, scheme_host);
}

SchemeResponse answer_page_request(std::string_view uri, const PageSource& pages, std::string_view policy) {
    const auto with_policy = [&](SchemeResponse r) {
        r.headers.emplace_back("Content-Security-Policy", std::string(policy));
        return r;
    };
    const auto split = split_uri(uri);
    if (!split || !equals_ignoring_case(split->scheme, page_scheme) || !equals_ignoring_case(split->host, scheme_host))
        return with_policy(plain(400, "bad request"));
    auto path = percent_decode(split->path);
    if (!path) return with_policy(plain(400, "bad request"));
    if (*path == "/") *path = "/index.html";
    auto file = pages ? pages(*path) : std::unexpected(std::string("no pages"));
    if (!file) return with_policy(plain(404, "not found: " + *path));
    SchemeResponse r;
    r.status = 200;
    r.media_type = std::move(file->media_type);
    r.body = std::move(file->bytes);
    return with_policy(std::move(r));
}

SchemeResponse answer_asset_request(std::string_view uri, const AssetScope& scope,
                                    std::optional<std::string_view> range_header) {
    const auto split = split_uri(uri);
    if (!split || !equals_ignoring_case(split->scheme, asset_scheme) || !equals_ignoring_case(split->host, scheme_host))
        return plain(400, "bad request");
    const auto decoded = percent_decode(split->path.substr(1));
    if (!decoded) return plain(400, "bad request");
    const fs::path requested(*decoded);
    auto opened = scope.open(requested);
    if (!opened) return plain(403, "forbidden");

    const std::uint64_t size = opened->size;
    std::string type = media_type_for(requested);
    if (type == "application/octet-stream") type = media_type_for(opened->path);
    const auto fd = std::make_shared<const UniqueFd>(std::move(opened->fd));

    SchemeResponse r;
    r.media_type = std::move(type);
    r.headers.emplace_back("Accept-Ranges", "bytes");
    const RangeAsk ask = range_header ? read_range(*range_header, size) : RangeAsk{};
    switch (ask.kind) {
    case RangeAsk::Kind::Whole:
        r.status = 200;
        r.file = FileSlice{opened->path, fd, 0, size};
        break;
    case RangeAsk::Kind::Unsatisfiable:
        r.status = 416;
        r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
        break;
    case RangeAsk::Kind::Range: {
        const std::uint64_t length = std::min(ask.range.last - ask.range.first + 1, max_range_bytes);
        r.status = 206;
        r.headers.emplace_back("Content-Range",
                               fmt::format("bytes {}-{}/{}", ask.range.first, ask.range.first + length - 1, size));
        r.file = FileSlice{opened->path, fd, ask.range.first, length};
        break;
    }
    }
    return r;
}

std::string media_type_for(const fs::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    for (auto& c : ext) c = lower(c);
    for (const auto& m : media_types) {
        if (m.extension == ext) return std::string(m.type);
    }
    return "application/octet-stream";
}

std::expected<std::string, std::string> read_response_body(const SchemeResponse& response) {
    if (!response.file) return response.body;
    const FileSlice& slice = *response.file;
    if (!slice.fd || !slice.fd->valid()) return std::unexpected("cannot read " + slice.path.string());
    std::string bytes(slice.length, '\0');
    std::uint64_t done = 0;
    while (done < slice.length) {
        const ssize_t got = ::pread(slice.fd->get(), bytes.data() + done, slice.length - done,
                                    static_cast<off_t>(slice.offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::unexpected("cannot read " + slice.path.string());
        done += static_cast<std::uint64_t>(got);
    }
    return bytes;
}

}  // namespace vantorel::platform
