#include "dcc/blender_release_install.hpp"

#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/http_status_text.hpp"
#include "base/network_limiter.hpp"
#include "dcc/blender_releases.hpp"
#include "dcc/software_entries.hpp"
#include "platform/known_folders.hpp"
#include "platform/failure_log.hpp"
#include "platform/shell.hpp"
#include "platform/unicode_text.hpp"
#include "update/dotted_version.hpp"
#include "update/download_target.hpp"

namespace vantorel::dcc {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view too_large_message = "Blender 安装包超过 1 GB，已停止下载。";
constexpr auto event_interval = std::chrono::milliseconds(150);

std::mutex gate_mutex;
LibraryAccessGate& library_access_gate() {
    static LibraryAccessGate gate;
    return gate;
}

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_lower_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::vector<std::string_view> split_white_space(std::string_view line) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_white_space(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_white_space(line[i])) ++i;
        if (i > start) pieces.push_back(line.substr(start, i - start));
    }
    return pieces;
}

// The digest the checksum file gives for `file_name`: the first line naming it decides, and its
// digest must be 64 hexadecimal digits.
std::optional<std::string> expected_digest(std::string_view checksums, std::string_view file_name) {
    std::size_t start = 0;
    while (start <= checksums.size()) {
        auto end = checksums.find('\n', start);
        if (end == std::string_view::npos) end = checksums.size();
        const auto pieces = split_white_space(checksums.substr(start, end - start));
        if (pieces.size() >= 2 && pieces[1] == file_name) {
            std::string digest = platform::ascii_lowercase(pieces[0]);
            if (!is_lower_hex_digest(digest)) return std::nullopt;
            return digest;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> stated_length(const base::HttpResponseHead& head) {
    const auto value = head.header("content-length");
    if (!value || value->empty()) return std::nullopt;
    std::uint64_t length = 0;
    for (const char c : *value) {
        if (c < '0' || c > '9') return std::nullopt;
        if (length > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
        length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return length;
}

// The package transfer: checks the reply's head, reserves the target, writes and hashes the body
// as it arrives and reports progress.
class PackageTransfer {
public:
    PackageTransfer(const BlenderReleaseSite& site, const BlenderProgressSink& emit, std::string id,
                    std::filesystem::path target)
        : site_(site), emit_(emit), id_(std::move(id)), target_(std::move(target)) {}

    bool take_head(const base::HttpResponseHead& head) {
        if (is_followed_redirect(head)) return true;
        head_ = head;
        if (head.status < 200 || head.status > 299 || !is_official_release_url(head.url))
            return fail(fmt::format("下载 Blender 安装包失败：{}", base::http_status_text(head.status)));
        length_ = stated_length(head);
        if (length_ && *length_ > site_.package_size_cap) return fail(std::string(too_large_message));
        auto reservation = update::reserve_unique_download_target(target_);
        if (!reservation) return fail(std::move(reservation.error()));
        reservation_.emplace(std::move(*reservation));
        last_event_ = site_.now() - event_interval;
        return true;
    }

    bool take(const base::HttpResponseHead& head, std::string_view piece) {
        if (!reservation_ && !take_head(head)) return false;
        const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - received_;
        received_ += std::min<std::uint64_t>(room, piece.size());
        if (received_ > site_.package_size_cap) return fail(std::string(too_large_message));
        if (auto written = base::write_all(reservation_->file.get(), *reservation_->partial.path(), piece); !written)
            return fail(fmt::format("保存 Blender 安装包失败：{}", base::error_text(written.error())));
        hash_.update(piece);
        const std::uint8_t percent = current_percent();
        const auto now = site_.now();
        if (now - last_event_ >= event_interval && last_percent_ != percent) {
            if (emit_) emit_(DownloadProgress{id_, received_, length_, percent});
            last_event_ = now;
            last_percent_ = percent;
        }
        return true;
    }

    // After the body ended: the digest check and the commit; the final path.
    std::expected<std::filesystem::path, std::string> finish(std::string_view expected_sha256) {
        reservation_->file.reset();
        if (hash_.finish_hex() != expected_sha256)
            return std::unexpected(std::string("Blender 安装包 SHA-256 校验失败，已停止安装。"));
        auto committed = update::commit_reserved_download(std::move(*reservation_));
        reservation_.reset();
        if (!committed) return std::unexpected(fmt::format("保存 Blender 安装包失败：{}", committed.error()));
        if (emit_) emit_(DownloadProgress{id_, received_, length_, 100});
        return committed;
    }

    const std::optional<base::HttpResponseHead>& head() const { return head_; }
    const std::optional<std::string>& failure() const { return failure_; }
    bool reserved() const { return reservation_.has_value(); }

private:
    bool fail(std::string message) {
        failure_ = std::move(message);
        return false;
    }

    std::uint8_t current_percent() const {
        if (!length_ || *length_ == 0) return 0;
        const long double share = static_cast<long double>(received_) * 100.0L / static_cast<long double>(*length_);
        return static_cast<std::uint8_t>(std::min<long double>(share, 100.0L));
    }

    const BlenderReleaseSite& site_;
    const BlenderProgressSink& emit_;
    std::string id_;
    std::filesystem::path target_;
    std::optional<base::HttpResponseHead> head_;
    std::optional<std::uint64_t> length_;
    std::optional<update::DownloadReservation> reservation_;
    base::Sha256Stream hash_;
    std::uint64_t received_ = 0;
    Clock::time_point last_event_;
    std::optional<std::uint8_t> last_percent_;
    std::optional<std::string> failure_;
};

std::expected<std::filesystem::path, std::string> download_package(const base::HttpClient& client,
                                                                   const BlenderReleaseSite& site,
                                                                   const BlenderProgressSink& emit,
                                                                   const BlenderRelease& release,
                                                                   const std::filesystem::path& target,
                                                                   std::string_view expected_sha256) {
    PackageTransfer transfer(site, emit, release.version, target);
    base::HttpRequest request;
    request.url = release.url;
    request.on_head = [&transfer](const base::HttpResponseHead& head) { return transfer.take_head(head); };
    const base::HttpBodyReader reader = [&transfer](const base::HttpResponseHead& head, std::string_view piece) {
        return transfer.take(head, piece);
    };
    auto reply = client.send_streaming(request, reader);
    if (transfer.failure()) return std::unexpected(*transfer.failure());
    if (!reply) {
        if (!transfer.reserved()) return std::unexpected(fmt::format("下载 Blender 安装包失败：{}", reply.error().message));
        return std::unexpected(fmt::format("读取 Blender 安装包失败：{}", reply.error().message));
    }
    // A reply whose head never reached the check (a redirect that was not followed).
    if (!transfer.reserved()) {
        if (!transfer.take_head(*reply)) return std::unexpected(*transfer.failure());
        if (!transfer.reserved())
            return std::unexpected(fmt::format("下载 Blender 安装包失败：{}", base::http_status_text(reply->status)));
    }
    return transfer.finish(expected_sha256);
}

}  // namespace

void set_library_access_gate(LibraryAccessGate gate) {
    std::lock_guard lock(gate_mutex);
    library_access_gate() = std::move(gate);
}

std::expected<LibraryAccessHold, std::string> enter_library_access_gate() {
    LibraryAccessGate gate;
    {
        std::lock_guard lock(gate_mutex);
        gate = library_access_gate();
    }
    if (!gate) return LibraryAccessHold{};
    return gate();
}

std::expected<BlenderInstallOutcome, std::string> install_blender_release(const BlenderProgressSink& emit,
                                                                          std::string_view version) {
    return install_blender_release(base::network_task_limiter(), emit, version);
}

std::expected<BlenderInstallOutcome, std::string> install_blender_release(base::NetworkTaskLimiter& limiter,
                                                                          const BlenderProgressSink& emit,
                                                                          std::string_view version) {
    auto slot = limiter.acquire();
    if (!slot) return std::unexpected(std::move(slot.error()));
    return download_and_install_blender(emit, version);
}

std::expected<BlenderInstallOutcome, std::string> download_and_install_blender(const BlenderProgressSink& emit,
                                                                               std::string_view version) {
    auto access = enter_library_access_gate();
    if (!access) return std::unexpected(std::move(access.error()));
    const auto site = blender_release_site();
    auto client = release_site_http_client();
    if (!client) return std::unexpected(std::move(client.error()));
    auto download_client = release_site_http_client(base::TimeoutScope::each_wait);
    if (!download_client) return std::unexpected(std::move(download_client.error()));

    const std::string trimmed(platform::trim_unicode(version));
    const auto numbers = update::parse_dotted_version(trimmed, 3);
    if (!numbers) return std::unexpected(std::string("Blender 安装版本格式无效。"));
    const std::string series = fmt::format("{}.{}", (*numbers)[0], (*numbers)[1]);

    const auto page_address = join_url(site->folder_url, fmt::format("Blender{}/", series));
    if (!page_address) return std::unexpected(std::string("Blender 官方下载地址无效。"));
    auto page = fetch_official_release_page(**client, *page_address);
    if (!page) return std::unexpected(std::move(page.error()));

    std::optional<BlenderRelease> release;
    for (auto& candidate : list_blender_msi_links(series, *page)) {
        if (candidate.version == trimmed) {
            release = std::move(candidate);
            break;
        }
    }
    if (!release) return std::unexpected(fmt::format("Blender 官网没有找到 {} 的 {} 安装包。", trimmed, blender_platform_name));

    const std::string file_name = fmt::format("blender-{}{}", release->version, blender_installer_ending);
    const auto checksum_address =
        join_url(site->folder_url, fmt::format("Blender{}/blender-{}.sha256", release->branch, release->version));
    if (!checksum_address) return std::unexpected(std::string("Blender 官方下载地址无效。"));
    auto checksums = fetch_official_release_page(**client, *checksum_address);
    if (!checksums) return std::unexpected(std::move(checksums.error()));
    const auto digest = expected_digest(*checksums, file_name);
    if (!digest) return std::unexpected(std::string("Blender 官方校验文件中缺少当前安装包。"));

    if (!is_official_release_url(release->url))
        return std::unexpected(std::string("Blender 安装包地址不是官方 HTTPS 地址。"));

    const std::filesystem::path folder = base::updates_dir_under(base::manager_root_directory()) / "blender";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(base::error_text(error));
    const std::filesystem::path target = folder / file_name;

    std::optional<std::filesystem::path> package;
    if (std::filesystem::is_regular_file(target, error)) {
        auto existing = base::file_sha256_hex(target);
        if (!existing) return std::unexpected(std::move(existing.error()));
        if (*existing == *digest) {
            const auto size = std::filesystem::file_size(target, error);
            if (error) return std::unexpected(base::error_text(error));
            if (emit) emit(DownloadProgress{release->version, size, size, 100});
            package = target;
        }
    }
    if (!package) {
        auto downloaded = download_package(**download_client, *site, emit, *release, target, *digest);
        if (!downloaded) return std::unexpected(std::move(downloaded.error()));
        package = std::move(*downloaded);
    }

    BlenderUnpackRequest unpack;
    unpack.package = *package;
    unpack.version = release->version;
    unpack.series = release->branch;
    unpack.programs_folder = platform::user_programs_dir();
    unpack.extractor = site->extractor;
    unpack.emit = emit;
    unpack.now = site->now;
    if (auto unpacked = site->unpack(unpack); !unpacked) return std::unexpected(std::move(unpacked.error()));
    return BlenderInstallOutcome{release->version, package->string()};
}

std::expected<void, std::string> start_and_reap_as(const platform::ProcessLaunch& launch, std::string thread_name) {
    auto started = platform::start_process(launch);
    if (!started) return std::unexpected(std::move(started.error().message));
    auto process = std::make_shared<platform::TrackedProcess>(std::move(started->process));
    const std::string program = launch.program.string();
    auto reap = [process, program](std::stop_token) {
        platform::log_failure(platform::wait_for_exit(*process), "[dcc] waiting for {}", program);
    };
    platform::Runtime* runtime = platform::Runtime::current();
    if (runtime && runtime->spawn_thread(std::move(thread_name), reap)) return {};
    // Outside the runtime (or when it takes no more threads) the child is reaped here.
    reap(std::stop_token{});
    return {};
}

}  // namespace vantorel::dcc
