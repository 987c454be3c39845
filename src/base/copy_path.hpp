// Copying a file or a folder tree into the library.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace vantorel::base {

// A folder is copied as a tree, a file (links followed) over the target after its parent folders
// are created; answers the bytes copied, or "路径不存在或不可读取" for anything else.
std::expected<std::uint64_t, std::string> copy_path(const std::filesystem::path& source,
                                                    const std::filesystem::path& target);

}  // namespace vantorel::base
