#include "dcc/blender_installations.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "dcc/installation_caches.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::dcc {

namespace {

bool cached_executables_still_exist(const std::vector<BlenderInstallation>& installations) {
    for (const auto& installation : installations) {
        const std::string_view executable = platform::trim_unicode(installation.executable);
        if (executable.empty()) continue;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(std::filesystem::path(std::string(executable)), ec)) return false;
    }
    return true;
}

}  // namespace

std::vector<BlenderInstallation> detect_blender_installations() { return {}; }

std::vector<BlenderInstallation> cached_blender_installations(bool force_refresh) {
    auto cache = blender_installation_cache().lock();
    if (!cache) return detect_blender_installations();
    auto& state = **cache;
    const auto now = std::chrono::steady_clock::now();
    const bool stale = force_refresh || !state.installations ||
                       std::chrono::duration_cast<std::chrono::seconds>(now - state.detected_at).count() > 59 ||
                       !cached_executables_still_exist(*state.installations);
    if (!stale) return *state.installations;
    auto detected = detect_blender_installations();
    state.installations = detected;
    state.detected_at = std::chrono::steady_clock::now();
    return detected;
}

bool is_blender_addon_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(folder / "blender_manifest.toml", ec)) return true;
    return std::filesystem::is_regular_file(folder / "__init__.py", ec);
}

}  // namespace vantorel::dcc
