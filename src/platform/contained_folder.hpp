// A folder opened beneath a root folder without passing through any symbolic link on the way,
// so that writes aimed at it stay inside the root even when a folder on the way is swapped for a
// link afterwards: the writes go through the opened folder itself, not through its path again.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/unique_fd.hpp"

namespace vantorel::platform {

class ContainedFolder {
public:
    ContainedFolder(std::filesystem::path path, UniqueFd fd);

    // The folder's path as the caller named it (what records store).
    const std::filesystem::path& path() const { return path_; }
    // The path of an entry of the opened folder that the kernel resolves through the open
    // descriptor ("/proc/self/fd/N/name"), never through the folder's path again. Valid while
    // this object lives.
    std::filesystem::path entry(const std::filesystem::path& name) const;
    int fd() const { return fd_->get(); }

private:
    std::filesystem::path path_;
    std::shared_ptr<UniqueFd> fd_;
};

// Opens `folder`, which must lie lexically inside `root`, one component after the other beneath
// the opened root (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or component-wise
// O_NOFOLLOW opens where openat2 is not available). The root itself may be or pass through a
// link; nothing below it may. With `create`, missing folders are made on the way.
// Errors: std::errc::cross_device_link when the folder is not inside the root,
// std::errc::too_many_symbolic_link_levels when a link is on the way, not_a_directory when a
// component is a file, no_such_file_or_directory when it is missing and `create` is off, and the
// system's error otherwise.
std::expected<ContainedFolder, std::error_code> open_contained_folder(const std::filesystem::path& root,
                                                                      const std::filesystem::path& folder,
                                                                      bool create);

// Test seam: resolves component by component with O_NOFOLLOW, as on kernels without openat2.
void use_component_walk_for_test(bool on);

// Whether the error means the folder leads outside its root (a link, or not inside at all).
bool leads_outside(const std::error_code& error);

}  // namespace vantorel::platform
