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
#include "platform/process_launch.hpp"
#include "records/comfyui_records.hpp"

namespace vantorel::dcc {

using BlenderRelease = BlenderReleaseDownload;

// Where the release site is and how it is reached. The program uses the defaults; tests point
// the site at their own server.
struct BlenderReleaseSite {
    // The folder that holds one folder per release series ("https://<host>/release/").
    std::string folder_url;
    // Client settings only tests set (see HttpClientSettings).
    std::string ca_file;
    std::vector<std::string> connect_to;

    // The package download's seams.
    std::function<std::chrono::steady_clock::time_point()> now;
    std::uint64_t package_size_cap = 0;
    // Starts the installer process without waiting for it; start_and_reap in the program.
    std::function<std::expected<void, std::string>(const platform::ProcessLaunch& launch)> launch_installer;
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

// A client built anew for each use: 15 s to connect, then each wait (the reply, every later
// piece of the body) bounded by 30 s; at most 5 redirects, only to https.
base::HttpClientResult release_site_http_client();

// True when the address is https on the release site's host (and port), its path begins with
// "/release/" and it carries no user name or password.
bool is_official_release_url(std::string_view address);

// True for the head of a redirect that the client follows (a 3xx with a Location).
bool is_followed_redirect(const base::HttpResponseHead& head);

// The page at an official address, read with a 45 s bound on each wait.
std::expected<std::string, std::string> fetch_official_release_page(const base::HttpClient& client,
                                                                     std::string_view address);

// The href values of the `a` start and empty tags, in document order (see the .cpp).
std::vector<std::string> extract_html_links(std::string_view page);

// The packages of one series on its page, newest first, each version once.
std::vector<BlenderRelease> list_blender_msi_links(std::string_view series, std::string_view page);

// The newest package of each of the eight newest series, newest first.
std::expected<std::vector<BlenderRelease>, std::string> list_official_blender_releases();

}  // namespace vantorel::dcc
