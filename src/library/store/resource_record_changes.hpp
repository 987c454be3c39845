// The commands that change one library resource or a selection of them at the user's request:
// a new name, numbered names under one prefix, the common mark and the deletion with its files.
// Each holds resource_library_lock() while it reads and changes records; the operations it calls
// take only the render queue's lock inside it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "records/library_records.hpp"

namespace vantorel::library {

// Command `rename_local_resource`: the title is checked before the lock is taken.
std::expected<LocalResourceFile, std::string> rename_local_resource(std::string_view resource_id,
                                                                    std::string_view title);

// Command `rename_local_resources_batch`: the cleaned ids (trimmed, blanks and repeats dropped,
// first occurrence kept) get "<prefix><number>" names from `numbered_batch_names`. Every record
// is read and every new file name checked for a clash before anything changes; the renames then
// run in order and the first failure stops them (earlier renames stay).
std::expected<std::vector<LocalResourceFile>, std::string> rename_local_resources_batch(
    const std::vector<std::string>& resource_ids, std::string_view prefix);

// Command `set_local_resource_common`: the record of the workspace library when that library
// reads it, else the shared library's. Plug-in records are refused (they have their own
// favourites).
std::expected<LocalResourceFile, std::string> set_local_resource_common(std::string_view resource_id,
                                                                        bool favorite);

// Command `delete_local_resource_file`: files, rows in both libraries, the .blend of a linked
// Blender asset on the unlinked list, then the render queue items. The first failure stops the
// later steps; those done stay done.
std::expected<void, std::string> delete_local_resource_file(std::string_view resource_id);

}  // namespace vantorel::library
