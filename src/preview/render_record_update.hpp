// Writing a finished render's preview pair into the resource's record.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "records/library_records.hpp"

namespace vantorel::preview {

// Under resource_library_lock() ("本地资源缓存正在更新" when poisoned): the record of the active
// workspace's library when that library holds the resource, else that of the shared library,
// gets the render paths, provided its `filePath` is still the one of `prepared` (the record as
// read when the render was prepared; "渲染期间资源位置发生变化，请重新加入渲染队列" otherwise).
// The messages of store_rendered_preview_paths otherwise; the record is left unchanged on any.
std::expected<void, std::string> store_render_previews_in_record(const LocalResourceFile& prepared,
                                                                 const std::filesystem::path& thumbnail,
                                                                 const std::filesystem::path& preview);

// The same for a preview made from the resource's file (the image previews of the render
// queue): `thumbnailPath` and `previewPath` are set, provided `filePath` is still the one of
// `prepared` ("生成预览期间资源位置发生变化，请重新渲染" otherwise).
std::expected<void, std::string> store_generated_previews_in_record(const LocalResourceFile& prepared,
                                                                    const std::filesystem::path& thumbnail,
                                                                    const std::filesystem::path& preview);

// Lets the Blender render and the image previews of the preview folder read records and store
// their results through this library, and the render queue read the records it enqueues (called
// once at start-up).
void install_render_record_access();

}  // namespace vantorel::preview
