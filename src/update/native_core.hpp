// Where the shared native material core lies under a library root.
#pragma once

#include <filesystem>

namespace vantorel::update {

// <root>/vantorel/bridge/native/VantorelMaterialCoreNative.dll
std::filesystem::path shared_native_core_path(const std::filesystem::path& root);

}  // namespace vantorel::update
