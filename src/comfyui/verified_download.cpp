#include "comfyui/verified_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "platform/errno_text.hpp"
#include "platform/failure_log.hpp"
#include "platform/unicode_text.hpp"
#include "platform/unique_fd.hpp"

namespace vantorel::comfyui {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> streaming_ceiling{model_download_size_ceiling};

// The temporary paths claimed by the writers running in this process.
std::mutex claims_mutex;
std::set<std::string>& claimed_temp_paths() {
    static std::set<std::string> paths;
    return paths;
}

// Removes a temporary file after a failure; a failed removal only leaves a stale file that the
// next download of the same name cleans up.
void remove_temp_file(const fs::path& path) {
    std::expected<void, std::error_code> removed;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) removed = std::unexpected(std::error_code(errno, std::generic_category()));
    platform::log_failure(removed, "[comfyui] removing {}", path.string());
}

std::string_view trim_ascii_blanks(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

DownloadPathState inspect_download_path(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return DownloadPathState::nothing;
    if (S_ISLNK(info.st_mode) || S_ISDIR(info.st_mode)) return DownloadPathState::refused;
    if (S_ISREG(info.st_mode)) return DownloadPathState::regular_file;
    return DownloadPathState::nothing;
}

TempPathClaim::TempPathClaim(std::string path) : path_(std::move(path)) {
    std::lock_guard lock(claims_mutex);
    held_ = claimed_temp_paths().insert(path_).second;
}

TempPathClaim::~TempPathClaim() {
    if (!held_) return;
    std::lock_guard lock(claims_mutex);
    claimed_temp_paths().erase(path_);
}

std::expected<void, std::string> finalize_verified_download(const fs::path& temp_path, const fs::path& final_path,
                                                            const std::optional<std::string>& expected_sha256,
                                                            std::string_view actual_sha256) {
    if (expected_sha256 && (expected_sha256->size() != actual_sha256.size() ||
                            platform::ascii_lowercase(*expected_sha256) != platform::ascii_lowercase(actual_sha256))) {
        remove_temp_file(temp_path);
        return std::unexpected(std::string("模型 SHA-256 校验不一致，临时文件已清理。"));
    }
    const std::string appeared = "模型目标文件在下载期间已出现，未覆盖现有文件。";
    struct stat info {};
    if (::lstat(final_path.c_str(), &info) == 0) {
        remove_temp_file(temp_path);
        return std::unexpected(appeared);
    }
    // Never a plain rename: a file that appears after the look above must not be replaced.
    const auto renamed = base::rename_no_replace(temp_path, final_path);
    if (!renamed) {
        remove_temp_file(temp_path);
        if (renamed.error() == std::errc::file_exists) return std::unexpected(appeared);
        return std::unexpected(fmt::format("无法完成模型文件原子改名：{}", platform::errno_text(renamed.error().value())));
    }
    return {};
}

std::expected<VerifiedDownload, std::string> download_to_verified_file(ModelDownloadResponse& response,
                                                                      const ModelDownloadTarget& target,
                                                                      ComfyUiDownloadReporter& reporter) {
    std::error_code ec;
    if (fs::exists(target.target_path, ec)) return std::unexpected(std::string("资源文件已经存在。"));

    const fs::path temp_path = target.folder / (target.file_name + ".part");
    const TempPathClaim claim(temp_path.string());
    if (!claim.held()) return std::unexpected(std::string(temp_file_in_use_message));
    struct stat info {};
    if (::lstat(temp_path.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode) || S_ISDIR(info.st_mode))
            return std::unexpected(std::string("资源临时路径已存在，且不是普通文件。"));
        // Left by a process that ended mid-download: no running download of this process owns it.
        if (S_ISREG(info.st_mode) && ::unlink(temp_path.c_str()) != 0)
            return std::unexpected(fmt::format("无法清理旧资源临时文件：{}", platform::errno_text(errno)));
    } else if (errno != ENOENT) {
        return std::unexpected(fmt::format("无法检查资源临时文件：{}", platform::errno_text(errno)));
    }

    const std::optional<std::uint64_t> total = response.declared_length();
    emit_comfyui_download_progress(reporter, target.file_name, total, 0, 0);

    platform::UniqueFd file(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.valid()) return std::unexpected(fmt::format("无法创建资源临时文件：{}", platform::errno_text(errno)));
    const auto fail = [&](std::string message) -> std::expected<VerifiedDownload, std::string> {
        file.reset();
        remove_temp_file(temp_path);
        return std::unexpected(std::move(message));
    };

    const std::uint64_t ceiling = streaming_ceiling.load();
    std::vector<char> buffer(verified_download_piece_size);
    base::Sha256Stream digest;
    std::uint64_t written = 0;
    for (;;) {
        const auto read = response.read(buffer.data(), buffer.size());
        if (!read) return fail(fmt::format("读取资源下载数据失败：{}", read.error().message));
        if (*read == 0) break;
        if (written > std::numeric_limits<std::uint64_t>::max() - *read) return fail("资源文件大小溢出。");
        const std::uint64_t next = written + *read;
        if (next > ceiling) return fail("资源文件超过 128 GiB 安全上限。");
        const std::string_view piece(buffer.data(), *read);
        if (const auto wrote = base::write_all(file.get(), temp_path, piece); !wrote)
            return fail(fmt::format("写入资源临时文件失败：{}", platform::errno_text(wrote.error().value())));
        digest.update(piece);
        written = next;
        report_comfyui_download_progress(reporter, target.file_name, written, total);
        if (auto running = check_comfyui_download_cancelled(&reporter); !running) return fail(std::move(running.error()));
    }
    if (const auto synced = base::sync_fd(file.get(), temp_path); !synced)
        return fail(fmt::format("同步资源临时文件失败：{}", platform::errno_text(synced.error().value())));
    file.reset();

    std::string sha256 = digest.finish_hex();
    // The commit removes the temporary file itself when it fails.
    if (auto committed = finalize_verified_download(temp_path, target.target_path, target.expected_sha256, sha256);
        !committed)
        return std::unexpected(std::move(committed.error()));
    emit_comfyui_download_progress(reporter, target.file_name, total, written, 100);
    return VerifiedDownload{written, std::move(sha256)};
}

std::expected<void, std::string> reject_web_page_content_type(std::optional<std::string_view> content_type) {
    if (!content_type) return {};
    for (const char c : *content_type) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return {};  // not readable text: as if absent
    }
    std::string_view media = *content_type;
    if (const auto semicolon = media.find(';'); semicolon != std::string_view::npos) media = media.substr(0, semicolon);
    const std::string lowered = platform::ascii_lowercase(trim_ascii_blanks(media));
    if (lowered == "text/html" || lowered == "application/xhtml+xml")
        return std::unexpected(std::string("下载地址返回了网页而不是资源文件，请在原站手动处理。"));
    return {};
}

std::expected<void, std::string> reject_web_page_response(const ModelDownloadResponse& response) {
    const auto content_type = response.header("Content-Type");
    if (!content_type) return {};
    return reject_web_page_content_type(std::string_view(*content_type));
}

ScopedVerifiedDownloadCeiling::ScopedVerifiedDownloadCeiling(std::uint64_t ceiling)
    : previous_(streaming_ceiling.exchange(ceiling)) {}

ScopedVerifiedDownloadCeiling::~ScopedVerifiedDownloadCeiling() { streaming_ceiling.store(previous_); }

}  // namespace vantorel::comfyui
