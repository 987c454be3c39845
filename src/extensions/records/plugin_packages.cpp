#include "extensions/records/plugin_packages.hpp"

#include <system_error>

#include "base/file_utils.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::extensions {

std::optional<std::string> local_plugin_package_kind(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return "文件夹";
    const std::string lowered = base::lowercase_extension(path);
    const std::string_view extension = platform::trim_unicode(lowered);
    if (extension == "py") return "Python";
    if (extension == "zip") return "ZIP";
    return std::nullopt;
}

}  // namespace vantorel::extensions
