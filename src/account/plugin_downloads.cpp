#include "account/plugin_downloads.hpp"

#include <utility>
#include <variant>

#include "account/maker_downloads.hpp"
#include "account/session_tokens.hpp"
#include "dcc/blender_user_folders.hpp"

namespace vantorel::account {

extensions::OnlinePluginServices online_plugin_services() {
    return {
        cached_client_access_token,
        [](std::string_view token, std::string_view version_id,
           std::string_view source_id) -> extensions::VendorPackageReply {
            auto answer = request_vendor_package(token, version_id, download_query_suffix(source_id, false));
            if (auto* failed = std::get_if<DownloadFailed>(&answer)) return std::move(failed->message);
            if (auto* outside = std::get_if<DownloadNotPrivate>(&answer))
                return extensions::VendorOutsideLink{std::move(outside->location)};
            return extensions::VendorPackageBody{std::move(std::get<DownloadOpened>(answer).stream)};
        },
        dcc::blender_user_config_dir,
    };
}

std::expected<DccPackageDownloadOutcome, std::string> run_dcc_package_download_task(
    base::NetworkTaskLimiter& limiter, const DownloadProgressSink& emit, std::string_view version_id,
    std::string_view source_id, std::string_view expected_sha256, const DccPackageLimits& limits) {
    auto slot = limiter.acquire();
    if (!slot) return std::unexpected(slot.error());
    return download_dcc_package_file(emit, version_id, source_id, expected_sha256, limits);
}

}  // namespace vantorel::account
