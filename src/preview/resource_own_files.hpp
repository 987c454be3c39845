// Which files belong to a resource, and which resources keep their previews in the shared area.
#pragma once

#include <filesystem>

#include "records/library_records.hpp"

namespace vantorel::preview {

// True when the record's kind is hdr, video, audio, image or texture, or its category is exactly
// "HDR", "HDRI", "贴图", "音效" or "灵感". Such a resource's own file serves as its preview.
bool is_shared_resource(const LocalResourceFile& record);

// True when the path is one of the record's own files, tested in this order: the record's file
// itself (equal canonical forms); a file in the same folder named after the file's stem with
// ".preview.jpg", ".preview.png", ".preview-thumb.jpg" or ".thumb.jpg"; a JSON file that is the
// record's `metadataPath`; the record's cache pair in an hdr-previews, video-previews or
// texture-previews folder; its render cache pair in a render-previews folder ("png" when the
// path's extension is png, else "jpg").
bool is_resource_owned_file(const LocalResourceFile& record, const std::filesystem::path& path);

}  // namespace vantorel::preview
