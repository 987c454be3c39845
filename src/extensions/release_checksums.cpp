#include "extensions/release_checksums.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "base/http_status_text.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::extensions {

namespace {

std::mutex client_mutex;
base::HttpClientHandle& client_override() {
    static base::HttpClientHandle slot;
    return slot;
}

bool is_checksum_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

bool is_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && is_checksum_space(line[at])) ++at;
        const std::size_t start = at;
        while (at < line.size() && !is_checksum_space(line[at])) ++at;
        if (at > start) out.push_back(line.substr(start, at - start));
    }
    return out;
}

std::string lowered(std::string_view digest) {
    std::string out(digest);
    for (char& c : out)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

base::HttpClientResult checksum_client() {
    {
        std::lock_guard lock(client_mutex);
        if (client_override()) return client_override();
    }
    return base::shared_download_http_client();
}

}  // namespace

std::optional<std::string> sha256_for_asset(std::string_view checksum_file, std::string_view asset_name) {
    std::vector<std::vector<std::string_view>> lines;
    std::size_t start = 0;
    while (start < checksum_file.size()) {
        auto end = checksum_file.find('\n', start);
        if (end == std::string_view::npos) end = checksum_file.size();
        auto line = words(checksum_file.substr(start, end - start));
        if (!line.empty()) lines.push_back(std::move(line));
        start = end + 1;
    }
    for (const auto& line : lines) {
        if (line.size() < 2 || !is_digest(line[0])) continue;
        std::string_view name = line[1];
        if (name.starts_with('*')) name.remove_prefix(1);
        if (name == asset_name) return lowered(line[0]);
    }
    if (lines.size() == 1 && lines[0].size() == 1 && is_digest(lines[0][0])) return lowered(lines[0][0]);
    return std::nullopt;
}

std::expected<std::string, std::string> published_asset_sha256(const ExtensionDownloadEntry& download) {
    const std::string url(platform::trim_unicode(download.checksum_url));
    auto client = checksum_client();
    if (!client) return std::unexpected("无法下载校验文件：" + client.error());
    std::string body;
    bool too_large = false;
    base::HttpRequest request;
    request.url = url;
    auto head = (*client)->send_streaming(request, [&](const base::HttpResponseHead& reply, std::string_view piece) {
        if (reply.status != 200) return true;  // the status answers; the body is not kept
        if (body.size() + piece.size() > checksum_file_limit) {
            too_large = true;
            return false;
        }
        body.append(piece);
        return true;
    });
    if (too_large) return std::unexpected(std::string("无法下载校验文件：文件过大"));
    if (!head) return std::unexpected("无法下载校验文件：" + head.error().message);
    if (head->status != 200)
        return std::unexpected("无法下载校验文件：服务器返回 HTTP " + base::http_status_text(head->status));
    auto digest = sha256_for_asset(body, platform::trim_unicode(download.asset_name));
    if (!digest) return std::unexpected("校验文件中没有 " + download.asset_name + " 的校验值。");
    return std::move(*digest);
}

ScopedChecksumClientForTest::ScopedChecksumClientForTest(base::HttpClientHandle client) {
    std::lock_guard lock(client_mutex);
    previous_ = std::exchange(client_override(), std::move(client));
}

ScopedChecksumClientForTest::~ScopedChecksumClientForTest() {
    std::lock_guard lock(client_mutex);
    client_override() = std::move(previous_);
}

}  // namespace vantorel::extensions
