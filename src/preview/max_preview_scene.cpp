/*
 * Makes sure the preview scene folder exists and is complete, downloading and installing it when
 * it is not. ensure_max_preview_scene takes the scene lock and hands over to SceneInstall::run,
 * which waits for a network slot, streams the archive into a part file while hashing it, checks
 * size and digest, unpacks into a temporary folder beside the target and swaps that folder in by
 * rename. Stop and pause requests are looked at between these steps and during the transfer, and
 * lead to the outcome interrupted instead of an error. The settings come from a shared config that
 * ScopedMaxPreviewSceneConfig can replace for a while.
 */
#include "preview/max_preview_scene.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/vendor_site.hpp"
#include "platform/errno_text.hpp"
#include "platform/unicode_text.hpp"
#include "platform/unique_fd.hpp"
#include "preview/files/preview_states.hpp"
#include "preview/files/render_queue_store.hpp"
#include "preview/render_signals.hpp"
#include "preview/scene_archive.hpp"

#ifndef VANTOREL_PREVIEW_SCENE_HOST
// Host, size and digest can be set by the build; build_config replaces an empty host by the
// vendor's web host.
#define VANTOREL_PREVIEW_SCENE_HOST ""
#endif
#ifndef VANTOREL_PREVIEW_SCENE_SIZE
#define VANTOREL_PREVIEW_SCENE_SIZE 0
#endif
#ifndef VANTOREL_PREVIEW_SCENE_SHA256
#define VANTOREL_PREVIEW_SCENE_SHA256 "0000000000000000000000000000000000000000000000000000000000000000"
#endif

namespace vantorel::preview {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The 100 MiB is plain text here, while the tests compare with config_.size_cap; the two have to
// be changed together.
constexpr std::string_view cap_message = "3ds Max 高质量材质预览场景压缩包超过 100 MiB，已停止下载。";

MaxPreviewSceneConfig build_config() {
    MaxPreviewSceneConfig config;
    config.host = VANTOREL_PREVIEW_SCENE_HOST;
    if (config.host.empty()) config.host = base::vendor_web_host();
    config.expected_size = VANTOREL_PREVIEW_SCENE_SIZE;
    config.expected_sha256 = VANTOREL_PREVIEW_SCENE_SHA256;
    return config;
}

// Guards the pointer in current_config, not the object behind it, which is const and shared by
// copying the pointer.
std::mutex config_mutex;
std::shared_ptr<const MaxPreviewSceneConfig>& current_config() {
    static std::shared_ptr<const MaxPreviewSceneConfig> config =
        std::make_shared<const MaxPreviewSceneConfig>(build_config());
    return config;
}

// The config's rename hook, when set, replaces the system call for every step of the folder swap,
// so a caller can make a chosen step fail.
std::error_code rename_folder(const MaxPreviewSceneConfig& config, const fs::path& from, const fs::path& to) {
    if (config.rename) return config.rename(from, to);
    if (::rename(from.c_str(), to.c_str()) != 0) return std::error_code(errno, std::generic_category());
    return {};
}

std::string error_text(const std::error_code& ec) { return platform::errno_text(ec.value()); }

// The stop checks of one procedure. The queue file is parsed again only when it changed: it is
// always replaced by a rename, so a change shows as another inode, size or time. A file that
// cannot be read is read, and reported, at every check.
class StopCheck {
public:
    // The in-process flags come first because they cost no file access. The key is taken before
    // the file is loaded: a replacement in between leaves the older key stored, so the next check
    // sees a difference and reads again.
    bool requested() {
        if (render_stop_flag().load() || render_pause_flag().load()) return true;
        const std::string workspace = base::active_workspace();
        std::optional<FileKey> key;
        if (const auto path = render_queue_path_for_workspace(workspace)) key = file_key(*path);
        if (key && key_ == key) return answer_;
        auto store = load_workspace_render_queue(workspace);
        if (!store) {
            // A queue that cannot be loaded counts as no request, so the download goes on.
            // Dropping the key forces a new attempt at the next check.
            std::fputs((store.error() + "\n").c_str(), stderr);
            key_.reset();
            return false;
        }
        key_ = key;
        answer_ = store->pause_requested || store->stop_requested;
        return answer_;
    }

private:
    struct FileKey {
        // The path is part of the key because the active workspace may change between two checks.
        std::string path;
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t seconds = 0;
        long nanoseconds = 0;
        bool operator==(const FileKey&) const = default;
    };

    static std::optional<FileKey> file_key(const fs::path& path) {
        FileKey key;
        key.path = path.string();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            // A missing file is a state of its own and can be cached like any other. Other errors
            // give no key, which makes requested() load the queue.
            if (errno == ENOENT) return key;
            return std::nullopt;
        }
        key.exists = true;
        key.device = st.st_dev;
        key.inode = st.st_ino;
        key.size = st.st_size;
        key.seconds = st.st_mtim.tv_sec;
        key.nanoseconds = st.st_mtim.tv_nsec;
        return key;
    }

    std::optional<FileKey> key_;
    bool answer_ = false;
};

// One run of the download and installation; its destructor removes what the run left behind.
class SceneInstall {
public:
    SceneInstall(const MaxPreviewSceneConfig& config, fs::path scene_dir, std::size_t renderer)
        : config_(config), scene_dir_(std::move(scene_dir)), renderer_(renderer), suffix_(unique_temp_suffix()) {}
    SceneInstall(const SceneInstall&) = delete;
    SceneInstall& operator=(const SceneInstall&) = delete;

    // The descriptor is closed before its file is unlinked, and the network permit goes last, so
    // the slot stays taken until the cleanup is done.
    ~SceneInstall() {
        part_fd_.reset();
        // Leftovers are named by this run's suffix only; failing to remove one changes no result.
        if (part_created_) (void)::unlink(part_path_.c_str());
        if (temp_created_) (void)base::remove_path_if_exists(temp_dir_);
        permit_.reset();
    }

    std::expected<MaxPreviewSceneOutcome, std::string> run();

private:
    using Step = std::expected<void, std::string>;
    static constexpr MaxPreviewSceneOutcome interrupted = MaxPreviewSceneOutcome::interrupted;

    std::expected<bool, std::string> take_network_slot();
    std::expected<bool, std::string> download(const SceneDownloadClient& client, const std::string& address);
    // The checks of a reply's head, then the download file; false stops the transfer.
    bool accept_head(const base::HttpResponseHead& head, const std::string& address);
    bool accept_piece(std::string_view piece);
    bool write_block();
    // Stores the message that download() returns later, since a callback can only answer false.
    bool stop(std::string message) {
        failure_ = std::move(message);
        return false;
    }

    // A reference, so the config has to outlive this object; ensure_max_preview_scene holds the
    // shared pointer in a local declared before it.
    const MaxPreviewSceneConfig& config_;
    const fs::path scene_dir_;
    const std::size_t renderer_;
    const std::string suffix_;
    StopCheck stop_check_;
    std::optional<base::NetworkTaskPermit> permit_;

    fs::path part_path_;
    bool part_created_ = false;
    platform::UniqueFd part_fd_;
    fs::path temp_dir_;
    bool temp_created_ = false;

    // The transfer's state.
    bool head_seen_ = false;
    bool interrupted_ = false;
    // Empty while the transfer has not failed by a check of its own; a refused piece or head sets
    // either this or interrupted_.
    std::optional<std::string> failure_;
    std::optional<base::Sha256Stream> digest_;
    Clock::time_point started_;
    std::uint64_t total_ = 0;
    std::string block_;
};

std::expected<bool, std::string> SceneInstall::take_network_slot() {
    base::NetworkTaskLimiter& limiter = config_.limiter ? *config_.limiter : base::network_task_limiter();
    // The first try does not wait, so a free slot is taken at once. Later tries wait for
    // limiter_wait each, which also bounds the time between two stop checks.
    auto wait = std::chrono::milliseconds(0);
    for (;;) {
        auto got = limiter.acquire_within(wait);
        if (!got) return std::unexpected(std::move(got.error()));
        if (*got) {
            permit_ = std::move(**got);
            return true;
        }
        if (stop_check_.requested()) return false;
        wait = config_.limiter_wait;
    }
}

bool SceneInstall::accept_head(const base::HttpResponseHead& head, const std::string& address) {
    // Set before any check, so that download() knows a reply arrived even when this function
    // refuses it.
    head_seen_ = true;
    if (stop_check_.requested()) {
        interrupted_ = true;
        return false;
    }
    // Redirects get a message of their own and are not followed. The general status test below
    // would refuse them too, but only with the bare number.
    if (head.status >= 300 && head.status <= 399)
        return stop("3ds Max 高质量材质预览场景下载发生重定向，已停止下载。");
    if (head.status < 200 || head.status > 299)
        return stop(fmt::format("下载 3ds Max 高质量材质预览场景失败：服务器返回 HTTP {}", head.status));
    // The reply has to come from exactly the address asked for, and that address must also pass
    // the scene URL rule.
    const auto final_url = platform::parse_url(head.url);
    if (head.url != address || !final_url || !is_allowed_scene_url(*final_url))
        return stop("3ds Max 高质量材质预览场景响应地址不受信任，已停止下载。");
    // A declared length lets a wrong archive be refused before a file is created. A reply without
    // one passes here and is measured by total_ while it arrives.
    if (const auto length = head.content_length()) {
        if (*length > config_.size_cap) return stop(std::string(cap_message));
        if (*length != config_.expected_size)
            return stop(fmt::format("3ds Max 高质量材质预览场景压缩包大小异常：期望 {} 字节，服务器返回 {} 字节。",
                                    config_.expected_size, *length));
    }

    // The part file goes into the folder that holds the scene folder, so a target without a parent
    // or a name of its own is refused.
    const fs::path parent = scene_dir_.parent_path();
    if (parent.empty() || !scene_dir_.has_filename()) return stop("3ds Max 高质量材质预览场景安装目录无效。");
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return stop("创建 3ds Max 高质量材质预览场景安装目录失败：" + error_text(ec));

    part_path_ = parent / fmt::format(".max-material-preview-{}-{}.zip.part", scene_layout_version, suffix_);
    // With O_NOFOLLOW the open fails when the name is a symbolic link, instead of truncating the
    // link's target.
    part_fd_ = platform::UniqueFd(
        ::open(part_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!part_fd_.valid()) return stop("创建 3ds Max 高质量材质预览场景临时文件失败：" + platform::errno_text(errno));
    part_created_ = true;

    digest_.emplace();
    started_ = Clock::now();
    block_.reserve(config_.read_block);
    return true;
}

bool SceneInstall::write_block() {
    std::size_t done = 0;
    // write may take only part of the block, so the loop goes on from the first unwritten byte;
    // EINTR repeats the call.
    while (done < block_.size()) {
        const ssize_t n = ::write(part_fd_.get(), block_.data() + done, block_.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return stop("保存 3ds Max 高质量材质预览场景下载失败：" + platform::errno_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    block_.clear();
    return true;
}

// Each block of the body starts with a stop check (the flags and the queue file); the pieces
// within a block check the flags only, which costs an atomic load.
bool SceneInstall::accept_piece(std::string_view piece) {
    const bool interrupt = block_.empty() ? stop_check_.requested()
                                          : render_stop_flag().load() || render_pause_flag().load();
    if (interrupt) {
        interrupted_ = true;
        return false;
    }
    // Measured from the accepted head on a steady clock, so a change of the system time has no
    // effect. The test runs only when a piece arrives.
    if (Clock::now() - started_ >= config_.time_limit)
        return stop("3ds Max 高质量材质预览场景下载超过 10 分钟，已取消。");
    // Saturates instead of wrapping: with total_ 9 below the maximum, a piece of 20 bytes sets the
    // maximum and fails the cap test, where a plain sum would wrap to 10 and pass.
    total_ = piece.size() > std::numeric_limits<std::uint64_t>::max() - total_ ? std::numeric_limits<std::uint64_t>::max()
                                                                              : total_ + piece.size();
    if (total_ > config_.size_cap) return stop(std::string(cap_message));
    digest_->update(piece);
    // Pieces are regrouped into blocks of read_block bytes. With a block size of 100, pieces of 70
    // and 50 bytes cause one write of 100 and leave 20 in block_, which the next piece or the end
    // of download() completes.
    while (!piece.empty()) {
        const std::size_t n = std::min(piece.size(), config_.read_block - block_.size());
        block_.append(piece.substr(0, n));
        piece.remove_prefix(n);
        if (block_.size() >= config_.read_block && !write_block()) return false;
    }
    return true;
}

// True when the body is in the download file; false when interrupted.
std::expected<bool, std::string> SceneInstall::download(const SceneDownloadClient& client, const std::string& address) {
    base::HttpRequest request;
    request.url = address;
    request.on_head = [&](const base::HttpResponseHead& head) { return accept_head(head, address); };
    const base::HttpBodyReader reader = [&](const base::HttpResponseHead&, std::string_view piece) {
        return accept_piece(piece);
    };
    auto head = client.client->send_streaming(request, reader);
    // A refusal by a callback surfaces as an error of the client, so the own reasons are looked at
    // first: the interruption, then the stored message. A stop requested meanwhile also outranks
    // the client's error; only then is that error reported.
    if (!head) {
        if (interrupted_) return false;
        if (failure_) return std::unexpected(std::move(*failure_));
        if (stop_check_.requested()) return false;
        return std::unexpected(std::string(head_seen_ ? "读取 3ds Max 高质量材质预览场景下载失败："
                                                      : "下载 3ds Max 高质量材质预览场景失败：") +
                               head.error().message);
    }
    // Runs the head checks when the client has not called on_head, since they also create the part
    // file and the digest used below.
    if (!head_seen_ && !accept_head(*head, address)) {
        if (interrupted_) return false;
        return std::unexpected(failure_.value_or(std::string()));
    }
    // The last block is usually shorter than read_block and has not been written yet.
    if (!block_.empty() && !write_block()) return std::unexpected(std::move(*failure_));
    // The data is forced to disk and the descriptor closed before the archive is opened for
    // unpacking, so late write errors show up here.
    if (::fsync(part_fd_.get()) != 0)
        return std::unexpected("写入 3ds Max 高质量材质预览场景下载失败：" + platform::errno_text(errno));
    if (auto closed = part_fd_.close(); !closed)
        return std::unexpected("写入 3ds Max 高质量材质预览场景下载失败：" + error_text(closed.error()));
    return true;
}

std::expected<MaxPreviewSceneOutcome, std::string> SceneInstall::run() {
    if (stop_check_.requested()) return interrupted;
    auto slot = take_network_slot();
    if (!slot) return std::unexpected(std::move(slot.error()));
    // The permit is a member and is not given back after the transfer: the slot stays taken
    // through unpacking and swap until the object is destroyed.
    if (!*slot || stop_check_.requested()) return interrupted;

    const std::string address = "https://" + config_.host + config_.path;
    const auto url = platform::parse_url(address);
    if (!url) return std::unexpected(std::string("内置 3ds Max 高质量材质预览场景下载地址无效。"));
    auto client = build_scene_download_client(*url, config_.client);
    if (!client) return std::unexpected(std::move(client.error()));
    if (stop_check_.requested()) return interrupted;

    auto downloaded = download(*client, address);
    if (!downloaded) return std::unexpected(std::move(downloaded.error()));
    if (!*downloaded || stop_check_.requested()) return interrupted;

    // The cap test in accept_piece only catches a body that is far too long; a short one, or one
    // without a declared length, is caught here before the digest is compared.
    if (total_ != config_.expected_size)
        return std::unexpected(fmt::format("3ds Max 高质量材质预览场景压缩包大小校验失败：期望 {} 字节，实际 {} 字节。",
                                           config_.expected_size, total_));
    const std::string actual = digest_->finish_hex();
    if (!platform::equals_ignore_ascii_case(actual, config_.expected_sha256))
        return std::unexpected(fmt::format("3ds Max 高质量材质预览场景 SHA-256 校验失败：期望 {}，实际 {}。下载文件已丢弃。",
                                           config_.expected_sha256, actual));

    temp_dir_ = scene_dir_.parent_path() / fmt::format(".{}-install-{}", scene_layout_version, suffix_);
    std::error_code ec;
    // A folder of this name that was there before is not this run's to remove.
    const bool existed = fs::symlink_status(temp_dir_, ec).type() != fs::file_type::not_found;
    // Set before the unpacking, so that a half-filled folder is removed as well.
    temp_created_ = !existed;
    if (auto unpacked = unpack_scene_archive(part_path_, temp_dir_); !unpacked)
        return std::unexpected(std::move(unpacked.error()));
    // Tested on the temporary folder, so an incomplete archive never replaces an installed scene.
    if (!max_preview_scene_has_base_templates(temp_dir_))
        return std::unexpected(std::string("3ds Max 高质量材质预览场景解压后校验失败。"));

    if (config_.before_swap) config_.before_swap();
    // The last point at which a request can interrupt; from here on the swap runs to its end.
    if (stop_check_.requested()) return interrupted;
    if (auto installed = install_scene_atomically(temp_dir_, scene_dir_, suffix_); !installed)
        return std::unexpected(std::move(installed.error()));
    // The check before the swap covers renderers 0 and 1 only. An archive without this renderer's
    // template is therefore installed and still ends in an error for this call.
    if (max_preview_scene_ready(scene_dir_, renderer_)) return MaxPreviewSceneOutcome::ready;
    return std::unexpected(fmt::format("暂不支持为 {} 材质自动生成预览，请稍后再试。",
                                       max_preview_renderers[renderer_].display_name));
}

}  // namespace

const MaxPreviewRenderer* max_preview_renderer(std::size_t index) {
    return index < max_preview_renderers.size() ? &max_preview_renderers[index] : nullptr;
}

fs::path max_preview_scene_dir() {
    return base::active_workspace_dir() / "profiles" / "material-preview-templates" / "corona" /
           std::string(scene_layout_version);
}

// symlink_status does not follow links, so a link to a folder is refused.
bool is_plain_directory(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    return !ec && status.type() == fs::file_type::directory;
}

bool is_nonempty_plain_file(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) && st.st_size > 0;
}

// Templates are listed by suffix alone, while the HDR file is added only if it is a non-empty
// plain file. A folder that does not exist gives an empty set. The sorted order of the set is what
// std::includes needs in install_scene_atomically.
std::set<std::string> list_scene_files(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.ends_with(scene_template_suffix)) names.insert(std::move(name));
    }
    if (is_nonempty_plain_file(folder / scene_assets_folder / scene_hdr_name)) names.emplace(scene_hdr_name);
    return names;
}

// Looks at types and sizes, not at contents, so it is cheap enough to run twice in
// ensure_max_preview_scene. An unknown renderer is never ready.
bool max_preview_scene_ready(const fs::path& scene_dir, std::size_t renderer) {
    const MaxPreviewRenderer* r = max_preview_renderer(renderer);
    return r && is_plain_directory(scene_dir) && is_plain_directory(scene_dir / scene_assets_folder) &&
           is_nonempty_plain_file(scene_dir / r->template_name) &&
           is_nonempty_plain_file(scene_dir / scene_assets_folder / scene_hdr_name);
}

bool max_preview_scene_has_base_templates(const fs::path& folder) {
    return max_preview_scene_ready(folder, 0) && max_preview_scene_ready(folder, 1);
}

// Process id and time in nanoseconds keep the temporary names of different processes and runs
// apart; a clock before 1970 gives 0 for the time.
std::string unique_temp_suffix() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return fmt::format("{}-{}", ::getpid(), nanos);
}

// Unlike StopCheck it keeps no state and loads the queue on each call that the flags do not
// settle. A queue that cannot be read is reported on stderr and counts as no request.
bool render_run_interrupt_requested() {
    if (render_stop_flag().load() || render_pause_flag().load()) return true;
    auto store = load_workspace_render_queue(base::active_workspace());
    if (!store) {
        std::fputs((store.error() + "\n").c_str(), stderr);
        return false;
    }
    return store->pause_requested || store->stop_requested;
}

// Returns a copy of the pointer, so a run keeps the config it started with even when another one
// is installed meanwhile.
std::shared_ptr<const MaxPreviewSceneConfig> max_preview_scene_config() {
    std::lock_guard lock(config_mutex);
    return current_config();
}

// Scopes have to end in the reverse order of their creation: each destructor puts back the config
// that its own constructor found.
ScopedMaxPreviewSceneConfig::ScopedMaxPreviewSceneConfig(MaxPreviewSceneConfig config) {
    auto replacement = std::make_shared<const MaxPreviewSceneConfig>(std::move(config));
    std::lock_guard lock(config_mutex);
    previous_ = std::exchange(current_config(), std::move(replacement));
}

ScopedMaxPreviewSceneConfig::~ScopedMaxPreviewSceneConfig() {
    std::lock_guard lock(config_mutex);
    current_config() = std::move(previous_);
}

std::expected<MaxPreviewSceneOutcome, std::string> ensure_max_preview_scene(const fs::path& scene_dir,
                                                                            std::size_t renderer) {
    if (!max_preview_renderer(renderer))
        return std::unexpected(fmt::format("暂不支持为 {} 材质自动生成预览，请稍后再试。", renderer));
    // Tested once without the lock, which spares the usual case the wait, and again under it,
    // because the previous holder may have installed the scene in the meantime.
    if (max_preview_scene_ready(scene_dir, renderer)) return MaxPreviewSceneOutcome::ready;
    auto lock = max_preview_scene_lock().lock();
    if (!lock) return std::unexpected(std::string("3ds Max 高质量材质预览场景安装锁不可用。"));
    if (max_preview_scene_ready(scene_dir, renderer)) return MaxPreviewSceneOutcome::ready;
    const auto config = max_preview_scene_config();
    SceneInstall install(*config, scene_dir, renderer);
    return install.run();
}

std::expected<void, std::string> install_scene_atomically(const fs::path& temp_dir, const fs::path& scene_dir,
                                                          std::string_view suffix) {
    const auto fresh = list_scene_files(temp_dir);
    // When the installed folder already has every name in the new one, nothing is moved and the
    // call succeeds; contents are not compared. An empty list skips the test, because
    // std::includes is true for an empty range and would report success for nothing.
    if (!fresh.empty()) {
        const auto installed = list_scene_files(scene_dir);
        if (std::includes(installed.begin(), installed.end(), fresh.begin(), fresh.end())) return {};
    }
    const fs::path parent = scene_dir.parent_path();
    if (parent.empty() || !scene_dir.has_filename())
        return std::unexpected(std::string("3ds Max 高质量材质预览场景安装目录无效。"));
    // A name that is not valid UTF-8 is replaced by the layout version in the backup's name. A
    // folder `v1` with suffix `41-7` becomes `.v1-backup-41-7`.
    std::string name = scene_dir.filename().string();
    if (name.empty() || !platform::is_valid_utf8(name)) name = std::string(scene_layout_version);
    const fs::path backup = parent / fmt::format(".{}-backup-{}", name, suffix);
    const auto config = max_preview_scene_config();

    std::error_code ec;
    // Without an old scene one rename is enough. Temporary, target and backup folder share a
    // parent, as a rename cannot cross file systems.
    if (fs::symlink_status(scene_dir, ec).type() == fs::file_type::not_found) {
        if (const auto moved = rename_folder(*config, temp_dir, scene_dir))
            return std::unexpected("原子安装 3ds Max 高质量材质预览场景失败：" + error_text(moved));
        return {};
    }
    if (const auto staged = rename_folder(*config, scene_dir, backup))
        return std::unexpected("暂存旧 3ds Max 高质量材质预览场景目录失败：" + error_text(staged));
    // Between the two renames no scene folder exists, so a failure here moves the old one back. If
    // that fails too, both errors are reported and the old scene stays under the backup name.
    if (const auto moved = rename_folder(*config, temp_dir, scene_dir)) {
        std::string message = "原子安装 3ds Max 高质量材质预览场景失败：" + error_text(moved);
        if (const auto restored = rename_folder(*config, backup, scene_dir))
            message += "；恢复原目录也失败：" + error_text(restored);
        return std::unexpected(std::move(message));
    }
    // The new scene is in place; a backup that stays behind takes room but changes nothing.
    (void)base::remove_path_if_exists(backup);
    return {};
}

}  // namespace vantorel::preview
