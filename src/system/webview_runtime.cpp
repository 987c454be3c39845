#include "system/webview_runtime.hpp"

#include <atomic>
#include <charconv>
#include <cstdint>

#include "platform/unicode_text.hpp"

namespace vantorel::system {
namespace {

std::atomic<WebViewRuntimeProbe> installed_probe{nullptr};

bool is_nonzero_number(std::string_view part) {
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return false;
    for (char c : part) {
        if (c < '0' || c > '9') return false;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    return ec == std::errc{} && end == part.data() + part.size() && value != 0;
}

}  // namespace

void install_webview_runtime_probe(WebViewRuntimeProbe probe) { installed_probe.store(probe); }

bool is_usable_runtime_version(std::string_view version) {
    const std::string_view trimmed = platform::trim_unicode(version);
    if (trimmed.empty()) return false;
    std::size_t start = 0;
    while (start <= trimmed.size()) {
        std::size_t end = trimmed.find('.', start);
        if (end == std::string_view::npos) end = trimmed.size();
        if (is_nonzero_number(trimmed.substr(start, end - start))) return true;
        start = end + 1;
    }
    return false;
}

std::optional<std::string> webview2_runtime_version() {
    const auto probe = installed_probe.load();
    if (probe == nullptr) return std::nullopt;
    auto version = probe();
    if (!version || !is_usable_runtime_version(*version)) return std::nullopt;
    return version;
}

}  // namespace vantorel::system
