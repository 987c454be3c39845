#include "update/download_target.hpp"

#include <chrono>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "platform/unicode_text.hpp"
#include "platform/url.hpp"

namespace vantorel::update {

namespace {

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

constexpr std::string_view default_download_name = "vantorel-manager.msi";

// The text after the last "/" of the URL's serialised path; none for a URL without a
// hierarchical path.
std::optional<std::string> last_url_path_segment(std::string_view url) {
    const auto parsed = platform::parse_url(url);
    if (!parsed) return std::nullopt;
    const std::string path = parsed->path_text();
    if (!path.starts_with('/')) return std::nullopt;
    return path.substr(path.rfind('/') + 1);
}

}  // namespace

std::filesystem::path update_download_directory() { return base::updates_dir_under(base::manager_root_directory()); }

std::string safe_download_file_name(std::string_view suggested_name, std::string_view url) {
    const std::string_view suggested = base::trim_unicode_whitespace(suggested_name);
    const std::string start = !suggested.empty() ? std::string(suggested) : last_url_path_segment(url).value_or("");
    return base::sanitize_file_name(start, default_download_name);
}

std::string update_package_file_name(std::string_view suggested_name, std::string_view url) {
    std::string name = safe_download_file_name(suggested_name, url);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || !platform::equals_ignore_ascii_case(std::string_view(name).substr(dot + 1), "msi"))
        name += ".msi";
    return name;
}

DownloadMarker& DownloadMarker::operator=(DownloadMarker&& other) noexcept {
    if (this != &other) {
        release();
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
    const auto file_name = base::path_file_name(target);
    if (!file_name) return std::unexpected(std::string("下载目录无效。"));
    const std::filesystem::path folder = target.parent_path();
    if (!folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) return std::unexpected(base::error_text(error));
    }

    const std::string stem = base::path_file_stem(target).value_or(*file_name);
    const auto extension = base::path_extension(target);
    const std::string extension_part = extension ? "." + *extension : std::string();

    constexpr unsigned candidates = 100'000;
    for (unsigned attempt = 0; attempt < candidates; ++attempt) {
        const std::string name = attempt == 0 ? *file_name : fmt::format("{}-{}{}", stem, attempt + 1, extension_part);
        const auto candidate = folder / name;
        if (anything_at(candidate)) continue;

        const auto marker_path = folder / fmt::format(".{}.vantorel-download", name);
        auto marker_file = base::open_file(marker_path, O_WRONLY | O_CREAT | O_EXCL);
        if (!marker_file) {
            if (marker_file.error() == std::errc::file_exists) continue;
            return std::unexpected(base::error_text(marker_file.error()));
        }
        (void)marker_file->close();  // empty: only its name matters, so a failed close loses nothing
        DownloadMarker marker(marker_path);
        if (anything_at(candidate)) continue;  // the marker goes with `marker`

        const auto partial_path =
            folder / fmt::format(".vantorel-download-{}-{}-{}.part", static_cast<long>(::getpid()), nanos_since_epoch(),
                                 attempt);
        auto partial_file = base::open_file(partial_path, O_WRONLY | O_CREAT | O_EXCL);
        if (!partial_file) return std::unexpected(base::error_text(partial_file.error()));
        return DownloadReservation{candidate, std::move(marker), base::PendingTempFile(partial_path),
                                   std::move(*partial_file)};
    }
    return std::unexpected(std::string("同名下载文件过多，请更换保存目录。"));
}

std::expected<std::filesystem::path, std::string> commit_reserved_download(DownloadReservation reservation) {
    if (reservation.file.valid()) {
        if (auto closed = reservation.file.close(); !closed) return std::unexpected(base::error_text(closed.error()));
    }
    auto committed = base::commit_temp_file_no_replace(std::move(reservation.partial), reservation.target_path);
    reservation.marker.release();
    if (!committed) return std::unexpected(committed.error());
    return reservation.target_path;
}

}  // namespace vantorel::update
