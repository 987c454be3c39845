// Keeping the shared native material core of a library root in line with the built-in copy.
#pragma once

#include <filesystem>

namespace vantorel::update {

// Brings <root>/vantorel/bridge/native in line with the built-in copy of the native material
// core; reports its own problems on the diagnostic stream and never fails. This build carries
// no native core, so there is nothing to bring over yet.
void migrate_shared_native_core(const std::filesystem::path& root);

}  // namespace vantorel::update
