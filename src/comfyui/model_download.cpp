#include "comfyui/model_download.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/http_status_text.hpp"
#include "base/vendor_site.hpp"
#include "comfyui/download_agent.hpp"
#include "comfyui/model_urls.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::comfyui {

bool is_vendor_resource_download_url(const platform::Url& url) {
    if (!base::is_vendor_https_url(url) || url.query || url.has_opaque_path) return false;
    const auto& p = url.path;
    return p.size() == 5 && p[0] == "api" && p[1] == "v1" && p[2] == "resources" && !p[3].empty() &&
           p[4] == "download";
}

ModelDownloadResponse::ModelDownloadResponse(std::unique_ptr<base::HttpStream> stream, platform::Url final_url)
    : head_(stream->head()), stream_(std::move(stream)), final_url_(std::move(final_url)) {}

std::optional<std::uint64_t> ModelDownloadResponse::declared_length() const {
    // A chunked body declares no exact length, whatever Content-Length says beside it.
    if (const auto encoding = head_.header("Transfer-Encoding");
        encoding && platform::ascii_lowercase(*encoding).find("chunked") != std::string::npos) {
        return std::nullopt;
    }
    return head_.content_length();
}

std::expected<std::size_t, base::HttpError> ModelDownloadResponse::read(char* buffer, std::size_t size) {
    if (!stream_) return std::unexpected(base::HttpError{base::HttpErrorKind::aborted, "the download was stopped"});
    return stream_->read(buffer, size);
}

void ModelDownloadResponse::stop() { stream_.reset(); }

std::expected<ModelDownloadResponse, std::string> request_model_download(
    const platform::Url& url, const std::optional<ModelDownloadCredentials>& credentials) {
    auto validated = validate_model_download_url(url.href());
    if (!validated) return std::unexpected(std::move(validated.error()));
    platform::Url current = std::move(*validated);
    const bool send_credentials = credentials && is_vendor_resource_download_url(current);
    int redirects = 0;
    for (int hop = 1;; ++hop) {
        auto agent = build_pinned_model_download_agent(current);
        if (!agent) return std::unexpected(std::move(agent.error()));
        base::HttpRequest request;
        request.url = current.href();
        if (hop == 1 && send_credentials) {
            request.headers.push_back({"Authorization", "Bearer " + credentials->access_token});
            request.headers.push_back({"x-vantorel-device-id", credentials->device_id});
        }
        auto opened = base::HttpStream::open(std::move(*agent), request);
        if (!opened) return std::unexpected(fmt::format("下载模型失败：{}", opened.error().message));
        std::unique_ptr<base::HttpStream> stream = std::move(*opened);
        const base::HttpResponseHead& head = stream->head();
        if (is_download_redirect_status(head.status)) {
            if (redirects >= max_model_download_redirects)
                return std::unexpected(std::string("模型下载重定向次数过多。"));
            const auto location = head.header("Location");
            if (!location) return std::unexpected(std::string("模型下载重定向缺少 Location。"));
            if (!is_visible_ascii_location(*location))
                return std::unexpected(std::string("模型下载重定向地址不是有效文本。"));
            auto next = platform::parse_url(*location, current);
            if (!next) return std::unexpected(fmt::format("模型下载重定向地址无效：{}", "invalid URL"));
            auto checked = validate_model_download_url(next->href());
            if (!checked) return std::unexpected(std::move(checked.error()));
            stream.reset();  // this hop's reply and client go before the next hop's are built
            current = std::move(*checked);
            ++redirects;
            continue;
        }
        if (head.status < 200 || head.status > 299)
            return std::unexpected(fmt::format("模型下载服务器返回 {}。", base::http_status_text(head.status)));
        ModelDownloadResponse response(std::move(stream), std::move(current));
        if (const auto length = response.declared_length(); length && *length > model_download_size_ceiling)
            return std::unexpected(std::string("模型文件超过 128 GiB 安全上限。"));
        return response;
    }
}

}  // namespace vantorel::comfyui
