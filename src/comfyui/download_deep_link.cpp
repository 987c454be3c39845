/*
 * Finds the first command-line argument that is a well-formed download link and extracts its two
 * values. Each argument runs through URL parsing, then scheme, host and path tests, then a
 * hand-written query loop, and last the value check. A failure at one of these steps yields none
 * for that argument, and the search goes on with the next.
 */
#include "comfyui/download_deep_link.hpp"

#include <algorithm>

#include "platform/url.hpp"

namespace vantorel::comfyui {

namespace {

constexpr std::size_t max_value_bytes = 128;

bool is_valid_value(const std::optional<std::string>& value) {
    if (!value || value->empty() || value->size() > max_value_bytes) return false;
    return std::ranges::all_of(*value, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// One name or value of a form-encoded query: "+" is a space, then percent escapes are decoded.
std::string form_decode(std::string_view text) {
    // "+" must be replaced before decoding: "%2B" then ends as a literal "+", whereas the reverse
    // order would turn it into a space.
    std::string spaced(text);
    std::ranges::replace(spaced, '+', ' ');
    return platform::percent_decode(spaced);
}

std::optional<ComfyUiDownloadDeepLink> link_of(std::string_view argument) {
    const auto url = platform::parse_url(argument);
    if (!url || url->scheme != "vantorel") return std::nullopt;
    // The host of a non-special scheme stays as written, so "ComfyUI" does not match.
    const auto* host = url->host ? std::get_if<std::string>(&*url->host) : nullptr;
    if (host == nullptr || *host != "comfyui") return std::nullopt;
    if (url->has_opaque_path || url->path_text() != "/download") return std::nullopt;

    std::optional<std::string> slug;
    std::optional<std::string> resource_id;
    std::string_view query = url->query ? std::string_view(*url->query) : std::string_view();
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        const std::string name = form_decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        // The first occurrence counts even when it is empty: "slug=&slug=a" keeps the empty text,
        // and the whole link is then refused.
        if (name == "slug" && !slug) slug = std::move(value);
        else if (name == "resourceId" && !resource_id) resource_id = std::move(value);
    }
    // A missing key is refused here too, so both optionals hold a value when they are dereferenced
    // below.
    if (!is_valid_value(slug) || !is_valid_value(resource_id)) return std::nullopt;
    return ComfyUiDownloadDeepLink{std::move(*resource_id), std::move(*slug)};
}

}  // namespace

std::optional<ComfyUiDownloadDeepLink> parse_download_deep_link(const std::vector<std::string>& args) {
    for (const auto& argument : args) {
        if (auto link = link_of(argument)) return link;
    }
    return std::nullopt;
}

}  // namespace vantorel::comfyui
