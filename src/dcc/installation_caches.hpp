// The last detected 3ds Max and Blender installations, kept for the life of the process. Each
// cache is created empty on first use; the detection code owns every rule for filling it.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "platform/guarded.hpp"
#include "records/comfyui_records.hpp"

namespace vantorel::dcc {

// MaxInstallationCache: none, or the last detected installations with the monotonic time at
// which they were detected.
struct MaxInstallationSnapshot {
    std::vector<MaxInstallation> installations;
    std::chrono::steady_clock::time_point detected_at{};
};

Guarded<std::optional<MaxInstallationSnapshot>>& max_installation_cache();

// BlenderInstallationCache: the last detection result (absent until the first detection) and
// when that detection finished.
struct BlenderInstallationCacheState {
    std::optional<std::vector<BlenderInstallation>> installations;
    std::chrono::steady_clock::time_point detected_at{};
};

Guarded<BlenderInstallationCacheState>& blender_installation_cache();

}  // namespace vantorel::dcc
