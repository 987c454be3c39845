#include "update/native_core.hpp"

namespace vantorel::update {

std::filesystem::path shared_native_core_path(const std::filesystem::path& root) {
    return root / "vantorel" / "bridge" / "native" / "VantorelMaterialCoreNative.dll";
}

}  // namespace vantorel::update
