// Transactional installation of component files into folders that 3ds Max and Blender load
// from: files already right are left alone, changed files are staged beside their targets and
// read back, replaced files are backed up into a timestamped folder, and the staged files are
// renamed into place in order, with the earlier ones put back when a later one fails.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/guarded.hpp"

namespace vantorel::update {

// The one lock of every writer of component files (and of readers that must not see a set half
// replaced). Taken even after a holder ended abnormally.
GuardedLock& component_file_lock();
GuardedLock::Lock lock_component_files();
using ComponentFileLockHeld = Held<component_file_lock>;

// One file of a component set: where it goes and the exact bytes it must hold.
struct ComponentFile {
    std::filesystem::path target;
    std::string bytes;
};

// Takes the component lock and installs the set; answers whether anything changed.
std::expected<bool, std::string> install_component_files_locked(const std::vector<ComponentFile>& files);

// Installs the set for a caller that holds the component lock; answers whether any file was
// replaced or any backed-up script renamed, or the error text.
std::expected<bool, std::string> install_component_files(ComponentFileLockHeld held,
                                                         const std::vector<ComponentFile>& files);

// Writes the bytes to a new ".vantorel-stage-<ns>-<pid>" file beside the target (its folder is
// created), flushes and reads it back; answers the stage file's path.
std::expected<std::filesystem::path, std::string> stage_component_file(const std::filesystem::path& target,
                                                                       std::string_view bytes);

// The file name of the path with ".backup" appended ("a/b.mse" → "b.mse.backup").
std::string component_backup_file_path(const std::filesystem::path& path);

// In the timestamped folders of `folder`'s backup area, renames backed-up script files (.ms,
// .mse, .mcr, .mxs, .py, .pyc) to their ".backup" names; answers whether it renamed any.
std::expected<bool, std::string> move_component_to_backup(const std::filesystem::path& folder);

}  // namespace vantorel::update
