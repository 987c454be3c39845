// The download of an application update package into the update folder: HTTPS only (plain HTTP
// only on this machine's loopback names), at most 512 MiB, the announced SHA-256 and the signed
// update text checked before the request and again with the digest of the received bytes, the
// package written to a reserved partial file and committed only when it verified.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/http_clients.hpp"
#include "platform/shell.hpp"
#include "records/account_records.hpp"
#include "update/download_progress.hpp"
#include "update/update_security.hpp"

namespace vantorel::update {

inline constexpr std::string_view client_download_progress_event = "client-download-progress";
// 512 MiB; a package of exactly this size is accepted.
inline constexpr std::uint64_t update_package_size_limit = 536'870'912;

// The arguments of download_update_file.
struct UpdateDownloadRequest {
    std::string url;
    std::string filename;  // suggested file name, may be empty
    std::string id;        // echoed in every progress event
    std::string expected_sha256;
    std::string expected_version;
    std::string signature;
    std::string key_id;
    std::string signature_algorithm;
};

// A hold that keeps library root changes out while it lives (the library access guard).
using LibraryAccessHold = std::shared_ptr<void>;
using EnterLibraryAccess = std::function<std::expected<LibraryAccessHold, std::string>()>;
using UpdateProgressSink = std::function<void(const DownloadProgress&)>;

// What the download is built with; the command uses the compiled key, the 512 MiB ceiling, the
// steady clock and the shared download client, tests their own.
struct UpdateDownloadSettings {
    UpdateSigningKey signing_key;
    std::uint64_t size_limit = update_package_size_limit;
    ProgressClock clock;  // empty: the steady clock
    std::function<base::HttpClientResult()> http_client;
    EnterLibraryAccess enter_library_access;  // empty: no guard to enter
    // Opens the library to the front end's asset protocol again after a save; empty: nothing.
    std::function<std::expected<void, std::string>()> allow_library_assets;
};

class UpdatePackageDownload {
public:
    explicit UpdatePackageDownload(UpdateDownloadSettings settings) : settings_(std::move(settings)) {}

    // Downloads the package into the update download folder and answers its path (with "/").
    // The checks run in this order, each failing with its own message: the library access
    // guard, the address ("下载链接无效"; https, or http only for the hosts 127.0.0.1 and
    // localhost: "客户端更新只允许使用 HTTPS 下载地址"), the announced digest's form, the signed
    // metadata, then the request (no extra header), its status, the address that finally
    // answered, the announced length, and while the body streams the received length, the digest
    // and the signature over the computed digest. No failure leaves a partial file behind. When
    // opening the library to the asset protocol fails after the package was saved, the saved
    // path is still the answer and the failure goes to the standard error stream as one line.
    std::expected<std::string, std::string> run(const UpdateDownloadRequest& request,
                                                const UpdateProgressSink& emit) const;

private:
    UpdateDownloadSettings settings_;
};

// The neighbours of the download_update_file command that live above this folder: the library
// access guard and the asset protocol scope. The program installs them once at start; without
// them the command enters no guard and opens nothing.
struct UpdateDownloadHooks {
    EnterLibraryAccess enter_library_access;
    std::function<std::expected<void, std::string>(platform::AppHandle& app)> allow_library_assets;
};
void install_update_download_hooks(UpdateDownloadHooks hooks);

// The program's settings: the compiled key, the 512 MiB ceiling, the steady clock, the shared
// download client and the installed hooks' guard.
UpdateDownloadSettings program_update_download_settings();

// The task of download_update_file: a slot of the process-wide network task limiter (its failure
// text is the answer), then the download, progress to every window of `app`. The installed
// asset-scope hook is bound to `app` unless `settings` brings its own.
std::expected<std::string, std::string> run_update_download_task(const UpdateDownloadRequest& request,
                                                                  std::shared_ptr<platform::AppHandle> app,
                                                                  UpdateDownloadSettings settings);

}  // namespace vantorel::update
