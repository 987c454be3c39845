#include "dcc/installation_caches.hpp"

namespace vantorel::dcc {

Guarded<std::optional<MaxInstallationSnapshot>>& max_installation_cache() {
    static Guarded<std::optional<MaxInstallationSnapshot>> value;
    return value;
}

Guarded<BlenderInstallationCacheState>& blender_installation_cache() {
    static Guarded<BlenderInstallationCacheState> value;
    return value;
}

}  // namespace vantorel::dcc
