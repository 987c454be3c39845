// The folder tree of the library data folder (<root>/vantorel) and the per-process memory of the
// last root prepared.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vantorel::library {

// Makes sure the library folder tree exists under the root, preparing it only when the root
// (by its canonical slash form) differs from the last one prepared in this process.
// "管理器目录状态不可用" when the process-wide layout state is poisoned; the system's error text
// when a folder cannot be made (the root is then prepared again at the next call).
//
// This version creates the folder tree only; bringing older trees into it, the consolidation of
// the shared library and the layout marker are not done here yet.
std::expected<void, std::string> ensure_library_layout_cached(const std::filesystem::path& root);

}  // namespace vantorel::library
