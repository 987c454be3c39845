#include "update/download_target.hpp"

#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "platform/unicode_text.hpp"
#include "platform/url.hpp"

namespace vantorel::update {

namespace {

constexpr std::string_view default_download_name = "vantorel-manager.msi";

// The text after the last "/" of the URL's serialised path; none for a URL without a
// hierarchical path.
std::optional<std::string> last_url_path_segment(std::string_view url) {
    const auto parsed = platform::parse_url(url);
    if (!parsed) return std::nullopt;
    const std::string path = parsed->path_text();
    if (!path.starts_with('/')) return std::nullopt;
    return path.substr(path.rfind('/') + 1);
}

}  // namespace

std::filesystem::path update_download_directory() { return base::updates_dir_under(base::manager_root_directory()); }

std::string safe_download_file_name(std::string_view suggested_name, std::string_view url) {
    const std::string_view suggested = base::trim_unicode_whitespace(suggested_name);
    const std::string start = !suggested.empty() ? std::string(suggested) : last_url_path_segment(url).value_or("");
    return base::sanitize_file_name(start, default_download_name);
}

std::string update_package_file_name(std::string_view suggested_name, std::string_view url) {
    std::string name = safe_download_file_name(suggested_name, url);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || !platform::equals_ignore_ascii_case(std::string_view(name).substr(dot + 1), "msi"))
        name += ".msi";
    return name;
}

}  // namespace vantorel::update
