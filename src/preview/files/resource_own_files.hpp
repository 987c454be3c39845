// Which files belong to a resource, and which resources keep their previews in the shared area.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/library_context.hpp"
#include "base/path_forms.hpp"
#include "records/library_records.hpp"

namespace vantorel::preview {

// True when the record's kind is hdr, video, audio, image or texture, or its category is exactly
// "HDR", "HDRI", "贴图", "音效" or "灵感". Such a resource's own file serves as its preview.
bool is_shared_resource(const LocalResourceFile& record);

// What the ownership tests of many records share within one operation (a page of records): the
// canonical forms resolved so far, the library folders (the settings read once, when a cache
// folder is first asked about) and the state hashes of the files named. Keep one only for the
// length of an operation.
class OwnedFileCheck {
public:
    base::CanonicalPathCache& paths() { return paths_; }
    const base::LibraryContext& library();
    const std::string& state_hash(const std::filesystem::path& file);

private:
    base::CanonicalPathCache paths_;
    std::optional<base::LibraryContext> library_;
    std::map<std::string, std::string> state_hashes_;
};

// True when the path is one of the record's own files, when any of these holds: the record's file
// itself (equal canonical forms); a file in the same folder named after the file's stem with
// ".preview.jpg", ".preview.png", ".preview-thumb.jpg" or ".thumb.jpg"; a JSON file that is the
// record's `metadataPath`; the record's cache pair in an hdr-previews, video-previews or
// texture-previews folder; its render cache pair in a render-previews folder ("png" when the
// path's extension is png, else "jpg"). The tests on the texts come first: the file system is
// asked only about a path that none of them claims.
bool is_resource_owned_file(const LocalResourceFile& record, const std::filesystem::path& path);
bool is_resource_owned_file(const LocalResourceFile& record, const std::filesystem::path& path,
                            OwnedFileCheck& check);

}  // namespace vantorel::preview
