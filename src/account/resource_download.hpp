// Downloads of the maker's resource files into the local library: the file goes into its
// category's folder of the active workspace (or of the shared library), progress goes to the
// calling window, and the file is recorded as a managed library resource.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "account/maker_downloads.hpp"
#include "base/network_limiter.hpp"
#include "library/store/library_file_utils.hpp"
#include "records/library_records.hpp"
#include "update/download_progress.hpp"

namespace vantorel::account {

inline constexpr std::string_view resource_download_progress_event = "resource-download-progress";

// The arguments of download_resource_file.
struct ResourceDownloadRequest {
    std::string url;
    std::string token;  // read and not used: the session's cached access token authorises
    std::string resource_id;
    std::string slug;
    std::string title;
    std::string category;
    std::string file_type;
    std::uint64_t file_size = 0;
};

// The file type trimmed, its leading dots removed, trimmed again and lower-cased; kept when it is
// 1 to 10 ASCII letters and digits, otherwise empty.
std::string normalized_file_extension(std::string_view file_type);

// The name a downloaded resource is saved under: the Content-Disposition filename, else the reply
// URL's last path segment (as written) when it holds a ".", else the trimmed title with the
// normalised extension, else "resource".
std::string resource_download_file_name(const base::HttpResponseHead& head, std::string_view title,
                                        std::string_view file_type);

// The shared category's "未分类" folder in the shared library, or <workspace>/resources/<category>
// ("资源" for a blank category). "共享资源目录不可用" when a shared category has no folder.
std::expected<std::filesystem::path, std::string> resource_download_folder(const library::LibraryWorkspace& target,
                                                                           std::string_view category);

// Stores the record in the workspace's library, or in the shared library for a shared resource.
std::expected<void, std::string> store_downloaded_resource(const library::LibraryWorkspace& target,
                                                           const LocalResourceFile& record);

// The blocking body of download_resource_file, run inside a network task slot. `clock` replaces
// the steady clock of the progress events (tests).
std::expected<LocalResourceFile, std::string> download_resource_into_library(
    const DownloadProgressSink& emit, const ResourceDownloadRequest& request, const library::LibraryWorkspace& target,
    const update::ProgressClock& clock = {});

// The task of download_resource_file: a slot of `limiter` (waited for; its failure text is the
// answer), then the body, the slot held until it returns. `target` was captured when the
// command came in.
std::expected<LocalResourceFile, std::string> run_resource_download_task(
    base::NetworkTaskLimiter& limiter, const DownloadProgressSink& emit, const ResourceDownloadRequest& request,
    const library::LibraryWorkspace& target);

}  // namespace vantorel::account
