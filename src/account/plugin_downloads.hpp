// The two package downloads the plug-in pages start: the online installation of a Blender
// extension (built in the extensions layer, given the session and the Blender folders from here)
// and the download of a DCC package, each inside a slot of the network task limiter.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "account/dcc_package_download.hpp"
#include "base/network_limiter.hpp"
#include "extensions/online_plugin_install.hpp"
#include "records/comfyui_records.hpp"

namespace vantorel::account {

// The session's access token, the package request (source id as the only query pair) and
// Blender's per-user folder.
extensions::OnlinePluginServices online_plugin_services();

// The blocking body of download_dcc_package: a slot first, held until the download ends.
std::expected<DccPackageDownloadOutcome, std::string> run_dcc_package_download_task(
    base::NetworkTaskLimiter& limiter, const DownloadProgressSink& emit, std::string_view version_id,
    std::string_view source_id, std::string_view expected_sha256, const DccPackageLimits& limits = {});

}  // namespace vantorel::account
