/*
 * Holds the two host names that count as the maker's and tests addresses against them. One mutex
 * guards both names; the getters return copies, so no reference is used outside the lock. A scoped
 * override swaps both names and puts the old ones back when destroyed, so nested overrides must
 * end in reverse order.
 */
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
std::string& current_site_host() {
    static std::string host{maker_site_host};
    return host;
}

}  // namespace

std::string vendor_web_host() {
    std::lock_guard lock(host_mutex);
    return current_host();
}

std::string vendor_site_host() {
    std::lock_guard lock(host_mutex);
    return current_site_host();
}

ScopedVendorWebHost::ScopedVendorWebHost(std::string host) : ScopedVendorWebHost(host, host) {}

ScopedVendorWebHost::ScopedVendorWebHost(std::string web_host, std::string site_host) {
    std::lock_guard lock(host_mutex);
    previous_web_ = std::exchange(current_host(), std::move(web_host));
    previous_site_ = std::exchange(current_site_host(), std::move(site_host));
}

ScopedVendorWebHost::~ScopedVendorWebHost() {
    std::lock_guard lock(host_mutex);
    current_host() = std::move(previous_web_);
    current_site_host() = std::move(previous_site_);
}

bool is_vendor_https_url(const platform::Url& url) {
    if (url.scheme != "https") return false;
    // A missing port takes the scheme's default, so https without a port passes while port 8443
    // fails.
    const auto port = url.port ? url.port : platform::default_port(url.scheme);
    if (port != 443) return false;
    if (!url.host) return false;
    // Only a host held as non-empty text can match; any other form of host is refused.
    const auto* name = std::get_if<std::string>(&*url.host);
    if (!name || name->empty()) return false;
    // Each getter locks the non-recursive mutex itself, so this must not run with it held.
    return platform::equals_ignore_ascii_case(*name, vendor_web_host()) ||
           platform::equals_ignore_ascii_case(*name, vendor_site_host());
}

}  // namespace vantorel::base
