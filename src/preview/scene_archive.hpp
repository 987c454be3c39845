// Unpacking of the 3ds Max material preview scene archive into a fresh folder. The archive has a
// closed layout: the four known template names at the top, assets/室内11.exr, nothing else; no
// links, no names that leave the folder, no duplicates, at most 128 MiB written in all.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vantorel::preview {

// The largest number of bytes the archive may unpack to.
inline constexpr std::uint64_t scene_archive_unpacked_limit = 134'217'728;

// Unpacks into `temp_dir`, which must not exist yet. Every entry is copied in blocks and stops
// as soon as it passes its declared size or the whole passes the limit, so headers that
// understate an entry cannot fill the disk. On failure what was written stays for the caller to
// remove.
std::expected<void, std::string> unpack_scene_archive(const std::filesystem::path& archive,
                                                      const std::filesystem::path& temp_dir);

}  // namespace vantorel::preview
