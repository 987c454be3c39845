// Keeping the shared native material core of a library root in line with the built-in copy.
#pragma once

#include <filesystem>

namespace vantorel::update {

// Under the component lock: installs the built-in core at <root>/vantorel/bridge/native when it
// is missing or an earlier core that a reviewed release vouches for, and refreshes the signed
// manifest beside a current one; leaves a core nobody vouches for alone. Never fails: a problem
// is one "[Vantorel integrity] native component migration pending: …" line on stderr.
void migrate_shared_native_core(const std::filesystem::path& root);

}  // namespace vantorel::update
