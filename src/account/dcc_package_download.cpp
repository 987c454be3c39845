/*
 * Fetches one package by version and ends with either a committed file in the packages folder or
 * an outside address handed back to the caller. Library access and a cached token are settled
 * before the request goes out. The reply's file name then reserves a target, and
 * transfer_download_body fills its partial file while the size guard and the digest see the
 * pieces. Length and hash are compared before the commit, so a body that fails them is not
 * committed.
 */
#include "account/dcc_package_download.hpp"

#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "account/session_tokens.hpp"
#include "account/web_api.hpp"
#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "extensions/disk_space.hpp"
#include "library/store/library_access.hpp"
#include "platform/unicode_text.hpp"
#include "update/download_target.hpp"

namespace vantorel::account {

namespace {

constexpr std::string_view too_large = "安装包超过 8 GB，已停止下载";

}  // namespace

std::filesystem::path dcc_package_folder() { return update::update_download_directory() / "packages"; }

VendorDownloadReply request_vendor_package(std::string_view access_token, std::string_view version_id,
                                           std::string_view query_suffix) {
    // The client is taken before the device id, so when both would fail the client's message is
    // reported.
    auto client = web_api_client();
    if (!client) return DownloadFailed{client.error()};
    auto device_id = load_or_create_client_device_id();
    if (!device_id) return DownloadFailed{device_id.error()};
    return build_vendor_download_request(*client, access_token, *device_id, version_id, query_suffix);
}

std::expected<DccPackageDownloadOutcome, std::string> download_dcc_package_file(
    const DownloadProgressSink& emit, std::string_view version_id, std::string_view source_id,
    std::string_view expected_sha256, const DccPackageLimits& limits) {
    // Stays in scope to the end of the function, so the access spans the transfer and the commit
    // too.
    const auto access = library::try_enter_library_access();
    if (!access) return std::unexpected(access.error());
    const std::string token = cached_client_access_token();
    // Trimming decides whether a token is there at all; the request gets the text as cached.
    if (platform::trim_unicode(token).empty()) return std::unexpected(std::string("请先登录账号"));
    auto answer = request_vendor_package(token, version_id, download_query_suffix(source_id, true));
    if (auto* failed = std::get_if<DownloadFailed>(&answer)) return std::unexpected(std::move(failed->message));
    // Nothing has been reserved yet, so this outcome has no path and counts 0 bytes.
    if (auto* outside = std::get_if<DownloadNotPrivate>(&answer))
        return DccPackageDownloadOutcome{"external", std::nullopt, std::move(outside->location), 0};
    std::unique_ptr<base::HttpStream> reply = std::move(std::get<DownloadOpened>(answer).stream);
    const auto& head = reply->head();

    const auto name = content_disposition_file_name(head);
    if (!name) return std::unexpected(std::string("服务器未提供安装包文件名，已停止下载"));
    const auto folder = dcc_package_folder();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(base::error_text(error));
    auto reservation = update::reserve_unique_download_target(folder / update::safe_download_file_name(*name, head.url));
    if (!reservation) return std::unexpected(reservation.error());

    const auto length = head.content_length();
    if (length) {
        const auto free = extensions::free_disk_space_bytes(folder);
        // The reserve is added with saturation: 1,073,741,824 announced bytes need 1,342,177,280
        // free, while a length near the 64-bit maximum gives that maximum instead of wrapping
        // round to a small need.
        const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - *length;
        const std::uint64_t needed = *length + std::min(room, dcc_package_free_space_reserve);
        // An unknown free space skips this test. It precedes the size test, so a package failing
        // both is reported as lack of space.
        if (free && *free < needed) return std::unexpected(std::string("磁盘空间不足，请释放空间后重试"));
        if (*length > limits.max_size) return std::unexpected(std::string(too_large));
    }

    base::Sha256Stream digest;
    update::DownloadProgressThrottle progress(std::string(version_id), length, limits.clock);
    const auto received = transfer_download_body(
        *reply, *reservation,
        {"读取安装包失败：", "保存安装包失败：", progress, emit,
         [&](std::string_view piece, std::uint64_t total) -> std::optional<std::string> {
             // A reply may announce no length, so the running total is held to the limit as well;
             // a total equal to the limit passes.
             if (total > limits.max_size) return std::string(too_large);
             digest.update(piece);
             return std::nullopt;
         },
         true});
    if (!received) return std::unexpected(received.error());
    reservation->file.reset();
    const std::string hex = digest.finish_hex();
    // With short_body_ends set, a cut-off body arrives here as a smaller count. A missing length
    // or an empty expected hash skips that comparison; the hash must equal finish_hex exactly,
    // letter case included.
    if ((length && *received != *length) || (!expected_sha256.empty() && expected_sha256 != hex))
        return std::unexpected(std::string("安装包校验失败，请重新下载"));
    const auto saved = update::commit_reserved_download(std::move(*reservation));
    if (!saved) return std::unexpected("完成安装包下载失败：" + saved.error());
    // Sent after the commit, so a window that sees the final event can rely on the file having
    // been saved.
    if (emit) emit(progress.final_event(*received));
    return DccPackageDownloadOutcome{"saved", saved->string(), std::nullopt, *received};
}

}  // namespace vantorel::account
