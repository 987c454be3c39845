#include "search/visual_search_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/http_status_text.hpp"
#include "base/network_limiter.hpp"
#include "base/pending_temp_file.hpp"
#include "base/vendor_site.hpp"
#include "library/store/library_access.hpp"
#include "platform/unicode_text.hpp"
#include "update/download_target.hpp"

#ifndef VANTOREL_VISUAL_SEARCH_MODEL_SHA256
#define VANTOREL_VISUAL_SEARCH_MODEL_SHA256 ""
#endif
#ifndef VANTOREL_VISUAL_SEARCH_MODEL_URL
#define VANTOREL_VISUAL_SEARCH_MODEL_URL ""
#endif
#ifndef VANTOREL_VISUAL_SEARCH_MODEL_SIZE
#define VANTOREL_VISUAL_SEARCH_MODEL_SIZE 351686194ULL
#endif

namespace vantorel::search {
namespace {

constexpr std::uint64_t bytes_per_mib = 1'048'576;
VisualSearchModelConfig build_config() {
    VisualSearchModelConfig config;
    config.expected_sha256 = VANTOREL_VISUAL_SEARCH_MODEL_SHA256;
    config.download_url = VANTOREL_VISUAL_SEARCH_MODEL_URL;
    config.expected_size = VANTOREL_VISUAL_SEARCH_MODEL_SIZE;
    config.web_host = base::vendor_web_host();
    config.download_client = [] { return base::shared_download_http_client(); };
    return config;
}

std::mutex config_mutex;
std::shared_ptr<const VisualSearchModelConfig>& current_config() {
    static std::shared_ptr<const VisualSearchModelConfig> config =
        std::make_shared<const VisualSearchModelConfig>(build_config());
    return config;
}


constexpr std::string_view too_large_message = "智能搜图 AI 组件文件超过安全大小限制";
constexpr std::string_view unverifiable_message = "此版本缺少智能搜图 AI 组件的 SHA-256 校验值，无法校验下载的文件，因此不能下载。";

std::string size_mismatch_message(std::uint64_t expected, std::uint64_t received) {
    return fmt::format("智能搜图 AI 组件大小校验失败：期望 {} MB，实际 {:.1f} MB", expected / bytes_per_mib,
                       static_cast<double>(received) / static_cast<double>(bytes_per_mib));
}

// The body's way into the partial file: blocks of at most `read_block` bytes, the running total
// tested before each block is written.
class BodyWriter {
public:
    BodyWriter(const VisualSearchModelConfig& config, int fd, std::filesystem::path path)
        : config_(config), fd_(fd), path_(std::move(path)) {
        buffer_.reserve(config.read_block);
    }

    // False stops the transfer; `failure` then says why.
    bool take(const base::HttpResponseHead& head, std::string_view piece) {
        head_ = head;
        if (head.status < 200 || head.status > 299) return false;  // the status answers for itself
        if (const auto length = head.content_length(); length && *length > config_.size_ceiling) return false;
        // A body that grows past the expected size can never pass the size check: stop reading
        // at once instead of downloading the rest. (The ceiling is tested first when it is lower.)
        const std::uint64_t received = total_ + buffer_.size() + piece.size();
        if (received > config_.expected_size && received <= config_.size_ceiling) {
            failure_ = size_mismatch_message(config_.expected_size, received);
            return false;
        }
        while (!piece.empty()) {
            const std::size_t n = std::min(piece.size(), config_.read_block - buffer_.size());
            buffer_.append(piece.substr(0, n));
            piece.remove_prefix(n);
            if (buffer_.size() == config_.read_block && !flush()) return false;
        }
        return true;
    }

    // Writes what is left; false with `failure` set on a refusal.
    bool finish() { return buffer_.empty() || flush(); }

    std::uint64_t total() const { return total_; }
    const std::optional<base::HttpResponseHead>& head() const { return head_; }
    const std::optional<std::string>& failure() const { return failure_; }

private:
    bool flush() {
        const std::uint64_t size = buffer_.size();
        total_ = total_ > std::numeric_limits<std::uint64_t>::max() - size ? std::numeric_limits<std::uint64_t>::max()
                                                                           : total_ + size;
        if (total_ > config_.size_ceiling) {
            failure_ = std::string(too_large_message);
            return false;
        }
        if (auto written = base::write_all(fd_, path_, buffer_); !written) {
            failure_ = fmt::format("写入智能搜图 AI 组件失败：{}", base::error_text(written.error()));
            return false;
        }
        buffer_.clear();
        return true;
    }

    const VisualSearchModelConfig& config_;
    int fd_;
    std::filesystem::path path_;
    std::string buffer_;
    std::uint64_t total_ = 0;
    std::optional<base::HttpResponseHead> head_;
    std::optional<std::string> failure_;
};

// Steps 6 to 12 of the download, once the model folder exists; the reservation's marker and
// partial file go when it returns, the partial file only if it was not committed.
std::expected<void, std::string> download_into_model_path(const VisualSearchModelConfig& config,
                                                          const std::filesystem::path& folder,
                                                          const std::filesystem::path& model_path) {
    auto reservation = update::reserve_unique_download_target(folder / config.staging_name);
    if (!reservation) return std::unexpected(std::move(reservation.error()));
    const std::filesystem::path partial_path = *reservation->partial.path();

    auto client = config.download_client();
    if (!client) return std::unexpected(std::move(client.error()));

    BodyWriter writer(config, reservation->file.get(), partial_path);
    base::HttpRequest request;
    request.url = visual_search_model_url(config);
    const base::HttpBodyReader reader = [&writer](const base::HttpResponseHead& head, std::string_view piece) {
        return writer.take(head, piece);
    };
    auto reply = (*client)->send_streaming(request, reader);

    if (writer.failure()) return std::unexpected(*writer.failure());
    const std::optional<base::HttpResponseHead> head = reply ? std::optional(*reply) : writer.head();
    if (!head) return std::unexpected(fmt::format("下载智能搜图 AI 组件失败：{}", reply.error().message));
    if (head->status < 200 || head->status > 299)
        return std::unexpected(fmt::format("下载智能搜图 AI 组件失败：服务器返回 HTTP {}",
                                           base::http_status_text(head->status)));
    if (const auto length = head->content_length(); length && *length > config.size_ceiling)
        return std::unexpected(std::string(too_large_message));
    if (!reply) return std::unexpected(fmt::format("读取智能搜图 AI 组件失败：{}", reply.error().message));
    if (!writer.finish()) return std::unexpected(*writer.failure());
    reservation->file.reset();

    if (writer.total() != config.expected_size)
        return std::unexpected(size_mismatch_message(config.expected_size, writer.total()));
    auto digest = base::file_sha256_hex(partial_path);
    if (!digest) return std::unexpected(std::move(digest.error()));
    if (!platform::equals_ignore_ascii_case(*digest, config.expected_sha256))
        return std::unexpected(std::string("智能搜图 AI 组件 SHA-256 校验失败，已丢弃下载文件"));
    return base::commit_temp_file_replacing(std::move(reservation->partial), model_path);
}

}  // namespace

std::string visual_search_model_url(const VisualSearchModelConfig& config) {
    if (!config.download_url.empty()) return config.download_url;
    return fmt::format("https://{}{}", config.web_host, config.download_path);
}

std::optional<std::string> visual_search_model_unverifiable(const VisualSearchModelConfig& config) {
    const bool valid = config.expected_sha256.size() == 64 &&
                       std::ranges::all_of(config.expected_sha256, [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                       });
    if (valid) return std::nullopt;
    return std::string(unverifiable_message);
}

std::shared_ptr<const VisualSearchModelConfig> visual_search_model_config() {
    std::lock_guard lock(config_mutex);
    return current_config();
}

ScopedVisualSearchModelConfig::ScopedVisualSearchModelConfig(VisualSearchModelConfig config) {
    std::lock_guard lock(config_mutex);
    previous_ = std::exchange(current_config(), std::make_shared<const VisualSearchModelConfig>(std::move(config)));
}

ScopedVisualSearchModelConfig::~ScopedVisualSearchModelConfig() {
    std::lock_guard lock(config_mutex);
    current_config() = std::move(previous_);
}

namespace {

std::filesystem::path model_path_of(const VisualSearchModelConfig& config) {
    return base::manager_config_dir() / config.folder_name / config.file_name;
}

VisualSearchModelStatus status_of(const VisualSearchModelConfig& config) {
    VisualSearchModelStatus status;
    status.download_bytes = config.expected_size;
    status.model_version = config.version;
    std::error_code error;
    const auto path = model_path_of(config);
    if (std::filesystem::is_regular_file(path, error)) {
        const auto size = std::filesystem::file_size(path, error);
        status.installed = !error && size == config.expected_size;
    }
    if (!status.installed) status.unavailable_reason = visual_search_model_unverifiable(config);
    return status;
}

}  // namespace

std::filesystem::path visual_search_model_path() { return model_path_of(*visual_search_model_config()); }

VisualSearchModelStatus visual_search_model_status() { return status_of(*visual_search_model_config()); }

Guarded<std::monostate>& visual_search_model_download_lock() {
    static Guarded<std::monostate> lock;
    return lock;
}

std::expected<VisualSearchModelStatus, std::string> install_visual_search_model() {
    return install_visual_search_model(visual_search_model_download_lock());
}

std::expected<VisualSearchModelStatus, std::string> install_visual_search_model(Guarded<std::monostate>& download_lock) {
    const auto config = visual_search_model_config();
    auto download = download_lock.lock();
    if (!download) return std::unexpected(std::string("智能搜图组件正在下载，请稍后重试。"));
    auto access = library::try_enter_library_access();
    if (!access) return std::unexpected(std::move(access.error()));
    if (auto status = status_of(*config); status.installed) return status;
    if (auto reason = visual_search_model_unverifiable(*config)) return std::unexpected(std::move(*reason));
    auto slot = base::acquire_network_task_slot();
    if (!slot) return std::unexpected(std::move(slot.error()));

    const std::filesystem::path model_path = model_path_of(*config);
    const std::filesystem::path folder = model_path.parent_path();
    if (folder.empty()) return std::unexpected(std::string("智能搜图模型缓存路径无效"));
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(fmt::format("创建智能搜图缓存目录失败：{}", base::error_text(error)));

    if (auto done = download_into_model_path(*config, folder, model_path); !done)
        return std::unexpected(std::move(done.error()));
    return status_of(*config);
}

}  // namespace vantorel::search
