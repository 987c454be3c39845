/*
 * Sends a package request, takes at most one redirect to the private download path, and answers an
 * open stream, an outside address or a message. build_vendor_download_request drives this: a 3xx
 * reply goes to follow_download_redirect, where resolve_private_download_target judges the
 * Location, and the reply that results must be 2xx or its body becomes the error text. The caller
 * can then take the file name from the reply's head and pass the stream to transfer_download_body,
 * which runs the caller's check on a piece before writing it.
 */
#include "account/maker_downloads.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/web_api.hpp"
#include "base/file_io.hpp"
#include "base/vendor_site.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::account {

namespace {

// Looked for in the raw body when its JSON gave neither a pending code nor a message.
constexpr std::string_view pending_markers[] = {"FILE_NOT_FOUND", "PLUGIN_FILE_PENDING", "插件文件不存在",
                                                "安装包还未上传"};

// One byte outside the range spoils the whole value: a name sent as raw UTF-8 counts as no header
// at all. An empty value passes.
bool is_header_text(std::string_view value) {
    return std::ranges::all_of(value, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
}

bool is_token_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The contains test must come first, because at() throws on a const value when the path is
// missing. A number or object at the path counts as absent.
std::optional<std::string> string_at(const nlohmann::json& value, const char* pointer) {
    const nlohmann::json::json_pointer at(pointer);
    if (!value.contains(at)) return std::nullopt;
    const auto& found = value.at(at);
    if (!found.is_string()) return std::nullopt;
    return found.get<std::string>();
}

// Parsed without a base, so a relative address such as "/share/1" fails here although
// resolve_private_download_target could resolve it.
bool is_absolute_web_url(std::string_view location) {
    const auto url = platform::parse_url(platform::trim_unicode(location));
    return url && (url->scheme == "http" || url->scheme == "https");
}

}  // namespace

std::optional<std::string> download_header_text(const base::HttpResponseHead& head, std::string_view name) {
    auto value = head.header(name);
    if (!value || !is_header_text(*value)) return std::nullopt;
    return value;
}

// An empty source id is left out rather than sent blank: package mode alone gives "?mode=package",
// and neither pair gives no "?" either.
std::string download_query_suffix(std::string_view source_id, bool package_mode) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (package_mode) pairs.emplace_back("mode", "package");
    if (!source_id.empty()) pairs.emplace_back("sourceId", std::string(source_id));
    if (pairs.empty()) return {};
    return "?" + platform::form_urlencode(pairs);
}

// The split is at the first dot, and a dot is not a token byte, so "ab.cd" passes while "ab.cd.ef"
// fails on its second piece "cd.ef".
bool is_private_download_token(std::string_view token) {
    if (token.empty() || token.size() > 4096) return false;
    const auto dot = token.find('.');
    if (dot == std::string_view::npos) return false;
    const auto first = token.substr(0, dot);
    const auto second = token.substr(dot + 1);
    if (first.empty() || second.empty()) return false;
    return std::ranges::all_of(first, is_token_byte) && std::ranges::all_of(second, is_token_byte);
}

// The tests run on the resolved address, not on the header's text, so a relative Location is
// judged by where it really leads. What follows the prefix must be one token:
// "/api/private-download/ab.cd" passes, and a further "/" fails because it is not a token byte.
std::optional<platform::Url> resolve_private_download_target(const platform::Url& reply_url,
                                                              std::string_view location) {
    auto url = platform::parse_url(platform::trim_unicode(location), reply_url);
    if (!url || url->has_opaque_path) return std::nullopt;
    const std::string path = url->path_text();
    if (path.size() < private_download_path.size() || !path.starts_with(private_download_path)) return std::nullopt;
    if (!base::is_vendor_https_url(*url)) return std::nullopt;
    if (!url->username.empty() || !url->password.empty() || url->query || url->fragment) return std::nullopt;
    if (!is_private_download_token(std::string_view(path).substr(private_download_path.size()))) return std::nullopt;
    return url;
}

// Tries the JSON error code, then a non-empty JSON message, then the markers, and at last gives
// the body unchanged. An empty body therefore gives empty text.
std::string download_error_text(std::string_view body) {
    if (const auto brace = body.find('{'); brace != std::string_view::npos) {
        // Parsing starts at the first brace, so text ahead of the JSON does no harm: 'error
        // {"error":{"code":"FILE_NOT_FOUND"}}' still yields the pending message. The false
        // argument makes bad JSON a discarded value instead of an exception.
        const auto parsed = nlohmann::json::parse(body.substr(brace), nullptr, false);
        if (!parsed.is_discarded()) {
            const auto code = string_at(parsed, "/error/code");
            if (code && (*code == "PLUGIN_FILE_PENDING" || *code == "FILE_NOT_FOUND"))
                return std::string(pending_package_message);
            if (const auto message = string_at(parsed, "/error/message"); message && !message->empty()) return *message;
        }
    }
    for (const auto marker : pending_markers)
        if (body.find(marker) != std::string_view::npos) return std::string(pending_package_message);
    return std::string(body);
}

std::string read_error_body(base::HttpStream& stream) {
    std::string body;
    char buffer[16384];
    for (;;) {
        const auto read = stream.read(buffer, sizeof buffer);
        if (!read) return "请求失败";
        if (*read == 0) return body;
        // The body never grows past the cap, so the subtraction cannot wrap. A body of exactly the
        // cap is kept; one byte more drops what was read and gives the fixed text.
        if (*read > max_reply_body - body.size()) return "请求失败";
        body.append(buffer, *read);
    }
}

RedirectHop follow_download_redirect(const base::HttpClientHandle& client, const base::HttpResponseHead& redirect,
                                     std::string_view device_id, const RedirectMessages& messages) {
    const auto location = download_header_text(redirect, "Location");
    if (!location) return DownloadFailed{std::string(messages.missing_location)};
    const auto reply_url = platform::parse_url(redirect.url);
    // A redirect whose own URL does not parse has nothing to resolve against and is treated like
    // one that leads elsewhere.
    const auto target = reply_url ? resolve_private_download_target(*reply_url, *location) : std::nullopt;
    if (!target) return DownloadNotPrivate{*location};
    base::HttpRequest request;
    request.url = target->href();
    request.headers = {{std::string(device_id_header), std::string(device_id)},
                       {std::string(download_task_header),
                        download_header_text(redirect, download_task_header).value_or(std::string())}};
    // The status of this reply is not looked at here; an opened stream may still carry an error,
    // which the caller has to test.
    auto stream = base::HttpStream::open(client, request);
    if (!stream) return DownloadFailed{std::string(messages.send_failure_prefix) + stream.error().message};
    return DownloadOpened{std::move(*stream)};
}

VendorDownloadReply build_vendor_download_request(const base::HttpClientHandle& client, std::string_view access_token,
                                                  std::string_view device_id, std::string_view version_id,
                                                  std::string_view query_suffix) {
    // Trailing slashes go so that the joined path has a single one: a base ending in "/api//"
    // gives "/api/downloads/".
    std::string base = api_base();
    while (base.ends_with('/')) base.pop_back();
    base::HttpRequest request;
    request.url = base + "/downloads/" + std::string(version_id) + std::string(query_suffix);
    request.headers = {{"Authorization", "Bearer " + std::string(access_token)},
                       {std::string(device_id_header), std::string(device_id)}};
    auto stream = base::HttpStream::open(client, request);
    if (!stream) return DownloadFailed{"下载失败：" + stream.error().message};
    std::unique_ptr<base::HttpStream> reply = std::move(*stream);
    if (const long status = reply->head().status; status >= 300 && status <= 399) {
        auto hop = follow_download_redirect(client, reply->head(), device_id, {"网盘跳转地址无效", "下载失败："});
        if (auto* outside = std::get_if<DownloadNotPrivate>(&hop)) {
            // The front end opens this address: only a web page, never a file or a script address.
            if (!is_absolute_web_url(outside->location)) return DownloadFailed{"网盘跳转地址无效"};
            return hop;
        }
        if (std::holds_alternative<DownloadFailed>(hop)) return hop;
        // Replacing the stream ends the redirect's reply, so this must follow the hop, which reads
        // that reply's head.
        reply = std::move(std::get<DownloadOpened>(hop).stream);
    }
    // Tests the first reply or the one after the hop alike. A second 3xx is not 2xx and so ends as
    // a failure with its body's text.
    if (const long status = reply->head().status; status >= 200 && status <= 299) return DownloadOpened{std::move(reply)};
    return DownloadFailed{"下载失败：" + download_error_text(read_error_body(*reply))};
}

// Pieces are taken from left to right: 'attachment; filename="tool.zip"' skips "attachment" and
// gives "tool.zip". A blank first match ends the search with none, even when a later piece has a
// name.
std::optional<std::string> content_disposition_file_name(const base::HttpResponseHead& head) {
    const auto value = download_header_text(head, "Content-Disposition");
    if (!value) return std::nullopt;
    std::string_view rest = *value;
    for (;;) {
        const auto semicolon = rest.find(';');
        const auto piece = platform::trim_unicode(rest.substr(0, semicolon));
        if (piece.size() >= 9 && piece.starts_with("filename=")) {
            std::string_view name = piece.substr(9);
            while (name.starts_with('"')) name.remove_prefix(1);
            while (name.ends_with('"')) name.remove_suffix(1);
            if (platform::trim_unicode(name).empty()) return std::nullopt;
            return std::string(name);
        }
        if (semicolon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(semicolon + 1);
    }
}

// The reservation must still hold its open file and partial path. On failure the bytes already
// written stay in the partial file, and what becomes of it is left to the reservation's owner.
std::expected<std::uint64_t, std::string> transfer_download_body(base::HttpStream& stream, update::DownloadReservation& reservation,
                                                                 const BodyTransfer& transfer) {
    std::vector<char> buffer(download_buffer_size);
    std::uint64_t written = 0;
    const auto& partial = *reservation.partial.path();
    for (;;) {
        const auto read = stream.read(buffer.data(), buffer.size());
        // Must stand before the general read failure, which would otherwise turn a short body into
        // an error even for callers that compare the length themselves.
        if (!read && transfer.short_body_ends && read.error().kind == base::HttpErrorKind::incomplete) return written;
        if (!read) return std::unexpected(std::string(transfer.read_failure) + read.error().message);
        if (*read == 0) return written;
        const std::string_view piece(buffer.data(), *read);
        // The sum stops at the 64-bit maximum, so a wrapped, small total can never slip under the
        // limit in before_write.
        const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - written;
        const std::uint64_t total = written + std::min<std::uint64_t>(room, piece.size());
        if (transfer.before_write) {
            if (auto refused = transfer.before_write(piece, total)) return std::unexpected(std::move(*refused));
        }
        if (auto saved = base::write_all(reservation.file.get(), partial, piece); !saved)
            return std::unexpected(std::string(transfer.write_failure) + base::error_text(saved.error()));
        // Counted after the write succeeded, so progress and the answer do not include a piece
        // that was refused or failed.
        written = total;
        if (auto event = transfer.progress.after_write(written); event && transfer.emit) transfer.emit(*event);
    }
}

}  // namespace vantorel::account
