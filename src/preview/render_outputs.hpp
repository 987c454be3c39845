// What a render leaves behind: the temporary render targets, the check that a queued resource is
// still the one that was queued, the thumbnail of a rendered preview and the safe replacement of
// a resource's previous render pair.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "records/library_records.hpp"
#include "records/render_records.hpp"

namespace vantorel::preview {

// ".<stem>.rendering-<t>.<extension>" in the final path's folder: the stem of the final path (the
// kind word when it has none), its extension when that is valid UTF-8 and not blank (else "jpg"),
// and t the first 12 hexadecimal digits of the SHA-256 of the trimmed resource id, the kind word
// ("thumbnail" or "preview") and `now` in nanoseconds since 1970 as 16 little-endian bytes (no
// time bytes for a clock before 1970).
std::filesystem::path rendering_temp_path(const std::filesystem::path& final_path, std::string_view resource_id,
                                          std::string_view kind,
                                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The last modification time (links followed) in whole seconds since 1970; 0 when it cannot be
// read or lies before 1970.
std::uint64_t file_modified_unix_seconds(const std::filesystem::path& path);

// Whether the record still describes what the item captured when it was queued: nothing to check
// without a source path; "渲染资源文件不存在或已被移动，请重新加入渲染队列" when the render source
// cannot be read; "资源在等待渲染期间发生变化，请重新加入渲染队列" when its location, length,
// modification time, renderer or datablock differ (and, for a material, its title).
std::expected<void, std::string> check_queued_source_unchanged(const ResourceRenderQueueItem& item,
                                                               const LocalResourceFile& record);

// Composites the picture (format from its content) over white, makes it opaque and saves it over
// the same path as PNG, whatever the path's extension.
std::expected<void, std::string> whiten_preview_background(const std::filesystem::path& image);

// The checkerboard colours behind transparent thumbnail pixels, by (x / 8 + y / 8) % 2.
inline constexpr std::uint8_t checker_even[3] = {42, 45, 51};
inline constexpr std::uint8_t checker_odd[3] = {26, 28, 33};

// The preview composited over the dark checkerboard, fitted to 320 and written as the JPEG
// thumbnail.
std::expected<void, std::string> write_render_thumbnail(const std::filesystem::path& preview,
                                                        const std::filesystem::path& thumbnail);

// Moves the temporary pair over the final pair. The previous finals are kept as backups (the
// temporary names with the extension "backup") until both renames succeeded and are put back
// when one fails; the error's text then.
std::expected<void, std::string> install_rendered_previews(const std::filesystem::path& temp_thumbnail,
                                                           const std::filesystem::path& temp_preview,
                                                           const std::filesystem::path& final_thumbnail,
                                                           const std::filesystem::path& final_preview);

// When the backup exists as a file, the final file is deleted and the backup renamed to it; both
// errors are ignored (a restore is the last step of a failure already reported).
void restore_backup_file(const std::filesystem::path& backup, const std::filesystem::path& final_path);

}  // namespace vantorel::preview
