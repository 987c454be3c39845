// The streaming download into a verified temporary file beside its target, committed by an
// atomic rename that never replaces an existing file, and the guard against publishers that
// answer with a web page instead of the file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "comfyui/download_runs.hpp"
#include "comfyui/model_download.hpp"

namespace vantorel::comfyui {

inline constexpr std::size_t verified_download_piece_size = 262'144;  // 256 KiB
inline constexpr std::string_view temp_file_in_use_message = "资源临时文件正在被另一个下载使用。";

// Where a download goes.
struct ModelDownloadTarget {
    std::string file_name;
    std::filesystem::path folder;                // the canonical target folder
    std::filesystem::path target_path;           // folder / file_name
    std::optional<std::string> expected_sha256;  // 64 lower-case hex digits
};

struct VerifiedDownload {
    std::uint64_t bytes = 0;
    std::string sha256;  // 64 lower-case hex digits
};

// What lies at a download's target or temporary path, looked at without following links: a link
// or folder is refused; a failed look counts as nothing there.
enum class DownloadPathState { nothing, regular_file, refused };
DownloadPathState inspect_download_path(const std::filesystem::path& path);

// Claims a temporary path for one writer in this process for the object's lifetime. Two runs (a
// workflow's dependencies and an online batch) may aim at the same target; the second must
// neither delete the first one's half-written file as stale nor commit it under its own digest.
class TempPathClaim {
public:
    explicit TempPathClaim(std::string path);
    ~TempPathClaim();
    TempPathClaim(const TempPathClaim&) = delete;
    TempPathClaim& operator=(const TempPathClaim&) = delete;
    // False when another writer holds the path.
    bool held() const { return held_; }

private:
    std::string path_;
    bool held_ = false;
};

// Streams the body into "{file name}.part" in the target folder, in pieces of up to 256 KiB:
// the size (overflow, 128 GiB ceiling) is checked before a piece is written, the SHA-256 taken
// while writing, progress reported after each piece and the run's cancellation polled
// ("ComfyUI 下载已取消。"). The file is flushed to disk and committed with
// finalize_verified_download. An existing target ("资源文件已经存在。") and a link or folder in
// the temporary file's place are refused; a regular temporary file left by a crashed process is
// removed first. While a download runs, its temporary path is claimed in this process: another
// download of the same target fails with "资源临时文件正在被另一个下载使用。" and leaves the
// first one's file alone. On every failure the temporary file is removed.
std::expected<VerifiedDownload, std::string> download_to_verified_file(ModelDownloadResponse& response,
                                                                      const ModelDownloadTarget& target,
                                                                      ComfyUiDownloadReporter& reporter);

// Commits a written temporary file: the expected digest compared ignoring ASCII case, anything
// already at the final path refused, then one rename that never replaces. Every failure removes
// the temporary file.
std::expected<void, std::string> finalize_verified_download(const std::filesystem::path& temp_path,
                                                            const std::filesystem::path& final_path,
                                                            const std::optional<std::string>& expected_sha256,
                                                            std::string_view actual_sha256);

// Refuses a reply whose Content-Type (the part before ";", trimmed, ASCII lower case) is
// text/html or application/xhtml+xml. A value with a byte outside visible ASCII (tab allowed)
// counts as absent.
std::expected<void, std::string> reject_web_page_response(const ModelDownloadResponse& response);
std::expected<void, std::string> reject_web_page_content_type(std::optional<std::string_view> content_type);

// Test seam: the streaming ceiling (128 GiB) lowered while the object lives.
class ScopedVerifiedDownloadCeiling {
public:
    explicit ScopedVerifiedDownloadCeiling(std::uint64_t ceiling);
    ~ScopedVerifiedDownloadCeiling();
    ScopedVerifiedDownloadCeiling(const ScopedVerifiedDownloadCeiling&) = delete;
    ScopedVerifiedDownloadCeiling& operator=(const ScopedVerifiedDownloadCeiling&) = delete;

private:
    std::uint64_t previous_;
};

}  // namespace vantorel::comfyui
