// The two URI schemes of the web views, as functions from a request to a response: the page
// scheme serves the compiled-in front end with the content security policy as a response header,
// the asset scheme serves files on the asset protocol's allow-list (with byte ranges, so that
// video can seek). The web-view shell only turns these responses into its own objects.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/asset_scope.hpp"

namespace vantorel::platform {

// The pages' own scheme: "vantorel-app://localhost/index.html". (The deep-link scheme is
// "vantorel"; this one is never handed to the desktop.)
inline constexpr std::string_view page_scheme = "vantorel-app";
inline constexpr std::string_view asset_scheme = "asset";
inline constexpr std::string_view scheme_host = "localhost";
// The most bytes one range answer carries; a longer range is answered in part, as HTTP allows.
inline constexpr std::uint64_t max_range_bytes = 8ull * 1024 * 1024;

// Part of a file that makes up a response body. The file was opened when the request was
// checked; its bytes are read through that descriptor, and `path` only names it in messages.
struct FileSlice {
    std::filesystem::path path;
    std::shared_ptr<const UniqueFd> fd;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct SchemeResponse {
    int status = 200;
    std::string media_type;
    // Further response headers, in order.
    std::vector<std::pair<std::string, std::string>> headers;
    // The body: these bytes, or the slice of a file when `file` is set.
    std::string body;
    std::optional<FileSlice> file;

    // The value of the header `name` (compared without regard to ASCII case), or none.
    std::optional<std::string> header(std::string_view name) const;
    // The body's length in bytes.
    std::uint64_t body_length() const { return file ? file->length : body.size(); }
};

// A compiled-in file, decompressed.
struct PageFile {
    std::string media_type;
    std::string bytes;
};

// Finds a compiled-in file by request path ("/index.html"); a message when there is none.
using PageSource = std::function<std::expected<PageFile, std::string>(std::string_view request_path)>;

// The address a window's page is loaded from: "vantorel-app://localhost/" + page.
std::string page_url(std::string_view page);

// True when `uri` lies on the pages' own origin.
bool is_page_origin(std::string_view uri);

// Answers a request of the page scheme. The root "/" is "/index.html". Every answer carries the
// policy as its Content-Security-Policy header; a path that is not in the table answers 404.
SchemeResponse answer_page_request(std::string_view uri, const PageSource& pages, std::string_view policy);

// Answers a request of the asset scheme ("asset://localhost/<percent-encoded absolute path>"):
// 403 for a path the allow-list refuses (checked and opened in one step, see AssetScope::open), else the file with its media type, whole (200) or the
// range the Range header asks for (206 with Content-Range; 416 when it lies past the end).
SchemeResponse answer_asset_request(std::string_view uri, const AssetScope& scope,
                                    std::optional<std::string_view> range_header);

// The media type of a file by its extension (ASCII case ignored); "application/octet-stream"
// when it is not known.
std::string media_type_for(const std::filesystem::path& path);

// The bytes a response carries: its body, or the slice read from its file.
std::expected<std::string, std::string> read_response_body(const SchemeResponse& response);

}  // namespace vantorel::platform
