#include "dcc/blender_releases.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/file_utils.hpp"
#include "base/http_status_text.hpp"
#include "dcc/blender_release_install.hpp"
#include "dcc/software_entries.hpp"
#include "platform/unicode_text.hpp"
#include "platform/url.hpp"
#include "update/dotted_version.hpp"

namespace vantorel::dcc {

namespace {

constexpr std::string_view invalid_address_message = "Blender 官方下载地址无效。";
constexpr std::size_t newest_series_kept = 8;

std::mutex site_mutex;
std::shared_ptr<const BlenderReleaseSite>& current_site() {
    static std::shared_ptr<const BlenderReleaseSite> site =
        std::make_shared<const BlenderReleaseSite>(default_blender_release_site());
    return site;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The version numbers for sorting; a text that does not parse sorts after every number.
std::vector<std::uint32_t> sort_key(std::string_view version, std::size_t parts) {
    return update::parse_dotted_version(version, parts).value_or(std::vector<std::uint32_t>{});
}

template <class T, class Key>
void sort_newest_first(std::vector<T>& items, Key key) {
    std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
        const auto ka = key(a);
        const auto kb = key(b);
        if (ka.empty() != kb.empty()) return kb.empty();
        return ka > kb;
    });
}

// The attributes of a tag's inside after its name: each href value found.
void collect_hrefs(std::string_view rest, std::vector<std::string>& links) {
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && is_space(rest[i])) ++i;
        if (i >= rest.size()) break;
        const std::size_t name_start = i;
        while (i < rest.size() && !is_space(rest[i]) && rest[i] != '=') ++i;
        const std::string_view name = rest.substr(name_start, i - name_start);
        std::size_t j = i;
        while (j < rest.size() && is_space(rest[j])) ++j;
        if (j >= rest.size() || rest[j] != '=') {
            i = j;  // an attribute without a value
            continue;
        }
        ++j;
        while (j < rest.size() && is_space(rest[j])) ++j;
        std::string_view value;
        if (j < rest.size() && (rest[j] == '"' || rest[j] == '\'')) {
            const auto close = rest.find(rest[j], j + 1);
            if (close == std::string_view::npos) break;  // cannot be read: the rest is skipped
            value = rest.substr(j + 1, close - j - 1);
            i = close + 1;
        } else {
            const std::size_t value_start = j;
            while (j < rest.size() && !is_space(rest[j])) ++j;
            value = rest.substr(value_start, j - value_start);
            i = j;
        }
        // A value without a name (`=x`) cannot be read and is skipped.
        if (!name.empty() && platform::equals_ignore_ascii_case(name, "href")) links.push_back(base::lossy_utf8(value));
    }
}

// The end of a tag that starts at `from` (just after "<"): the position of its ">" outside
// quoted values, or none when the tag never closes.
std::optional<std::size_t> tag_end(std::string_view page, std::size_t from) {
    for (std::size_t i = from; i < page.size(); ++i) {
        const char c = page[i];
        if (c == '"' || c == '\'') {
            const auto close = page.find(c, i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            i = close;
        } else if (c == '>') {
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace

BlenderReleaseSite default_blender_release_site() {
    BlenderReleaseSite site;
    site.folder_url = std::string(blender_release_folder_url);
    site.now = [] { return std::chrono::steady_clock::now(); };
    site.package_size_cap = blender_package_size_limit;
    site.unpack = unpack_blender_package;
    return site;
}

std::shared_ptr<const BlenderReleaseSite> blender_release_site() {
    std::lock_guard lock(site_mutex);
    return current_site();
}

ScopedBlenderReleaseSite::ScopedBlenderReleaseSite(BlenderReleaseSite site) {
    std::lock_guard lock(site_mutex);
    previous_ = std::exchange(current_site(), std::make_shared<const BlenderReleaseSite>(std::move(site)));
}

ScopedBlenderReleaseSite::~ScopedBlenderReleaseSite() {
    std::lock_guard lock(site_mutex);
    current_site() = std::move(previous_);
}

base::HttpClientResult release_site_http_client(base::TimeoutScope scope) {
    const auto site = blender_release_site();
    base::HttpClientSettings settings;
    settings.timeout = std::chrono::seconds(30);
    settings.timeout_scope = scope;
    settings.connect_timeout = std::chrono::seconds(15);
    settings.max_redirects = 5;
    settings.redirect_protocols = "https";
    settings.ca_file = site->ca_file;
    settings.connect_to = site->connect_to;
    return base::HttpClient::build(settings);
}

bool is_official_release_url(std::string_view address) {
    const auto site = blender_release_site();
    const auto folder = platform::parse_url(site->folder_url);
    const auto url = platform::parse_url(address);
    if (!folder || !url) return false;
    return url->scheme == "https" && url->host && url->host == folder->host && url->port == folder->port &&
           url->username.empty() && url->password.empty() && url->path_text().starts_with("/release/");
}

std::expected<std::string, std::string> fetch_official_release_page(const base::HttpClient& client,
                                                                     std::string_view address) {
    if (!is_official_release_url(address)) return std::unexpected(std::string(invalid_address_message));
    base::HttpRequest request;
    request.url = std::string(address);
    request.timeout = blender_release_site()->page_time_limit;
    std::optional<base::HttpResponseHead> final_head;
    request.on_head = [&final_head](const base::HttpResponseHead& head) {
        if (!is_followed_redirect(head)) final_head = head;
        return true;
    };
    std::string body;
    bool too_long = false;
    const base::HttpBodyReader reader = [&body, &too_long](const base::HttpResponseHead&, std::string_view piece) {
        if (piece.size() > release_page_size_limit - body.size()) {
            too_long = true;
            return false;
        }
        body.append(piece);
        return true;
    };
    auto reply = client.send_streaming(request, reader);
    const std::optional<base::HttpResponseHead> head = reply ? std::optional(*reply) : final_head;
    if (!head) return std::unexpected(fmt::format("读取 Blender 官方版本失败：{}", reply.error().message));
    if (head->status < 200 || head->status > 299 || !is_official_release_url(head->url))
        return std::unexpected(fmt::format("读取 Blender 官方版本失败：{}", base::http_status_text(head->status)));
    if (too_long)
        return std::unexpected(fmt::format("读取 Blender 官方版本内容失败：页面超过 {} MiB", release_page_size_limit >> 20));
    if (!reply) return std::unexpected(fmt::format("读取 Blender 官方版本内容失败：{}", reply.error().message));
    return body;
}

bool is_followed_redirect(const base::HttpResponseHead& head) {
    return head.status >= 300 && head.status <= 399 && head.header("location").has_value();
}

// A tolerant reader of directory-listing pages: start and empty tags are read, everything else
// (text, end tags, comments, declarations, processing instructions) is passed over. End tags are
// not matched against start tags, since listings leave <hr> and <br> open. A tag, comment or
// declaration that never closes ends the reading with what was found before it. Values are taken
// raw: no character reference is decoded, invalid UTF-8 becomes U+FFFD.
std::vector<std::string> extract_html_links(std::string_view page) {
    std::vector<std::string> links;
    std::size_t i = 0;
    while (true) {
        const auto open = page.find('<', i);
        if (open == std::string_view::npos) break;
        const std::string_view after = page.substr(open + 1);
        const auto skip_to = [&](std::string_view closer, std::size_t from) -> bool {
            const auto close = page.find(closer, from);
            if (close == std::string_view::npos) return false;
            i = close + closer.size();
            return true;
        };
        if (after.starts_with("!--")) {
            if (!skip_to("-->", open + 4)) break;
            continue;
        }
        if (after.starts_with("![CDATA[")) {
            if (!skip_to("]]>", open + 9)) break;
            continue;
        }
        if (after.starts_with("?")) {
            if (!skip_to("?>", open + 2)) break;
            continue;
        }
        const auto end = tag_end(page, open + 1);
        if (!end) break;
        i = *end + 1;
        if (after.starts_with("!") || after.starts_with("/")) continue;
        std::string_view inside = page.substr(open + 1, *end - open - 1);
        if (inside.ends_with('/')) inside.remove_suffix(1);
        std::size_t name_end = 0;
        while (name_end < inside.size() && !is_space(inside[name_end]) && inside[name_end] != '/') ++name_end;
        if (!platform::equals_ignore_ascii_case(inside.substr(0, name_end), "a")) continue;
        collect_hrefs(inside.substr(name_end), links);
    }
    return links;
}

std::vector<BlenderRelease> list_blender_msi_links(std::string_view series, std::string_view page) {
    const auto site = blender_release_site();
    std::vector<BlenderRelease> releases;
    for (const auto& link : extract_html_links(page)) {
        if (link.size() <= 7) continue;
        auto offer = blender_installer_link(series, link, site->folder_url);
        if (!offer) continue;
        releases.push_back(BlenderRelease{std::move(offer->version), std::string(series), std::move(offer->download_url)});
    }
    sort_newest_first(releases, [](const BlenderRelease& r) { return sort_key(r.version, 3); });
    releases.erase(std::unique(releases.begin(), releases.end(),
                               [](const BlenderRelease& a, const BlenderRelease& b) { return a.version == b.version; }),
                   releases.end());
    return releases;
}

std::expected<std::vector<BlenderRelease>, std::string> list_official_blender_releases() {
    auto client = release_site_http_client();
    if (!client) return std::unexpected(std::move(client.error()));
    const auto site = blender_release_site();
    auto index = fetch_official_release_page(**client, site->folder_url);
    if (!index) return std::unexpected(std::move(index.error()));

    std::vector<std::string> series;
    for (const auto& link : extract_html_links(*index)) {
        if (link.size() < 7 || !link.starts_with("Blender") || !link.ends_with('/')) continue;
        std::string middle = link.substr(7, link.size() - 8);
        if (update::parse_dotted_version(middle, 2)) series.push_back(std::move(middle));
    }
    sort_newest_first(series, [](const std::string& s) { return sort_key(s, 2); });
    series.erase(std::unique(series.begin(), series.end()), series.end());
    if (series.size() > newest_series_kept) series.resize(newest_series_kept);

    std::vector<BlenderRelease> releases;
    for (const auto& one : series) {
        const auto address = join_url(site->folder_url, fmt::format("Blender{}/", one));
        if (!address) return std::unexpected(std::string(invalid_address_message));
        const auto page = fetch_official_release_page(**client, *address);
        if (!page) continue;  // a series whose page cannot be read is left out
        auto packages = list_blender_msi_links(one, *page);
        if (!packages.empty()) releases.push_back(std::move(packages.front()));
    }
    if (releases.empty()) return std::unexpected(fmt::format("Blender 官网暂未返回可安装的 {} 版本。", blender_platform_name));
    sort_newest_first(releases, [](const BlenderRelease& r) { return sort_key(r.version, 3); });
    return releases;
}

}  // namespace vantorel::dcc
