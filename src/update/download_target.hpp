// Download targets: a partial file that no other download can pick, and a claim on the final
// name, both owned by the download that made the reservation; the safe file name of a download
// and the folder of the update packages.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_io.hpp"
#include "base/pending_temp_file.hpp"
#include "platform/unique_fd.hpp"

namespace vantorel::update {

// The folder of the update packages and of the update helper's logs and result: `updates` in the
// `vantorel` folder of the library root. Only the path; nothing is created.
std::filesystem::path update_download_directory();

// The file name a download is saved under: the suggested name when it is not blank after
// trimming, else the last segment of the URL's path as it is written (percent escapes kept; a
// URL without a hierarchical path, or one that does not parse, gives none). Quotes, * / : < > ?
// \ | and control characters become "_", white space and then dots are trimmed from both ends,
// and "vantorel-manager.msi" stands for a name with nothing left.
std::string safe_download_file_name(std::string_view suggested_name, std::string_view url);

// The safe file name, with ".msi" appended unless its extension already is "msi" in any case.
std::string update_package_file_name(std::string_view suggested_name, std::string_view url);

// The hidden marker file that claims a target name; deleted when dropped.
class DownloadMarker {
public:
    explicit DownloadMarker(std::filesystem::path path) : path_(std::move(path)) {}
    DownloadMarker(DownloadMarker&& other) noexcept : path_(std::exchange(other.path_, std::nullopt)) {}
    DownloadMarker& operator=(DownloadMarker&& other) noexcept;
    DownloadMarker(const DownloadMarker&) = delete;
    DownloadMarker& operator=(const DownloadMarker&) = delete;
    ~DownloadMarker();

    const std::optional<std::filesystem::path>& path() const { return path_; }
    // Deletes the marker now (errors ignored).
    void release();

private:
    std::optional<std::filesystem::path> path_;
};

// A reserved target. Dropped uncommitted, it deletes its partial file and its marker.
struct DownloadReservation {
    std::filesystem::path target_path;
    DownloadMarker marker;
    base::PendingTempFile partial;  // the ".part" file; commit it onto `target_path`
    platform::UniqueFd file;        // the partial file, open for writing
};

// Picks the first free name among the target and stem-2.ext … stem-100000.ext, claims it with a
// marker file created exclusively, and creates the partial file exclusively beside it.
// "下载目录无效。" without a parent folder; "同名下载文件过多，请更换保存目录。" when every name is taken.
std::expected<DownloadReservation, std::string> reserve_unique_download_target(const std::filesystem::path& target);

// Moves the partial file onto the reserved name without replacing anything (a file that appeared
// there meanwhile makes it fail) and deletes the marker; answers the final path. On failure the
// system's text, and the partial file is deleted as well. A partial file the caller left open is
// closed first.
std::expected<std::filesystem::path, std::string> commit_reserved_download(DownloadReservation reservation);

}  // namespace vantorel::update
