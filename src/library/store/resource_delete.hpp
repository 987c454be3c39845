// Removing a resource's files when it leaves the library (only what belongs to it alone), its
// render previews and render-queue items, and remembering the .blend files of removed linked
// Blender records so the library refresh does not bring them back.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/library_context.hpp"
#include "records/library_records.hpp"

namespace vantorel::library {

// Blender asset entries: nothing. Linked records: only their render previews. Others: the asset
// folder or resource folder whole, else every owned path that no other record of the three
// libraries names and that lies inside the library's data folder. The libraries and the data
// folder are those of the context.
std::expected<void, std::string> delete_resource_files(const base::LibraryContext& context,
                                                       const LocalResourceFile& record);

// Deletes both files (a failure other than a missing file is written to stderr) and drops their
// PreviewCacheUsageCache entries.
void remove_render_preview_files(const std::filesystem::path& thumbnail, const std::filesystem::path& preview);

std::expected<void, std::string> remove_resource_from_render_queue(const base::LibraryContext& context,
                                                                   std::string_view resource_id);

// Drops the items of the ids from the queue of the context's workspace and saves it (also when
// nothing was dropped); an empty set reads nothing.
std::expected<void, std::string> remove_render_queue_items(const base::LibraryContext& context,
                                                           const std::set<std::string>& resource_ids);

// In the Blender workspace: adds the canonical key of every removed .blend no remaining record
// names to blender-unlinked-sources.json, and rewrites the file.
std::expected<void, std::string> remember_unlinked_blender_sources(const base::LibraryContext& context,
                                                                   const std::vector<LocalResourceFile>& removed,
                                                                   const std::vector<LocalResourceFile>& remaining);
// The same in the context of the settings as they are now.
std::expected<void, std::string> remember_unlinked_blender_sources(const std::vector<LocalResourceFile>& removed,
                                                                   const std::vector<LocalResourceFile>& remaining);

// Writes the texts as a compact JSON array with the library's atomic JSON write.
std::expected<void, std::string> write_string_list_atomically(const std::filesystem::path& path,
                                                              const std::vector<std::string>& texts);

// Whether a record's filePath or blendPath, or a Blender asset's dependency, has the path's
// canonical key.
bool records_reference_path(const std::filesystem::path& path, const std::vector<LocalResourceFile>& records);

// Whether a library of another of the named workspaces (one with a database) names the path.
bool other_workspace_has_resource(const std::vector<std::string>& workspaces, const std::filesystem::path& root,
                                  const std::filesystem::path& current_library, const std::filesystem::path& path);

// <workspace folder>/profiles/blender-unlinked-sources.json, of the context or of the settings
// as they are now.
std::filesystem::path blender_unlinked_sources_path(const base::LibraryContext& context);
std::filesystem::path blender_unlinked_sources_path();

// Test seams: the point between writing the temporary list file and renaming it (answering
// false stops there, as a crash would), and the removal of an owned path or preview file.
void set_string_list_before_rename_for_test(std::function<bool(const std::filesystem::path&)> hook);
void set_remove_path_for_test(
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> remove);

}  // namespace vantorel::library
