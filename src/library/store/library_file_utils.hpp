// Small file operations the library store and its neighbours share: measuring a path, choosing a
// free name for an arriving file, a material's texture folders, the volume key of a path, the
// current library root and workspace, and the check of the files of a texture drag into
// 3ds Max. They hold no state and take no lock; callers that change the library hold
// resource_library_lock() around them. Copying lives in library/copy_path.hpp and the state hash of
// a file in preview/preview_paths.hpp (`file_state_hash`).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/damaged_copy.hpp"
#include "platform/contained_folder.hpp"

namespace vantorel::library {

// The bytes below a path, links followed: a file's length (0 when its metadata cannot be read),
// the sum over a folder's entries, recursively (unreadable entries are passed over, a folder
// that cannot be listed counts 0), 0 for anything else. Each folder is entered at most once per
// walk (by device and inode), so a link back into the tree ends the walk. Never fails.
std::uint64_t path_total_size(const std::filesystem::path& path);

// The path itself when nothing is there, else the first free sibling <stem>-<n>[.<extension>]
// for n = 2..9999 ("resource" as the stem when the name has no valid one); the given path when
// every candidate is taken. A name counts as taken when anything is there, a dangling link
// included (links are not followed), so a later write never goes through a link.
// Inside a FreeNameMemo scope on the same thread the probing of one name starts at the number
// it gave last, so a command that brings many copies of one name probes in linear time.
std::filesystem::path unique_available_path(const std::filesystem::path& path);

// While it lives, unique_available_path on this thread remembers the last free number per folder
// and name. A command that places many files opens one around its work; nested scopes share the
// outer one. Names freed meanwhile below the remembered number are not offered again.
class FreeNameMemo {
public:
    FreeNameMemo();
    ~FreeNameMemo();
    FreeNameMemo(const FreeNameMemo&) = delete;
    FreeNameMemo& operator=(const FreeNameMemo&) = delete;

private:
    bool outer_ = false;
};

// A file opened for reading (links followed) with its permission bits, for a copy; the system's
// text when it cannot be opened or read, or when it is a folder (EISDIR) or no regular file
// (EINVAL).
struct CopySource {
    platform::UniqueFd fd;
    unsigned mode = 0;
};
std::expected<CopySource, std::string> open_copy_source(const std::filesystem::path& source);

// Copies what is left to read of `input` into `output` (the file `target`, named in the write
// faults), in blocks of 64 KiB. The system's text of the first failed read or write.
std::expected<void, std::string> copy_descriptor_contents(int input, int output, const std::filesystem::path& target);

// A folder that a library command writes into, opened beneath the library root with no link on
// the way (platform/contained_folder.hpp) and, with `create`, made when missing: the writes then
// go through `entry()` of the answer. The error of open_contained_folder otherwise.
std::expected<platform::ContainedFolder, std::error_code> open_library_folder(const std::filesystem::path& folder,
                                                                              bool create = true);

// The text of a failed open_library_folder: "目标文件夹不在资料库内：<folder>" when the folder
// leads outside the library, else the system's text.
std::string library_folder_failure_text(const std::filesystem::path& folder, const std::error_code& error);

// The copy kept of a damaged state file (base/damaged_copy.hpp).
using base::keep_damaged_copy;

// The texture folders of a material file (by extension): in its folder "maps" (only beside a
// meta.json file), "<stem>" and "<stem>.maps"; then, when that folder is named "source" in any
// ASCII case and its parent holds a meta.json file, the same three in the parent. Only existing
// folders, each once (by canonical slash form), in that order; empty for other files.
std::vector<std::filesystem::path> material_texture_dirs(const std::filesystem::path& file);

// The key of the volume a path lies on: "/" for every absolute path, none for a relative one.
// On Linux every absolute path has the same key, so deciding whether two paths share a file
// system (for a rename instead of a copy) must compare the devices (`st_dev`) of existing
// paths, not these keys.
std::optional<std::string> path_root_key(const std::filesystem::path& path);

// The library root as text and the active workspace name ("max" or "blender"), read afresh.
struct LibraryWorkspace {
    std::string root;
    std::string workspace;
    bool operator==(const LibraryWorkspace&) const = default;
};
LibraryWorkspace current_library_workspace();

// The trimmed texts as paths, when every one names an existing file (links followed) with a
// 3ds Max texture extension; else "请选择 3ds Max 支持的贴图文件。" for the first that does not.
std::expected<std::vector<std::filesystem::path>, std::string> check_max_texture_files(
    const std::vector<std::string>& texts);

// The entries of a folder sorted by name, each with whether it is a real folder (links are not
// followed, so a link to a folder is not one); the first listing error as its text.
struct FolderEntry {
    std::filesystem::path path;
    bool plain_folder = false;
};
std::expected<std::vector<FolderEntry>, std::string> sorted_folder_entries(const std::filesystem::path& folder);

}  // namespace vantorel::library
