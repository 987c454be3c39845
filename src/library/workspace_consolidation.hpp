// Moving the textures, HDR images and inspiration resources that older trees kept inside each
// workspace into the shared library (a step of the first layout creation).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vantorel::library {

// This version moves nothing yet. It succeeds when no workspace of the root (blender, max) still
// holds a Library/贴图, Library/HDR or Library/灵感 entry or a shared-library record in its
// library database or legacy index, and otherwise answers
// "共享资源库尚未整理，请手动处理：" + the first such path, so that the layout marker is not written
// over content that still has to move. A database that cannot be read answers its message.
std::expected<void, std::string> consolidate_shared_library(const std::filesystem::path& root);

}  // namespace vantorel::library
