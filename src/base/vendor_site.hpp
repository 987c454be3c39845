// The maker's web site: its host names and the test whether an address points to it over HTTPS.
// The session, the device id and the downloads that come from the maker (the visual-search model,
// the 3ds Max material preview scene) go only to addresses that pass is_vendor_https_url.
#pragma once

#include <string>
#include <string_view>

#include "platform/url.hpp"

namespace vantorel::base {

// The maker's site without "www." (the parent domain of the web host).
inline constexpr std::string_view maker_site_host = "vantorel.com";

// The maker's web host, which serves the web API and the downloads: "www." + maker_site_host in
// the program, another host while a ScopedVendorWebHost lives (tests).
std::string vendor_web_host();

// The maker's site without "www.": maker_site_host in the program, another host while a
// ScopedVendorWebHost lives (tests).
std::string vendor_site_host();

// Replaces vendor_web_host() and vendor_site_host() for its lifetime (tests). With one host, the
// site has that one name only.
class ScopedVendorWebHost {
public:
    explicit ScopedVendorWebHost(std::string host);
    ScopedVendorWebHost(std::string web_host, std::string site_host);
    ~ScopedVendorWebHost();
    ScopedVendorWebHost(const ScopedVendorWebHost&) = delete;
    ScopedVendorWebHost& operator=(const ScopedVendorWebHost&) = delete;

private:
    std::string previous_web_;
    std::string previous_site_;
};

// True when the address is https, its port is 443 (given or implied) and its host equals, ASCII
// case folded, the web host or the site host. The two names are settings of their own: no label
// is ever dropped from a host to find the other.
bool is_vendor_https_url(const platform::Url& url);

}  // namespace vantorel::base
