// The commands of linked resources (records whose file stays outside the library): the listing,
// the deletion of a linked source with its record, unlinking without touching the sources, and
// the clean-up of the previews the system generated for them.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/library_context.hpp"
#include "records/library_records.hpp"

namespace vantorel::library {

// Command `list_linked_resource_files`: the linked records of the active listing in its order,
// in the Blender workspace followed by the linked plug-in records not listed yet. Takes no lock.
std::vector<LocalResourceFile> list_linked_resource_files();

// Command `delete_linked_resource_file`: deletes a linked file (never a folder) and its record.
// Both libraries are read before the source file is touched; a source already gone is no error.
std::expected<void, std::string> delete_linked_resource_file(std::string_view resource_id);

// Command `unlink_local_resources`: removes the linked records (and in the Blender workspace the
// linked plug-in entries) of the requested ids, keeping their sources.
std::expected<LocalResourceUnlinkResult, std::string> unlink_local_resources(const std::vector<std::string>& resource_ids);

// Removes the render previews of records that left the library and, for a linked HDR or texture
// file no record of the Blender, 3ds Max or shared library still links, its shared preview
// caches. Failures are written to stderr only.
void remove_linked_preview_files(const base::LibraryContext& context, const std::vector<LocalResourceFile>& records);

}  // namespace vantorel::library
