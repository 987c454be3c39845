// Download targets: a partial file that no other download can pick, and a claim on the final
// name, both owned by the download that made the reservation.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/file_io.hpp"
#include "base/pending_temp_file.hpp"
#include "platform/unique_fd.hpp"

namespace vantorel::base {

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
    PendingTempFile partial;  // the ".part" file; commit it onto `target_path`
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

}  // namespace vantorel::base
