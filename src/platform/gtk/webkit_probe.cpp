#include "platform/gtk/webkit_probe.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace vantorel::platform {

std::optional<std::string> probe_webkit_runtime_version() {
    void* library = ::dlopen("libwebkit2gtk-4.1.so.0", RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) return std::nullopt;
    using VersionPart = unsigned int (*)();
    const auto major = reinterpret_cast<VersionPart>(::dlsym(library, "webkit_get_major_version"));
    const auto minor = reinterpret_cast<VersionPart>(::dlsym(library, "webkit_get_minor_version"));
    const auto micro = reinterpret_cast<VersionPart>(::dlsym(library, "webkit_get_micro_version"));
    std::optional<std::string> version;
    if (major != nullptr && minor != nullptr && micro != nullptr)
        version = fmt::format("{}.{}.{}", major(), minor(), micro());
    // The library stays loaded: unloading it while threads it started still run would crash.
    return version;
}

}  // namespace vantorel::platform
