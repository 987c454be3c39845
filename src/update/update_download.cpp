/*
 * Downloads an update package and returns its path once the received bytes fit both the announced
 * digest and the signature. The address and signed metadata are checked first; then one streaming
 * request drives two callbacks that share a Transfer. The head callback accepts the final reply
 * and reserves the target, and the body callback writes, counts and hashes each piece. A callback
 * that stops with a message leaves it in the Transfer, where it is read before the client's own
 * error. The task function wraps this in a network slot and connects progress and hooks to the
 * application. Hooks must be installed before the program settings are built, since the guard is
 * copied then.
 */
#include "update/update_download.hpp"

#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/http_status_text.hpp"
#include "base/network_limiter.hpp"
#include "platform/unicode_text.hpp"
#include "platform/url.hpp"
#include "records/json_codec.hpp"
#include "update/download_target.hpp"

namespace vantorel::update {

namespace {

constexpr std::string_view invalid_address_message = "下载链接无效";
constexpr std::string_view not_https_message = "客户端更新只允许使用 HTTPS 下载地址";
constexpr std::string_view invalid_digest_message = "服务器没有提供有效的更新包 SHA-256，已停止安装";
constexpr std::string_view insecure_redirect_message = "更新下载被重定向到不安全地址，已停止安装";
// The text names 512 MB outright and does not follow size_limit, so the two have to be changed
// together.
constexpr std::string_view too_large_message = "更新安装包超过 512 MB，已停止下载";
constexpr std::string_view tampered_message = "更新安装包校验失败，文件可能不完整或已被篡改";

// The whole host must match, so a longer name that merely begins with localhost does not count,
// and neither does another loopback address such as 127.0.0.2.
bool is_loopback_name(const platform::Url& url) {
    const std::string host = url.host_text();
    return host == "127.0.0.1" || host == "localhost";
}

// 64 lower-case hexadecimal digits (the digest is lower-cased before).
bool is_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A 3xx reply without a Location header, such as 304, has nowhere to lead. It is treated as the
// final reply and fails the status check.
bool is_followed_redirect(const base::HttpResponseHead& head) {
    return head.status >= 300 && head.status <= 399 && head.header("location").has_value();
}

// Everything one download keeps between the reply's head and the end of its body.
struct Transfer {
    std::optional<std::string> failure;  // set by a callback that stopped the transfer
    // Being set also records that the final head was accepted. The error handling after the
    // request relies on this to choose its text.
    std::optional<DownloadReservation> reservation;
    std::optional<DownloadProgressThrottle> progress;
    // Empty when the server announced no length. The limit then rests on the received count alone.
    std::optional<std::uint64_t> total;
    std::uint64_t received = 0;
    base::Sha256Stream digest;
};

std::mutex hooks_mutex;
UpdateDownloadHooks installed_hooks;

// Returns a copy, so a hook runs without the mutex held and a later installation cannot change it
// during a call.
UpdateDownloadHooks current_hooks() {
    std::lock_guard lock(hooks_mutex);
    return installed_hooks;
}

}  // namespace

std::expected<std::string, std::string> UpdatePackageDownload::run(const UpdateDownloadRequest& request,
                                                                   const UpdateProgressSink& emit) const {
    const auto send = [&emit](const DownloadProgress& event) {
        if (emit) emit(event);
    };

    // 1. The library access guard, held until the download ends.
    LibraryAccessHold library_access;
    // The hold is declared before the transfer and therefore destroyed after it, so an abandoned
    // reservation is cleaned up while the guard is still held.
    if (settings_.enter_library_access) {
        auto entered = settings_.enter_library_access();
        if (!entered) return std::unexpected(std::move(entered.error()));
        library_access = std::move(*entered);
    }

    // 2-3. The address.
    const auto url = platform::parse_url(platform::trim_unicode(request.url));
    if (!url) return std::unexpected(std::string(invalid_address_message));
    if (!(url->scheme == "https" || (url->scheme == "http" && is_loopback_name(*url))))
        return std::unexpected(std::string(not_https_message));

    // 4-6. The announced digest and the signed metadata; the digest's form is reported first.
    const std::string expected_digest = platform::ascii_lowercase(platform::trim_unicode(request.expected_sha256));
    // The lower-cased digest is used here and in the final comparison, so an announced digest in
    // capitals passes the form check. A failure found here waits until after that check, which has
    // its own message.
    const auto metadata = verify_update_signature(settings_.signing_key, request.expected_version, expected_digest,
                                                  request.signature, request.key_id, request.signature_algorithm);
    if (!is_hex_digest(expected_digest)) return std::unexpected(std::string(invalid_digest_message));
    if (!metadata) return std::unexpected("Update signature metadata verification failed: " + metadata.error());

    // 7. The request, with no header of the account.
    auto client = settings_.http_client ? settings_.http_client() : base::shared_download_http_client();
    if (!client) return std::unexpected(std::move(client.error()));

    Transfer transfer;
    base::HttpRequest get;
    get.url = url->href();
    get.on_head = [&](const base::HttpResponseHead& head) {
        // Redirect heads pass through so that the client can follow them. Without this line a 302
        // would be refused by the status check below.
        if (is_followed_redirect(head)) return true;
        // 7. The final status.
        if (head.status < 200 || head.status > 299) {
            transfer.failure = "下载安装包失败：" + base::http_status_text(head.status);
            return false;
        }
        // 8. The address that finally answered.
        const auto final_url = platform::parse_url(head.url);
        // The address is parsed again because redirects may have led away from the one checked
        // before the request. Refusing it here comes before any file is reserved.
        if (!final_url || !(final_url->scheme == "https" || is_loopback_name(*final_url))) {
            transfer.failure = std::string(insecure_redirect_message);
            return false;
        }
        // 9. The announced length.
        transfer.total = head.content_length();
        // With the default limit, an announced 536,870,912 bytes is accepted and 536,870,913 is
        // refused before anything is written.
        if (transfer.total && *transfer.total > settings_.size_limit) {
            transfer.failure = std::string(too_large_message);
            return false;
        }
        // 10. The folder.
        const auto folder = update_download_directory();
        std::error_code ec;
        // A folder that already exists is not an error for this call.
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            transfer.failure = base::error_text(ec);
            return false;
        }
        // 11. The name, from the suggested one or the address that answered; its reservation.
        auto reserved = reserve_unique_download_target(folder / update_package_file_name(request.filename, head.url));
        if (!reserved) {
            transfer.failure = std::move(reserved.error());
            return false;
        }
        // Moving the reservation into the transfer lets it outlive this callback. The progress
        // object is set right after it, so the body callback can use both once it has seen the
        // reservation.
        transfer.reservation.emplace(std::move(*reserved));
        // 12. The progress rule.
        transfer.progress.emplace(request.id, transfer.total, settings_.clock);
        return true;
    };

    // 13. The body, written, counted and hashed piece by piece.
    const base::HttpBodyReader reader = [&](const base::HttpResponseHead&, std::string_view piece) {
        if (!transfer.reservation) return false;  // a body without its final head: never expected
        DownloadReservation& reservation = *transfer.reservation;
        if (auto saved = base::write_all(reservation.file.get(), *reservation.partial.path(), piece); !saved) {
            transfer.failure = "保存安装包失败：" + base::error_text(saved.error());
            return false;
        }
        transfer.received += piece.size();
        // The announced length may be absent or wrong, so the real count is tested too. At
        // 536,870,000 bytes, a piece of 1,000 gives 536,871,000, which is over the default limit
        // and stops the transfer.
        if (transfer.received > settings_.size_limit) {
            transfer.failure = std::string(too_large_message);
            return false;
        }
        transfer.digest.update(piece);
        // The throttle decides whether an event is due. It sees the count after the write, so
        // progress reports bytes already handed to the file.
        if (auto event = transfer.progress->after_write(transfer.received)) send(*event);
        return true;
    };

    const auto reply = (*client)->send_streaming(get, reader);
    // This comes before the reply is examined, because a callback that stopped the transfer knows
    // the precise reason.
    if (transfer.failure) return std::unexpected(std::move(*transfer.failure));
    if (!reply) {
        if (reply.error().kind == base::HttpErrorKind::redirect_refused)
            return std::unexpected(std::string(insecure_redirect_message));
        // No reservation means the request failed before a usable head arrived; with one, the
        // failure came while the body was being read.
        if (!transfer.reservation) return std::unexpected("下载安装包失败：" + reply.error().message);
        return std::unexpected("读取安装包失败：" + reply.error().message);
    }
    // The request can finish without an error and still have no accepted head, for example when it
    // ends on a redirect that the head callback let pass.
    if (!transfer.reservation) return std::unexpected("下载安装包失败：" + base::http_status_text(reply->status));

    // 14. The digest of what arrived.
    const std::string received_digest = transfer.digest.finish_hex();
    // A body that was cut short is caught here as well; the received count is not compared with
    // the announced length.
    if (received_digest != expected_digest) return std::unexpected(std::string(tampered_message));

    // 15. The signature over the computed digest.
    transfer.reservation->file.reset();
    // The first check covered the digest the request announced. This one uses the digest computed
    // from the received bytes, which ties the signature to the package itself.
    if (auto signed_ok = verify_update_signature(settings_.signing_key, request.expected_version, received_digest,
                                                 request.signature, request.key_id, request.signature_algorithm);
        !signed_ok)
        return std::unexpected("Update signature verification failed: " + signed_ok.error());

    // 16. The commit.
    auto saved = commit_reserved_download(std::move(*transfer.reservation));
    // The moved-from reservation is finished with. The progress object is a separate member and
    // stays, as the closing event still needs it.
    transfer.reservation.reset();
    // A failed commit returns before the closing event, so listeners do not see completion for a
    // package that is not in place.
    if (!saved) return std::unexpected("完成更新包下载失败：" + saved.error());

    // 17. The closing event.
    send(transfer.progress->final_event(transfer.received));

    // 18. The asset protocol. The package is saved and verified: a failure here is reported on
    // the standard error stream and the path is still the answer, so that no retry downloads it
    // a second time.
    if (settings_.allow_library_assets) {
        if (auto allowed = settings_.allow_library_assets(); !allowed) {
            const std::string line = fmt::format("[Vantorel update] unable to allow library assets after saving {}: {}\n",
                                                 saved->generic_string(), allowed.error());
            // The line is written in one call so that output from other threads on this stream
            // does not land in the middle of it.
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
        }
    }
    return saved->generic_string();
}

void install_update_download_hooks(UpdateDownloadHooks hooks) {
    std::lock_guard lock(hooks_mutex);
    installed_hooks = std::move(hooks);
}

UpdateDownloadSettings program_update_download_settings() {
    UpdateDownloadSettings settings;
    settings.signing_key = compiled_update_signing_key();
    // The guard is copied at this moment, so hooks installed later do not reach settings already
    // built. The members not set here keep their defaults.
    settings.enter_library_access = current_hooks().enter_library_access;
    return settings;
}

std::expected<std::string, std::string> run_update_download_task(const UpdateDownloadRequest& request,
                                                                  std::shared_ptr<platform::AppHandle> app,
                                                                  UpdateDownloadSettings settings) {
    // The slot is a local of this function, so it stays taken through verification and commit, not
    // just the transfer.
    auto slot = base::acquire_network_task_slot();
    if (!slot) return std::unexpected(std::move(slot.error()));
    // A hook needs an application to act on, so without one nothing is bound. The closure holds
    // its own copies of the hook and the application pointer, which keeps both alive until it is
    // called.
    if (!settings.allow_library_assets && app) {
        if (auto allow = current_hooks().allow_library_assets)
            settings.allow_library_assets = [allow = std::move(allow), app] { return allow(*app); };
    }
    // Capturing by reference is enough because run returns before app goes out of scope. With no
    // application, progress events are dropped.
    const UpdateProgressSink emit = [&app](const DownloadProgress& progress) {
        if (app) app->emit(client_download_progress_event, json::to_compact(progress));
    };
    return UpdatePackageDownload(std::move(settings)).run(request, emit);
}

}  // namespace vantorel::update
