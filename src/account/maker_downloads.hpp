// Downloads from the maker's web service: the package request by version id with its one
// permitted redirect hop, the test that a redirect leads to the private download path, the
// message taken from an error reply and the query of a package request. Plain functions
// without state; every request is a GET through the web API client, which follows no redirect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/http_clients.hpp"
#include "platform/url.hpp"
#include "records/account_records.hpp"
#include "update/download_progress.hpp"
#include "update/download_target.hpp"

namespace vantorel::account {

inline constexpr std::string_view device_id_header = "X-Vantorel-Device-Id";
inline constexpr std::string_view download_task_header = "X-Vantorel-Download-Task";
inline constexpr std::string_view private_download_path = "/api/private-download/";
inline constexpr std::string_view pending_package_message =
    "这个插件版本的安装包暂未开放下载，请稍后再来查看，或前往网站插件详情页了解下载说明。";

// A reply header by the header text rule: present and every byte visible ASCII or tab; none
// otherwise.
std::optional<std::string> download_header_text(const base::HttpResponseHead& head, std::string_view name);

// "?mode=package&sourceId=…" (form encoded, the mode pair first), or empty text without pairs.
std::string download_query_suffix(std::string_view source_id, bool package_mode);

// 1 to 4096 bytes, two non-empty pieces around one ".", each of letters, digits, "-" and "_".
bool is_private_download_token(std::string_view token);

// The trimmed Location resolved against the redirect's URL, when it is a private download
// address on the maker's HTTPS site (no user, password, query or fragment).
std::optional<platform::Url> resolve_private_download_target(const platform::Url& reply_url,
                                                              std::string_view location);

// The one message of an error reply's body.
std::string download_error_text(std::string_view body);

// The error reply's body read as text (capped at the web API's reply size), or "请求失败".
std::string read_error_body(base::HttpStream& stream);

// The messages of the redirect hop, which differ between package and resource downloads.
struct RedirectMessages {
    std::string_view missing_location;
    std::string_view send_failure_prefix;  // followed by the transport failure's text
};

// Outcomes of the redirect hop and of the package request.
struct DownloadOpened {
    std::unique_ptr<base::HttpStream> stream;
};
struct DownloadNotPrivate {
    std::string location;  // exactly as the header gave it
};
struct DownloadFailed {
    std::string message;
};
using RedirectHop = std::variant<DownloadOpened, DownloadNotPrivate, DownloadFailed>;

// The one hop after the 3xx reply `redirect`: its Location must lead to a private download
// address, which is fetched with the device header and the download-task header of the 3xx
// reply (empty when it had none) and no Authorization. The follow-up reply is never followed.
RedirectHop follow_download_redirect(const base::HttpClientHandle& client, const base::HttpResponseHead& redirect,
                                     std::string_view device_id, const RedirectMessages& messages);

// The package request: `Reply` holds the open 2xx reply, `External` the Location of a redirect
// that leads elsewhere (only an absolute http or https address; anything else fails).
using VendorDownloadReply = RedirectHop;

// GET <API base>/downloads/<version id as given><query suffix> with the bearer token and the
// device id; at most one hop. Messages: "下载失败：" + cause, "网盘跳转地址无效".
VendorDownloadReply build_vendor_download_request(const base::HttpClientHandle& client, std::string_view access_token,
                                                  std::string_view device_id, std::string_view version_id,
                                                  std::string_view query_suffix);

// The file name a Content-Disposition header gives: the first ";"-separated trimmed piece that
// begins with the case-sensitive "filename=" (at least 9 bytes), its leading and trailing double
// quotes stripped; none when it is blank or there is none ("filename*=" never matches).
std::optional<std::string> content_disposition_file_name(const base::HttpResponseHead& head);

inline constexpr std::size_t download_buffer_size = 65536;

// Sends one progress event; a failed delivery is the sink's to ignore.
using DownloadProgressSink = std::function<void(const DownloadProgress&)>;

struct BodyTransfer {
    std::string_view read_failure;   // prefix of a read error's text
    std::string_view write_failure;  // prefix of a write error's text
    update::DownloadProgressThrottle& progress;
    const DownloadProgressSink& emit;
    // Called with each piece and the running total (saturating) before the piece is written;
    // a text stops the transfer with that message.
    std::function<std::optional<std::string>(std::string_view piece, std::uint64_t total)> before_write;
    // True: a body that closes short of its announced length ends the transfer (the caller checks
    // the length); false: it is a read failure.
    bool short_body_ends = false;
};

// Reads the body into the reservation's partial file with one 64 KiB buffer, reporting progress
// by the throttle; answers the number of bytes written.
std::expected<std::uint64_t, std::string> transfer_download_body(base::HttpStream& stream,
                                                                 update::DownloadReservation& reservation,
                                                                 const BodyTransfer& transfer);

}  // namespace vantorel::account
