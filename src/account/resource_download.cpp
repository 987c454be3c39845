#include "account/resource_download.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "account/session_tokens.hpp"
#include "account/web_api.hpp"
#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/path_forms.hpp"
#include "base/vendor_site.hpp"
#include "library/store/category_folders.hpp"
#include "library/store/library_access.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_rows.hpp"
#include "platform/unicode_text.hpp"
#include "update/download_target.hpp"

namespace vantorel::account {

namespace {

constexpr std::string_view untrusted_redirect = "资源下载重定向到了不受信任的地址，已停止下载。";
constexpr std::string_view web_page_refused =
    "这个链接返回的是网页，不是可直接保存的资源文件；请在浏览器中打开链接后手动保存到本地资源目录。";

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace

std::string normalized_file_extension(std::string_view file_type) {
    std::string_view text = platform::trim_unicode(file_type);
    while (text.starts_with('.')) text.remove_prefix(1);
    text = platform::trim_unicode(text);
    if (text.empty() || text.size() > 10) return {};
    if (!std::ranges::all_of(text, [](unsigned char c) { return std::isalnum(c) != 0 && c < 0x80; })) return {};
    return ascii_lower(text);
}

std::string resource_download_file_name(const base::HttpResponseHead& head, std::string_view title,
                                        std::string_view file_type) {
    std::string name;
    if (auto disposition = content_disposition_file_name(head)) {
        name = std::move(*disposition);
    } else if (const auto url = platform::parse_url(head.url); url && !url->has_opaque_path) {
        const std::string path = url->path_text();
        const std::string_view segment = std::string_view(path).substr(path.rfind('/') + 1);
        if (segment.find('.') != std::string_view::npos) name = std::string(segment);
    }
    if (name.empty()) {
        const std::string_view trimmed = platform::trim_unicode(title);
        if (!trimmed.empty()) {
            const std::string extension = normalized_file_extension(file_type);
            name = extension.empty() ? std::string(trimmed) : std::string(trimmed) + "." + extension;
        }
    }
    if (platform::trim_unicode(name).empty()) return "resource";
    return name;
}

std::expected<std::filesystem::path, std::string> resource_download_folder(const library::LibraryWorkspace& target,
                                                                           std::string_view category) {
    const std::filesystem::path root(target.root);
    if (library::is_shared_category(category)) {
        const auto dir = library::category_library_dir(base::shared_library_dir_under(root), category);
        if (!dir) return std::unexpected(std::string("共享资源目录不可用"));
        return *dir / "未分类";
    }
    const std::string_view trimmed = platform::trim_unicode(category);
    return base::workspace_dir(root, target.workspace) / "resources" /
           base::sanitize_file_name(trimmed.empty() ? std::string_view("资源") : trimmed);
}

std::expected<void, std::string> store_downloaded_resource(const library::LibraryWorkspace& target,
                                                           const LocalResourceFile& record) {
    const std::filesystem::path root(target.root);
    std::vector<LocalResourceFile> workspace_records;
    std::vector<LocalResourceFile> shared_records;
    (library::is_shared_library_resource(record) ? shared_records : workspace_records).push_back(record);
    if (auto stored = library::store_resource_records(base::workspace_dir(root, target.workspace), workspace_records);
        !stored)
        return stored;
    return library::store_resource_records(base::shared_library_dir_under(root), shared_records);
}

std::expected<LocalResourceFile, std::string> download_resource_into_library(
    const DownloadProgressSink& emit, const ResourceDownloadRequest& request, const library::LibraryWorkspace& target,
    const update::ProgressClock& clock) {
    const auto access = library::try_enter_library_access();
    if (!access) return std::unexpected(access.error());
    if (base::canonical_slash_path(target.root) != base::canonical_slash_path(base::manager_root_directory()))
        return std::unexpected(std::string("资料目录已改变，请重新下载。"));
    const auto url = platform::parse_url(platform::trim_unicode(request.url));
    if (!url) return std::unexpected(std::string("资源下载链接无效"));
    if (!base::is_vendor_https_url(*url))
        return std::unexpected(std::string("资源下载链接必须来自 Vantorel 官网 HTTPS 服务。"));

    const std::string token = cached_client_access_token();
    auto client = web_api_client();
    if (!client) return std::unexpected(client.error());
    auto device_id = load_or_create_client_device_id();
    if (!device_id) return std::unexpected(device_id.error());

    base::HttpRequest first;
    first.url = url->href();
    if (!platform::trim_unicode(token).empty()) first.headers.push_back({"Authorization", "Bearer " + token});
    first.headers.push_back({std::string(device_id_header), *device_id});
    auto opened = base::HttpStream::open(*client, first);
    if (!opened) return std::unexpected("资源下载失败：" + opened.error().message);
    std::unique_ptr<base::HttpStream> reply = std::move(*opened);

    if (const long status = reply->head().status; status >= 300 && status <= 399) {
        auto hop = follow_download_redirect(*client, reply->head(), *device_id,
                                            {"资源下载授权地址无效", "资源下载失败："});
        if (auto* failed = std::get_if<DownloadFailed>(&hop)) return std::unexpected(std::move(failed->message));
        if (std::holds_alternative<DownloadNotPrivate>(hop)) return std::unexpected(std::string(untrusted_redirect));
        reply = std::move(std::get<DownloadOpened>(hop).stream);
    }
    const auto& head = reply->head();
    if (!is_success(head.status))
        return std::unexpected("资源下载失败：" + download_error_text(read_error_body(*reply)));
    const auto reply_url = platform::parse_url(head.url);
    if (!reply_url || !base::is_vendor_https_url(*reply_url)) return std::unexpected(std::string(untrusted_redirect));
    if (const auto type = download_header_text(head, "Content-Type");
        type && ascii_lower(*type).find("text/html") != std::string::npos)
        return std::unexpected(std::string(web_page_refused));

    const std::string name = resource_download_file_name(head, request.title, request.file_type);
    auto folder = resource_download_folder(target, request.category);
    if (!folder) return std::unexpected(folder.error());
    std::error_code error;
    std::filesystem::create_directories(*folder, error);
    if (error) return std::unexpected(base::error_text(error));
    auto reservation = update::reserve_unique_download_target(*folder / update::safe_download_file_name(name, head.url));
    if (!reservation) return std::unexpected(reservation.error());

    const auto total = head.content_length();
    update::DownloadProgressThrottle progress(request.resource_id, total, clock);
    const auto written = transfer_download_body(*reply, *reservation,
                                                {"读取资源文件失败：", "保存资源文件失败：", progress, emit, {}});
    if (!written) return std::unexpected(written.error());
    reservation->file.reset();
    const auto saved = update::commit_reserved_download(std::move(*reservation));
    if (!saved) return std::unexpected("完成资源下载失败：" + saved.error());
    if (emit) emit(progress.final_event(*written));

    LocalResourceFile record;
    record.resource_id = request.resource_id;
    record.slug = request.slug;
    record.title = std::string(platform::trim_unicode(request.title));
    record.category = std::string(platform::trim_unicode(request.category));
    record.file_type = std::string(platform::trim_unicode(request.file_type));
    record.file_size = request.file_size != 0 ? request.file_size : *written;
    record.file_path = saved->string();
    record.source_url = reply_url->href();
    record.downloaded_at = base::unix_time_seconds();
    record.created_at = record.downloaded_at;
    record.import_mode = "managed";
    record.import_status = "ready";

    auto lock = library::local_resource_cache_lock_error(library::resource_library_lock().lock());
    if (!lock) return std::unexpected(lock.error());
    if (auto stored = store_downloaded_resource(target, record); !stored) return std::unexpected(stored.error());
    return record;
}

std::expected<LocalResourceFile, std::string> run_resource_download_task(
    base::NetworkTaskLimiter& limiter, const DownloadProgressSink& emit, const ResourceDownloadRequest& request,
    const library::LibraryWorkspace& target) {
    auto slot = limiter.acquire();
    if (!slot) return std::unexpected(slot.error());
    return download_resource_into_library(emit, request, target);
}

}  // namespace vantorel::account
