#include "base/vendor_site.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "platform/unicode_text.hpp"

namespace vantorel::base {
namespace {

std::mutex host_mutex;
std::string& current_host() {
    static std::string host = "www." + std::string(maker_site_host);
    return host;
}

}  // namespace

std::string vendor_web_host() {
    std::lock_guard lock(host_mutex);
    return current_host();
}

ScopedVendorWebHost::ScopedVendorWebHost(std::string host) {
    std::lock_guard lock(host_mutex);
    previous_ = std::exchange(current_host(), std::move(host));
}

ScopedVendorWebHost::~ScopedVendorWebHost() {
    std::lock_guard lock(host_mutex);
    current_host() = std::move(previous_);
}

bool is_vendor_https_url(const platform::Url& url) {
    if (url.scheme != "https") return false;
    const auto port = url.port ? url.port : platform::default_port(url.scheme);
    if (port != 443) return false;
    if (!url.host) return false;
    const auto* name = std::get_if<std::string>(&*url.host);
    if (!name || name->empty()) return false;
    const std::string web_host = vendor_web_host();
    if (platform::equals_ignore_ascii_case(*name, web_host)) return true;
    const auto dot = web_host.find('.');
    return dot != std::string::npos && dot + 1 < web_host.size() &&
           platform::equals_ignore_ascii_case(*name, std::string_view(web_host).substr(dot + 1));
}

}  // namespace vantorel::base
