/*
 * Gives a download a final name and a partial file that concurrent downloads will not share.
 * reserve_unique_download_target walks numbered candidates, claims one with a hidden marker file
 * and opens the partial file beside it. The caller writes through the returned reservation and
 * passes it to commit_reserved_download, which closes the file, moves it onto the name and then
 * gives up the claim. Dropping the reservation instead removes both helper files.
 */
#include "base/download_reservation.hpp"

#include <chrono>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file_utils.hpp"

namespace vantorel::base {

namespace {

// Uses lstat so that a link counts by itself, whether or not its destination exists.
bool anything_at(const std::filesystem::path& path) {
    struct stat info {};
    // A dangling link or a path that cannot be examined is treated as taken.
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

std::uint64_t nanos_since_epoch() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

}  // namespace

DownloadMarker& DownloadMarker::operator=(DownloadMarker&& other) noexcept {
    if (this != &other) {
        release();
        // exchange empties the source; a plain move would leave its optional engaged, and its
        // destructor would then try to delete a marker too.
        path_ = std::exchange(other.path_, std::nullopt);
    }
    return *this;
}

DownloadMarker::~DownloadMarker() { release(); }

void DownloadMarker::release() {
    if (!path_) return;
    ::unlink(path_->c_str());
    path_.reset();
}

std::expected<DownloadReservation, std::string> reserve_unique_download_target(const std::filesystem::path& target) {
    const auto file_name = path_file_name(target);
    if (!file_name) return std::unexpected(std::string("下载目录无效。"));
    const std::filesystem::path folder = target.parent_path();
    if (!folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) return std::unexpected(error_text(error));
    }

    const std::string stem = path_file_stem(target).value_or(*file_name);
    const auto extension = path_extension(target);
    const std::string extension_part = extension ? "." + *extension : std::string();

    constexpr unsigned candidates = 100'000;
    for (unsigned attempt = 0; attempt < candidates; ++attempt) {
        // For a taken a.zip, attempt 1 gives a-2.zip, whose marker is .a-2.zip.vantorel-download.
        const std::string name = attempt == 0 ? *file_name : fmt::format("{}-{}{}", stem, attempt + 1, extension_part);
        const auto candidate = folder / name;
        if (anything_at(candidate)) continue;

        const auto marker_path = folder / fmt::format(".{}.vantorel-download", name);
        // Exclusive creation is the actual claim: of two downloads wanting this name one succeeds,
        // and the other gets file_exists and moves on to the next number.
        auto marker_file = open_file(marker_path, O_WRONLY | O_CREAT | O_EXCL);
        if (!marker_file) {
            if (marker_file.error() == std::errc::file_exists) continue;
            return std::unexpected(error_text(marker_file.error()));
        }
        (void)marker_file->close();  // empty: only its name matters, so a failed close loses nothing
        DownloadMarker marker(marker_path);
        // Checked again because another download may have committed this name and dropped its
        // marker between the first check and our claim.
        if (anything_at(candidate)) continue;  // the marker goes with `marker`

        // Process id, time and attempt number make a clash unlikely, and O_EXCL turns a remaining
        // one into an error instead of a shared file.
        const auto partial_path =
            folder / fmt::format(".vantorel-download-{}-{}-{}.part", static_cast<long>(::getpid()), nanos_since_epoch(),
                                 attempt);
        auto partial_file = open_file(partial_path, O_WRONLY | O_CREAT | O_EXCL);
        if (!partial_file) return std::unexpected(error_text(partial_file.error()));
        return DownloadReservation{candidate, std::move(marker), PendingTempFile(partial_path),
                                   std::move(*partial_file)};
    }
    return std::unexpected(std::string("同名下载文件过多，请更换保存目录。"));
}

std::expected<std::filesystem::path, std::string> commit_reserved_download(DownloadReservation reservation) {
    if (reservation.file.valid()) {
        if (auto closed = reservation.file.close(); !closed) return std::unexpected(error_text(closed.error()));
    }
    auto committed = commit_temp_file_no_replace(std::move(reservation.partial), reservation.target_path);
    // Released after the move, so the name stays claimed until the finished file occupies it. A
    // failed move gives the claim up as well.
    reservation.marker.release();
    if (!committed) return std::unexpected(committed.error());
    return reservation.target_path;
}

}  // namespace vantorel::base
