// Downloads of DCC installation packages by version from the maker's web service into the
// package folder of the update downloads, with the disk-space and size guards, the length and
// SHA-256 checks and progress to the calling window; or the outside address the server sends
// the user to instead.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "account/maker_downloads.hpp"
#include "records/comfyui_records.hpp"
#include "update/download_progress.hpp"

namespace vantorel::account {

inline constexpr std::string_view dcc_package_download_progress_event = "dcc-package-download-progress";
inline constexpr std::uint64_t max_dcc_package_size = 8'589'934'592;        // 8 GiB, allowed
inline constexpr std::uint64_t dcc_package_free_space_reserve = 268'435'456;  // above the length

// update_download_directory() / "packages".
std::filesystem::path dcc_package_folder();

// Takes the web API client and the device id and sends the package request of the version with
// the query suffix; their failures are the answer's message.
VendorDownloadReply request_vendor_package(std::string_view access_token, std::string_view version_id,
                                           std::string_view query_suffix);

// Limits a test may lower.
struct DccPackageLimits {
    std::uint64_t max_size = max_dcc_package_size;
    update::ProgressClock clock;
};

// The blocking body of download_dcc_package, run inside a network task slot.
std::expected<DccPackageDownloadOutcome, std::string> download_dcc_package_file(
    const DownloadProgressSink& emit, std::string_view version_id, std::string_view source_id,
    std::string_view expected_sha256, const DccPackageLimits& limits = {});

}  // namespace vantorel::account
