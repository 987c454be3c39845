#include "system/dotnet_runtime.hpp"

#include <charconv>
#include <string>
#include <system_error>

#include "platform/unicode_text.hpp"

namespace vantorel::system {

namespace fs = std::filesystem;

std::vector<fs::path> dotnet_desktop_runtime_folders() {
    return {"/usr/share/dotnet/shared/Microsoft.WindowsDesktop.App", "/usr/lib/dotnet/shared/Microsoft.WindowsDesktop.App"};
}

std::uint32_t dotnet_major_of(std::string_view name) {
    std::string_view major = name.substr(0, name.find('.'));
    if (major.starts_with('+')) major.remove_prefix(1);
    if (major.empty() || major.front() < '0' || major.front() > '9') return 0;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), value);
    if (ec != std::errc{} || end != major.data() + major.size()) return 0;
    return value;
}

DotnetDesktopRuntimeStatus check_dotnet_desktop_runtime(std::optional<std::uint32_t> required_major,
                                                        const std::vector<fs::path>& folders) {
    DotnetDesktopRuntimeStatus status;
    status.required_major = required_major.value_or(default_required_dotnet_major);
    for (const auto& folder : folders) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = platform::lossy_utf8(it->path().filename().native());
            if (dotnet_major_of(name) >= status.required_major && name > status.version) status.version = std::move(name);
        }
    }
    status.installed = !status.version.empty();
    return status;
}

DotnetDesktopRuntimeStatus check_dotnet_desktop_runtime(std::optional<std::uint32_t> required_major) {
    return check_dotnet_desktop_runtime(required_major, dotnet_desktop_runtime_folders());
}

}  // namespace vantorel::system
