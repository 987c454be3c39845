#include "extensions/disk_space.hpp"

#include <sys/statvfs.h>

#include <limits>
#include <mutex>

namespace vantorel::extensions {

namespace {

std::mutex seam_mutex;
std::shared_ptr<const ScopedFreeDiskSpaceForTest::Answer> installed_seam;

std::shared_ptr<const ScopedFreeDiskSpaceForTest::Answer> current_seam() {
    std::lock_guard lock(seam_mutex);
    return installed_seam;
}

}  // namespace

std::optional<std::uint64_t> free_disk_space_bytes(const std::filesystem::path& path) {
    if (const auto seam = current_seam()) return (*seam)(path);
    struct statvfs volume {};
    if (::statvfs(path.c_str(), &volume) != 0) return std::nullopt;
    const std::uint64_t blocks = volume.f_bavail;
    const std::uint64_t block_size = volume.f_frsize;
    if (block_size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / block_size) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return blocks * block_size;
}

ScopedFreeDiskSpaceForTest::ScopedFreeDiskSpaceForTest(Answer answer) {
    std::lock_guard lock(seam_mutex);
    previous_ = installed_seam;
    installed_seam = std::make_shared<const Answer>(std::move(answer));
}

ScopedFreeDiskSpaceForTest::~ScopedFreeDiskSpaceForTest() {
    std::lock_guard lock(seam_mutex);
    installed_seam = previous_;
}

}  // namespace vantorel::extensions
