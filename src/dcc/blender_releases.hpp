// The official Blender release site: its HTTP client, the check that an address belongs to it,
// page reading, link extraction from its directory listings and the newest package of each of
// the newest release series.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_clients.hpp"
#include "dcc/blender_package_unpack.hpp"
#include "platform/process_launch.hpp"
#include "records/comfyui_records.hpp"

namespace vantorel::dcc {

using BlenderRelease = BlenderReleaseDownload;

// Where the release site is and how it is reached. The program uses the defaults; tests point
// the site at their own server.
struct BlenderReleaseSite {
    // The folder that holds one folder per release series ("https://<host>/release/").
    std::string folder_url;
    // How long reading one page may take in all (45 s; tests shorten it).
    std::chrono::milliseconds page_time_limit{45'000};
    // Client settings only tests set (see HttpClientSettings).
    std::string ca_file;
    std::vector<std::string> connect_to;

    // The package download's seams.
    std::function<std::chrono::steady_clock::time_point()> now;
    std::uint64_t package_size_cap = 0;
    // The archiver that unpacks a package, and the unpacking itself (unpack_blender_package in the
    // program; tests record the request instead).
    std::filesystem::path extractor = "/usr/bin/bsdtar";
    std::function<std::expected<std::filesystem::path, std::string>(const BlenderUnpackRequest& request)> unpack;
};

// The site as the program has it.
BlenderReleaseSite default_blender_release_site();
std::shared_ptr<const BlenderReleaseSite> blender_release_site();

// Replaces the site for its lifetime.
class ScopedBlenderReleaseSite {
public:
    explicit ScopedBlenderReleaseSite(BlenderReleaseSite site);
    ~ScopedBlenderReleaseSite();
    ScopedBlenderReleaseSite(const ScopedBlenderReleaseSite&) = delete;
    ScopedBlenderReleaseSite& operator=(const ScopedBlenderReleaseSite&) = delete;

private:
    std::shared_ptr<const BlenderReleaseSite> previous_;
};

// A client built anew for each use: 15 s to connect, at most 5 redirects, only to https; a request
// takes at most 30 s in all (the listing's pages) or, with `each_wait`, each wait for the reply
// or the next piece of the body is bounded by 30 s (the package download, which takes longer
// than 30 s on most lines and must end only when it stalls).
base::HttpClientResult release_site_http_client(base::TimeoutScope scope = base::TimeoutScope::whole_request);

// The largest page the release site may answer (4 MiB); a directory listing is far smaller.
inline constexpr std::size_t release_page_size_limit = 4 * 1024 * 1024;

// True when the address is https on the release site's host (and port), its path begins with
// "/release/" and it carries no user name or password.
bool is_official_release_url(std::string_view address);

// True for the head of a redirect that the client follows (a 3xx with a Location).
bool is_followed_redirect(const base::HttpResponseHead& head);

// The page at an official address, read within 45 s in all and at most release_page_size_limit
// bytes long.
std::expected<std::string, std::string> fetch_official_release_page(const base::HttpClient& client,
                                                                     std::string_view address);

// The href values of the `a` start and empty tags, in document order (see the .cpp).
std::vector<std::string> extract_html_links(std::string_view page);

// The packages of one series on its page, newest first, each version once.
std::vector<BlenderRelease> list_blender_msi_links(std::string_view series, std::string_view page);

// The newest package of each of the eight newest series, newest first.
std::expected<std::vector<BlenderRelease>, std::string> list_official_blender_releases();

}  // namespace vantorel::dcc
