// Free space of the volume a path lies on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace vantorel::extensions {

// The bytes available to this user on the volume holding the path (blocks available to
// unprivileged users times the fragment size, saturating); none when the volume cannot be
// queried.
std::optional<std::uint64_t> free_disk_space_bytes(const std::filesystem::path& path);

// Test seam: while an instance lives, `free_disk_space_bytes` answers what the function answers
// for the path instead of asking the system.
class ScopedFreeDiskSpaceForTest {
public:
    using Answer = std::function<std::optional<std::uint64_t>(const std::filesystem::path& path)>;
    explicit ScopedFreeDiskSpaceForTest(Answer answer);
    ~ScopedFreeDiskSpaceForTest();
    ScopedFreeDiskSpaceForTest(const ScopedFreeDiskSpaceForTest&) = delete;
    ScopedFreeDiskSpaceForTest& operator=(const ScopedFreeDiskSpaceForTest&) = delete;

private:
    std::shared_ptr<const Answer> previous_;
};

}  // namespace vantorel::extensions
